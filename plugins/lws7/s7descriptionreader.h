#pragma once

// Reads a PLC's data-block map (root "S7") into its static description.

#include "plugins/lws7/s7machinedescription.h"

#include <functional>

class QIODevice;

// Receives the reader's log lines with their type code (0 debug, 1 warning).
using lwS7LogFunction = std::function<void(int type, const QString& message)>;

// One forward pass over the map on an opened device. True when the description was read;
// false after the first error, which is logged as a warning. A root other than "S7" reads as
// an empty description.
bool readS7MachineDescription(QIODevice* device, const QMap<E_S7Datatype, lwS7TypeInfo>& typeSizes,
                              const lwS7LogFunction& log, lwS7StaticMachine* machine);

// Notification type of a type word, compared exactly: "ERROR" 3, "INFO" 1, "WARNING" 2; any other
// word is 0 and logged.
int parseS7NotificationType(const QString& word, const lwS7LogFunction& log);
