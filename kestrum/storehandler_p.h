#pragma once

#include "kestrum/storehandler.h"

#include <QString>

namespace Kestrum {

// All six store options: the default of the handler and of a configuration naming none.
const int c_allOptions = 0x3f;

// Registers StoreOptions for the queued calls and signals between the store thread and the
// logger's thread.
void registerTypes();

// One record as it goes into the table.
struct StoreRow
{
    QString messageID;
    QString time;
    QString source;
    QString type;
    QString contentType;
    QString message;
    qint64 elapsedTime = 0;
};

} // namespace Kestrum
