#pragma once

#include "kestrum/kestrum_export.h"

#include <QHash>
#include <QMap>
#include <QString>
#include <QVariant>

class QIODevice;

namespace Kestrum {

enum class SelvaneRegistrySection {
    Current = 0,
    General = 1,
    Network = 2,
    ColorBoardSize = 3,
    ColorProductSize = 4,
};

// The simple ini format: "[section]" lines, then "name=value" or "name value" lines; keys in the
// map are "section/name". Both close the device; false when it cannot be read or written.
KESTRUM_EXPORT bool readIniFile(QIODevice& device, QMap<QString, QVariant>& values);
KESTRUM_EXPORT bool writeIniFile(QIODevice& device, const QMap<QString, QVariant>& values);

// Configuration text from the file named on the command line, a local file, or the scanner
// installation's configuration directory; readConfiguration tries the three in turn.
KESTRUM_EXPORT bool readConfigurationFromArgumentFile(QString& configuration, const QString& suffix);
KESTRUM_EXPORT bool readConfigurationFromLocalFile(QString& configuration, const QString& fileName);
KESTRUM_EXPORT bool readConfigurationFromBrimtorConfig(QString& configuration,
                                                       const QString& fileName);
KESTRUM_EXPORT bool readConfiguration(QString& configuration, const QString& fileName);

// Directories of the optimiser installation; false when they do not exist.
KESTRUM_EXPORT bool kandrelOptimizerPath(QString& path);
KESTRUM_EXPORT bool kandrelAuditPath(QString& path);

// All settings of one optimiser section.
KESTRUM_EXPORT bool kandrelOptimizerRegistry(QHash<QString, QVariant>& values,
                                             SelvaneRegistrySection section);

} // namespace Kestrum
