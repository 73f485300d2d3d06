/*
 * Debug-logs each dataset passing through the processor chain, then emits it unchanged; init
 * always succeeds and nothing is stored.
 */
#include "datasetlog.h"

#include "outsidetext/outsidetext.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcDataset, "dataset")

DatasetLog::DatasetLog(QObject* parent) : QObject(parent) {}

bool DatasetLog::init(QMap<QString, QVariant>*, QMap<QString, QVariant>*)
{
    return true;
}

QString DatasetLog::getPluginName()
{
    return QStringLiteral("Dataset Log");
}

unsigned int DatasetLog::getPriority()
{
    return 9999;
}

void DatasetLog::processData(const QDateTime& timestamp, const QString& machine,
                             const QString& source, const QVariant& data)
{
    // Tested first so the formatting is skipped when "dataset" debug output is off; an invalid
    // variant yields an empty type field.
    if (lcDataset().isDebugEnabled()) {
        const QString type = data.isValid() ? QString::fromLatin1(data.typeName()) : QString();
        qCDebug(lcDataset) << QStringLiteral("Source: %1 Maschine: %2 Dataset: %3")
                                  .arg(boundedOutside(source), boundedOutside(machine), type);
    }
    emit dataProcessed(timestamp, machine, source, data);
}
