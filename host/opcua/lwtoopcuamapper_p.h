#pragma once

// Shared by the sources of LwToOpcUaMapper: its logging category and the default state blocks.

#include "datasets/woodworking.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcLwToOpcUaMapper)

// Every plain flag false; the optional flags the state mapping drives present and false.
WwFlags defaultWwFlags();

// The values the state mapping computes, present with 0; every other value absent.
WwValues defaultWwValues();
