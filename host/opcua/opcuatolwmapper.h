#pragma once

#include "host/plugininterfaces.h"

#include <QObject>

// First processor of the chain: takes the OPC UA woodworking records (state, identification,
// base events) out of the stream; every other dataset passes unchanged.
class OpcUaToLWMapper : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(OpcUaToLWMapper)

public:
    explicit OpcUaToLWMapper(QObject* parent = nullptr);

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    // What the mapping remembers per machine between datasets.
    QMap<QString, QVariant> machines;
};
