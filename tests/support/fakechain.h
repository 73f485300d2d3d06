/*
 * Builds the real Core in-process over a temporary folder. The constructor links the two fake
 * plug-ins into the folder and writes a configuration whose [logfile] section points into the
 * folder, with the caller's text after it. It then sets CORVANE_PLUGINPATH to the links and runs
 * the Core. feed() and received() reach the plug-in instances through QPluginLoader and call their
 * methods by name.
 */
#pragma once

#include "host/core.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// The real Core with the fake datasource and target from the test plug-in folder, its
// configuration and log file in a temporary folder. Datasets fed in carry c_time and the
// source given at construction.
class FakeChain
{
public:
    static inline const QDateTime c_time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));

    explicit FakeChain(const QByteArray& configuration,
                       const QString& source = QStringLiteral("src"))
        : source(source)
    {
        const QString plugins = dir.filePath(QStringLiteral("plugins"));
        QDir().mkpath(plugins);
        const QString built =
            QString::fromLocal8Bit(qgetenv("CORVANE_BUILD_DIR")) + QStringLiteral("/test-plugins/");
        // The links keep the lib<name>.so names that plugin() loads later.
        for (const QString& name : {QStringLiteral("fakesource"), QStringLiteral("faketarget")}) {
            const QString file = QStringLiteral("lib%1.so").arg(name);
            QFile::link(built + file, plugins + QLatin1Char('/') + file);
        }
        QFile file(dir.filePath(QStringLiteral("corvane.ini")));
        if (file.open(QIODevice::WriteOnly)) {
            // Written unquoted, unlike CorvaneRun's generated file; the caller's configuration
            // follows the [logfile] section as it stands.
            file.write("[logfile]\nfilename=" + logFile().toUtf8() +
                       "\noldcopy=" + dir.filePath(QStringLiteral("corvane.lastlog")).toUtf8() +
                       "\n\n" + configuration);
        }
        file.close();
        // Set in the test process's own environment, where it stays after the FakeChain is gone.
        qputenv("CORVANE_PLUGINPATH", plugins.toUtf8());
        core = std::make_unique<Core>(nullptr, file.fileName());
        core->run();
    }

    QString logFile() const { return dir.filePath(QStringLiteral("corvane.log")); }
    QString log() const
    {
        QFile file(logFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QObject* plugin(const char* name) const
    {
        // A new loader for the same file gets the instance QPluginLoader keeps for that library,
        // so each call finds the same object.
        return QPluginLoader(dir.filePath(QStringLiteral("plugins/lib%1.so").arg(name))).instance();
    }

    void feed(const QString& machine, const QVariant& data) const
    {
        // Every dataset fed carries the same c_time and the chain's source; only machine and data
        // vary.
        QMetaObject::invokeMethod(plugin("fakesource"), "emitDataset", Q_ARG(QDateTime, c_time),
                                  Q_ARG(QString, machine), Q_ARG(QString, source),
                                  Q_ARG(QVariant, data));
    }

    // What the target received, each as timestamp, machine, source, data.
    QVariantList received() const
    {
        QVariantList list;
        // The list stays empty when the call does not reach the plug-in.
        QMetaObject::invokeMethod(plugin("faketarget"), "received",
                                  Q_RETURN_ARG(QVariantList, list));
        return list;
    }

    QTemporaryDir dir;
    std::unique_ptr<Core> core;

private:
    QString source;
};
