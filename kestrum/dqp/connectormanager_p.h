#pragma once

#include "kestrum/dqp/connectormanager.h"

#include <QHash>
#include <QObject>
#include <QString>

namespace Kestrum {
namespace DQP {

class Connector;

// The manager's connectors, created and linked to the manager in the constructor, owned and
// destroyed here.
class KESTRUM_EXPORT ConnectorManagerPrivate : public QObject
{
public:
    ConnectorManagerPrivate(const QHash<QString, QString>& configuration, ConnectorManager* q);
    ~ConnectorManagerPrivate() override;

    // The stored connector of that id; null (after a critical record under `operation`) for
    // any other id.
    Connector* connectorFor(const QString& connectorID, const QString& operation) const;

    QHash<QString, Connector*> connectors;
    QHash<QString, QString> names;
    ConnectorManager* const q;

private:
    void createConnector(const QString& connectorID, const QString& value);
};

} // namespace DQP
} // namespace Kestrum
