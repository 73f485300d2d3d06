#pragma once

// Datasource for S7 PLCs: one poller per machine configured in section "s7", each on a thread of
// its own, started one a second.

#include "pluginapi/logplace.h"
#include "pluginapi/plugininterfaces.h"
#include "kestrum/threadendwatch.h"

#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>

class QThread;
class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lws7)

class LwS7 : public QObject, public IDatasource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.lws7" FILE "lws7.json")
    Q_INTERFACES(IDatasource)
    Q_DISABLE_COPY(LwS7)

public:
    struct s7Metadata
    {
        QString ip;
        QString name;
        // The functions its lines are written with (LogPlaces::peerFunction): each PLC's lines
        // are kinds of their own for the log guard.
        QByteArray function;
        QByteArray accountFunction;
    };

    explicit LwS7(QObject* parent = nullptr);
    ~LwS7() override;

    bool init(QMap<QString, QVariant>* config, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override { return QStringLiteral("lws7"); }

signals:
    void dataReceived(const QDateTime& timestamp, const QString& machine, const QString& source,
                      const QVariant& data) override;
    void startS7Machine();

public slots:
    void start(bool* pOk) override;
    void stop() override;
    void receivedData(QVariant packedStruct);
    void receivedLog(int type, QString msg, LogPlace place);
    void doNextStart();

private:
    void initMachine(const QString& name, const QVariantMap& settings);

    QMap<QObject*, s7Metadata> machines;
    QList<QThread*> threads;
    QTimer* startTimer;
    Kestrum::ThreadEndWatch threadEnds;
};
