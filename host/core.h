#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class QSettings;

// The plug-in host: sets up logging, reads the configuration, builds the processor chain,
// loads the datasource and target plug-ins, wires and starts them.
class Core : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Core)

public:
    enum PluginType
    {
        DATASOURCE = 0,
        TARGET = 1
    };
    Q_ENUM(PluginType)

    static const QString c_configFile;

    // configFile is the system's fixed path; only tests pass another one.
    explicit Core(QObject* parent = nullptr, const QString& configFile = c_configFile);
    ~Core() override;

    // The plug-in directory: "CORVANE_PLUGINPATH" when set and not empty, else the built-in one.
    static QString pluginDirectory();

signals:
    void finished();

public slots:
    void run();

private slots:
    void writeConfig(QString key, QVariant value);

private:
    void loadConfig(const QString& configFile);
    void reportConfigProblem() const;
    void createProcessors();
    void raiseDescriptorLimit();
    // Warns once when the open-files limit is below what the plug-ins taking part need.
    void checkDescriptorLimit();
    void loadPlugins();
    void wireChain();
    void initProcessors();
    void initTargets();
    void initDatasources();
    // Targets may declare writeConfig as any method; the others only as a signal.
    void connectWriteConfig(QObject* component, const QString& name, bool signalOnly);
    bool ignoreIfDisabled(QObject* component, const QString& kind, const QString& name);
    // Drops a plug-in whose init failed; the caller removes it from its list.
    void drop(QObject* component, const QString& kind, const QString& name);
    void detach(QObject* component);
    bool isLoaded(QObject* instance) const;

    QList<IDatasource*> datasources;
    QList<ITarget*> targets;
    QList<IProcessor*> processors;
    QMap<QString, QVariant> config;
    QMap<QString, QVariant> shared;
    QSettings* settings = nullptr;
    QStringList disabledPlugins;
};
