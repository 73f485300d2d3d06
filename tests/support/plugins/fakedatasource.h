#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>

// A datasource for tests. It logs its calls (category "fakeplugin") and emits a dataset when a
// test invokes emitDataset. In a running program, its section (named like the plug-in) can ask
// for datasets after start: "emit" = machine name, "record" = registered record type name
// (default-constructed; a text when unknown), "state" = a StateV1 with this code instead (each
// further one counts up), "count" = how many (default 1); "holdLoopWhile" names a file: while it
// exists, a call on the main thread does not return to the event loop (it logs "<name> holds the
// event loop" first), as one may that waits for a peer without a time-out; "holdStopWhile" names
// one that holds the plug-in's deletion ("<name> holds the stop").
class FakeDatasource : public QObject, public IDatasource
{
    Q_OBJECT
    Q_INTERFACES(IDatasource)

public:
    FakeDatasource(const QString& name, bool initSucceeds);
    ~FakeDatasource() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;

    Q_INVOKABLE int initCount() const { return m_initCount; }
    Q_INVOKABLE int startCount() const { return m_startCount; }

signals:
    void dataReceived(const QDateTime& timestamp, const QString& machine, const QString& source,
                      const QVariant& data) override;

public slots:
    void start(bool* pOk) override;
    void stop() override;
    void emitDataset(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data);

private:
    void emitConfigured();
    void holdLoop();

    QString m_name;
    bool m_initSucceeds;
    int m_initCount = 0;
    int m_startCount = 0;
    QVariantMap m_section;
};
