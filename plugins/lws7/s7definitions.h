#pragma once

// The definition records of a data-block map's maintenance and condition blocks, and the ids
// that their definitions and values share.

#include "plugins/lws7/s7machinedescription.h"

#include "datasets/conditions.h"
#include "datasets/maintenance.h"

#include <QMap>
#include <QString>

#include <functional>

// Picks one text of a per-language map; label names the text for the log.
using S7Translate =
    std::function<QString(const QMap<QString, QString>& texts, const QString& label)>;

// The condition data type of a PLC data type.
E_ConditionDatatypeV1 s7ConditionDatatype(E_S7Datatype datatype);

// The item's id from the map, else "block.component".
QString s7ItemId(const QString& id, int blockIndex, int componentIndex);

// The definitions of one block, stamped with the current time.
ConditionDefinitionsV2 s7ConditionDefinitions(const lwS7StaticConditions& block, int blockIndex,
                                              const S7Translate& translate);
MaintenanceDefinitionsV1 s7MaintenanceDefinitions(const lwS7StaticMaintenances& block,
                                                  int blockIndex, const S7Translate& translate);
