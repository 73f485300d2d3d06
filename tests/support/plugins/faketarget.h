#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QObject>
#include <QVariantList>

// A target for tests. It records every dataset it receives and logs it (category "fakeplugin"),
// and emits writeConfig or machineRequest when a test asks. In a running program, its section
// (named like the plug-in) can ask for one writeConfig after init: "writeKey", "writeValue";
// "holdStopWhile" names a file: while it exists, the plug-in's deletion waits (it logs
// "<name> holds the stop" first), as a plug-in's may that ends a slow call; "holdExitWhile" names
// one that holds the library's clean-up at the program's end ("fakeTarget holds the exit" on
// standard error).
class FakeTarget : public QObject, public ITarget
{
    Q_OBJECT
    Q_INTERFACES(ITarget)

public:
    FakeTarget(const QString& name, bool initSucceeds);
    ~FakeTarget() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;

    // Each received dataset as a list: timestamp, machine, source, data.
    Q_INVOKABLE QVariantList received() const { return m_received; }
    Q_INVOKABLE int initCount() const { return m_initCount; }

signals:
    void writeConfig(const QString& key, const QVariant& value);
    void machineRequest(const QString& request, const QVariant& args);

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;
    void requestWriteConfig(const QString& key, const QVariant& value);
    void requestMachine(const QString& request, const QVariant& args);

private:
    QString m_name;
    bool m_initSucceeds;
    int m_initCount = 0;
    QString m_holdStopWhile;
    QVariantList m_received;
};
