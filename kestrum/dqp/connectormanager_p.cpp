/*
 * Builds the manager's connectors from the configuration map and looks them up by id for the send
 * methods. The constructor runs createConnector on each entry, which unwraps an optional wrapper
 * element, lets the connector validate its document, and only then wires its signals to the
 * manager and stores it. Connectors and display names sit in two hashes keyed by the same ids and
 * are released together in the destructor.
 */
#include "kestrum/dqp/connectormanager_p.h"

#include "kestrum/dqp/connector.h"
#include "kestrum/eventmanager.h"
#include "kestrum/xmltree.h"
#include "outsidetext/outsidetext.h"

#include <QXmlStreamReader>

namespace Kestrum {
namespace DQP {

ConnectorManagerPrivate::ConnectorManagerPrivate(const QHash<QString, QString>& configuration,
                                                 ConnectorManager* q)
    : QObject(nullptr), q(q)
{
    // Entries with an empty id or no document are skipped without a log entry, and rejected
    // configurations are logged and skipped, so connectors can hold fewer entries than
    // configuration.
    for (auto it = configuration.cbegin(); it != configuration.cend(); ++it)
        createConnector(it.key(), it.value());
    const QString source = QStringLiteral("ConnectorManagerPrivate");
    // The log line gives the number actually created: four entries with one rejected give "3
    // unit(s) initialized".
    if (connectors.isEmpty()) {
        names.clear();
        EventManager::fatal(source, QStringLiteral("no valid units found"));
    } else {
        EventManager::information(source,
                                  QStringLiteral("%1 unit(s) initialized").arg(connectors.size()));
    }
}

ConnectorManagerPrivate::~ConnectorManagerPrivate()
{
    // This object is deleted by the manager's destructor, so the connectors end with the manager.
    qDeleteAll(connectors);
    connectors.clear();
    names.clear();
}

void ConnectorManagerPrivate::createConnector(const QString& connectorID, const QString& value)
{
    // The whole value is used as the document when its root element is DQP or when it holds no
    // start element at all.
    QString document = value;
    QString name;
    QXmlStreamReader reader(value);
    // A root such as <Unit> holding <Name>Press</Name> and <DQP>…</DQP> yields the name "Press"
    // and the DQP subtree as the document; other children are skipped, and a wrapper without a DQP
    // child leaves the whole value as the document.
    if (reader.readNextStartElement() && reader.name() != QLatin1String("DQP")) {
        // A wrapper around the document, with the connector's display name.
        while (reader.readNextStartElement()) {
            // IncludeChildElements puts the text of nested elements into the name instead of
            // failing on them.
            if (reader.name() == QLatin1String("Name"))
                name = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            else if (reader.name() == QLatin1String("DQP"))
                document = writeTree(reader, true, false);
            else
                reader.skipCurrentElement();
        }
    }
    // An empty value leaves the document empty and is dropped here.
    if (connectorID.isEmpty() || document.isEmpty())
        return;

    Connector* connector = new Connector(connectorID);
    // A rejected configuration leaves no trace in either hash: the connector is deleted before any
    // signal is wired.
    if (!connector->setConfiguration(document)) {
        EventManager::critical(QStringLiteral("createConnector"),
                               QStringLiteral("ConnectorID %1: invalid connector configuation")
                                   .arg(escapedOutside(connectorID)));
        delete connector;
        return;
    }
    // UniqueConnection refuses a second identical sender/slot pair, so connecting again would not
    // double each forwarded signal.
    const Qt::ConnectionType unique = Qt::UniqueConnection;
    connect(connector, &Connector::connected, q, &ConnectorManager::onConnected, unique);
    connect(connector, &Connector::disconnected, q, &ConnectorManager::onDisconnected, unique);
    connect(connector, &Connector::shutdown, q, &ConnectorManager::onShutdown, unique);
    connect(connector, &Connector::restart, q, &ConnectorManager::onRestart, unique);
    connect(connector, &Connector::deviceConnected, q, &ConnectorManager::onDeviceConnected,
            unique);
    connect(connector, &Connector::deviceDisconnected, q, &ConnectorManager::onDeviceDisconnected,
            unique);
    connect(connector, &Connector::requestReceived, q, &ConnectorManager::onRequestReceived,
            unique);
    connect(connector, &Connector::responseReceived, q, &ConnectorManager::onResponseReceived,
            unique);
    connect(connector, &Connector::eventReceived, q, &ConnectorManager::onEventReceived, unique);
    connect(connector, &Connector::requestSequenceReceived, q,
            &ConnectorManager::onRequestSequenceReceived, unique);
    connect(connector, &Connector::responseSequenceReceived, q,
            &ConnectorManager::onResponseSequenceReceived, unique);
    // Id, connector and name are inserted together, keeping both hashes on the same set of ids.
    connectors.insert(connectorID, connector);
    names.insert(connectorID, name);
}

Connector* ConnectorManagerPrivate::connectorFor(const QString& connectorID,
                                                 const QString& operation) const
{
    Connector* connector = connectors.value(connectorID);
    // The id is escaped before it is logged under the caller's operation name; null is returned
    // for the caller to turn into SendFailed.
    if (!connector)
        EventManager::critical(
            operation, QStringLiteral("unkown connectorID %1").arg(escapedOutside(connectorID)));
    return connector;
}

} // namespace DQP
} // namespace Kestrum
