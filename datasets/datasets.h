#pragma once

// Every dataset record, the machine JSON conversion and the text helpers.

#include "datasets/conditions.h"
#include "datasets/generalv1.h"
#include "datasets/lwjsonconversion.h"
#include "datasets/maintenance.h"
#include "datasets/notifications.h"
#include "datasets/orderv1.h"
#include "datasets/sensors.h"
#include "datasets/statev1.h"
#include "datasets/swverv1.h"
#include "datasets/textconversion.h"
#include "datasets/woodworking.h"

#include <QVariant>

// Registers every dataset record under its class name. Records also register themselves at
// first use; calling this early lets queued connections and name lookups find them. Idempotent
// and thread-safe.
void registerDatasetTypes();

// True when both variants hold the same dataset record type and the records are equal field by
// field. Variants holding no dataset record fall back to QVariant's own comparison. Needed
// because Qt 5 compares unregistered custom types byte by byte, so equal records built apart
// compare unequal through QVariant.
bool datasetsEqual(const QVariant& a, const QVariant& b);
