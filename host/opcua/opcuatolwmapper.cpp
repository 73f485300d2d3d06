#include "opcuatolwmapper.h"

#include "datasets/outsidetext.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcOpcUaToLWMapper, "opcuatolwmapper")

OpcUaToLWMapper::OpcUaToLWMapper(QObject* parent) : QObject(parent) {}

bool OpcUaToLWMapper::init(QMap<QString, QVariant>*, QMap<QString, QVariant>*)
{
    qCInfo(lcOpcUaToLWMapper) << "OpcUaToLWMapper::init";
    return true;
}

QString OpcUaToLWMapper::getPluginName()
{
    return QStringLiteral("OpcUaToLWMapper");
}

unsigned int OpcUaToLWMapper::getPriority()
{
    return 50;
}

void OpcUaToLWMapper::processData(const QDateTime& timestamp, const QString& machine,
                                  const QString& source, const QVariant& data)
{
    const QByteArray type = data.isValid() ? QByteArray(data.typeName()) : QByteArray();
    qCDebug(lcOpcUaToLWMapper) << QStringLiteral("Received %1 from %2 for %3")
                                      .arg(QString::fromLatin1(type), quotedOutside(source),
                                           quotedOutside(machine));

    // The OPC UA records are consumed here; they become state, operating-data, condition and
    // notification datasets once their mapping exists.
    if (type == "WwState" || type == "WwIdentification" || type == "WwBaseEventType")
        return;

    emit dataProcessed(timestamp, machine, source, data);
}
