#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts the test build of the program that takes its configuration path from
// CORVANE_E2E_CONFIGFILE, with everything in `dir`: the plug-ins linked into dir/plugins, the
// "section/key" -> value settings written to dir/corvane.ini, its standard output in
// dir/<consoleFile> and its standard error in dir/stderr.txt. False with `error` set when a
// plug-in is missing, the configuration cannot be written or the program does not start.
bool startProgram(QProcess* process, const QString& program, const QString& dir,
                  const QStringList& plugins, const QMap<QString, QString>& values,
                  const QString& consoleFile, QString* error);
