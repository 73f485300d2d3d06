#pragma once

#include <QLoggingCategory>

// The receiver, its connections and the parser log here.
Q_DECLARE_LOGGING_CATEGORY(lcLwjs)
