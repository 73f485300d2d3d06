#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

class QSettings;

// The configuration file as nested maps: group name to the group's map, key to its value.
namespace SettingsMap {

// Reads the settings object's current group into map. A group with sub-groups holds only
// them; its own keys are not read.
void read(QSettings& settings, QMap<QString, QVariant>* map);

// A copy of the map for the start-up dump with every secret replaced by a mask: the proxy
// password, the cloud connector key, any key named "password" at any level and the password of
// any URL written into a value.
QMap<QString, QVariant> masked(const QMap<QString, QVariant>& map);

} // namespace SettingsMap
