#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QVariantMap>

class Lwjs;

// Datasource for machines that push JSON messages over TCP: every message that converts into a
// dataset record is emitted with the machine's serial and the sender's address.
class LwJson : public QObject, public IDatasource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.lwjson" FILE "lwjson.json")
    Q_INTERFACES(IDatasource)
    Q_DISABLE_COPY(LwJson)

public:
    explicit LwJson(QObject* parent = nullptr);
    ~LwJson() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;

signals:
    void dataReceived(const QDateTime& timestamp, const QString& machine, const QString& source,
                      const QVariant& data) override;

public slots:
    void start(bool* pOk) override;
    void stop() override;

private:
    // True when the message became a dataset.
    bool receiveData(const QHostAddress& source, const QVariantMap& data);

    Lwjs* receiver;
    // A machine sends from the same address message after message: its text is made once.
    QHostAddress lastSource;
    QString lastSourceText;
};
