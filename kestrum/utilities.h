#pragma once

#include "kestrum/kestrum_export.h"

#include <QMap>
#include <QString>
#include <QStringList>

class QDir;

namespace Kestrum {

// The current time in milliseconds since the epoch, as decimal digits.
KESTRUM_EXPORT QString uid();

// A file name made from free text: replacements first, then characters that file systems or
// shells treat specially are removed or turned into "_".
KESTRUM_EXPORT QString convertToFileName(const QString& text,
                                         const QMap<QString, QString>& replacements = {});

// Removes a file, or a directory with everything in it; a link is removed, never followed.
KESTRUM_EXPORT bool removePath(const QString& path);
KESTRUM_EXPORT bool removeDir(const QDir& directory);

// Waits inside a local event loop while the library's application object runs its loop;
// returns at once otherwise.
KESTRUM_EXPORT void wait(unsigned int milliseconds);

// Platform operations without effect on this platform.
KESTRUM_EXPORT bool touchFile(const QString& path);
KESTRUM_EXPORT bool hasAdministratorRights();
KESTRUM_EXPORT void setQtPluginEnv(const QStringList& directories);
KESTRUM_EXPORT void setQtPluginEnv(int argc, char** argv);
KESTRUM_EXPORT QString pluginRootPath();

} // namespace Kestrum
