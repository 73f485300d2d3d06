/*
 * Declares a stateless IProcessor plug-in whose processData slot re-emits every dataset through
 * dataProcessed with exactly the arguments it received.
 */
#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QObject>

// Last processor of the chain: one debug line per dataset, then passes it on unchanged.
class DatasetLog : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(DatasetLog)

public:
    explicit DatasetLog(QObject* parent = nullptr);

    // Both maps are ignored, so init returns true for any input, null pointers included.
    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;
};
