/*
 * Prepares a run directory and starts a program in it. Each plug-in is symlinked into dir/plugins,
 * and the "section/key" settings are grouped into INI sections and written to dir/corvane.ini. The
 * process then starts with its environment naming both paths, and its output and error streams go
 * to files in the directory. The steps run in this order so that the files the environment points
 * at exist before the program starts. The first step that fails fills `error` and returns false,
 * leaving any links already made in place.
 */
#include "programstart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTextStream>

bool startProgram(QProcess* process, const QString& program, const QString& dir,
                  const QStringList& plugins, const QMap<QString, QString>& values,
                  const QString& consoleFile, QString* error)
{
    const QString pluginDir = QDir(dir).filePath(QStringLiteral("plugins"));
    // The result is not checked; a directory that cannot be made surfaces as a failed link below.
    QDir().mkpath(pluginDir);
    for (const QString& plugin : plugins) {
        // The link keeps the plug-in's file name, e.g. /build/lib/x.so becomes dir/plugins/x.so.
        const QString link = QDir(pluginDir).filePath(QFileInfo(plugin).fileName());
        // Existence is tested separately because a symbolic link to a missing file could still be
        // created.
        if (!QFileInfo::exists(plugin) || !QFile::link(plugin, link)) {
            *error = QStringLiteral("plug-in %1 is missing").arg(plugin);
            return false;
        }
    }

    QMap<QString, QMap<QString, QString>> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        // The key is split at its first slash: "ostrel/timeout" gives section "ostrel", key
        // "timeout"; "a/b/c" gives "a" and "b/c". A key without a slash has indexOf -1, so
        // left(-1) and mid(0) both return the whole key as section and key. QMap keeps sections
        // and keys sorted in the file.
        sections[it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
    }
    QFile config(QDir(dir).filePath(QStringLiteral("corvane.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot write %1").arg(config.fileName());
        return false;
    }
    QTextStream out(&config);
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        out << "[" << section.key() << "]\n";
        for (auto it = section->cbegin(); it != section->cend(); ++it)
            out << it.key() << "=" << it.value() << "\n";
        out << "\n";
    }
    out.flush();
    config.close();

    // Starts from the bench's own environment so everything else is inherited, then adds the two
    // paths.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVANE_E2E_CONFIGFILE"), config.fileName());
    environment.insert(QStringLiteral("CORVANE_PLUGINPATH"), pluginDir);
    process->setProcessEnvironment(environment);
    // Files, not pipes: a console nobody reads must never hold the program up.
    process->setStandardOutputFile(QDir(dir).filePath(consoleFile));
    process->setStandardErrorFile(QDir(dir).filePath(QStringLiteral("stderr.txt")));
    process->start(program, QStringList());
    // Waits at most 10 s; a start that fails or takes longer reports Qt's error string.
    if (!process->waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start: %2").arg(program, process->errorString());
        return false;
    }
    return true;
}
