#pragma once

#include "kestrum/dqp/device.h"
#include "kestrum/dqp/event.h"
#include "kestrum/dqp/request.h"
#include "kestrum/dqp/requestsequence.h"
#include "kestrum/dqp/requesttype.h"
#include "kestrum/dqp/response.h"
#include "kestrum/dqp/responsesequence.h"
#include "kestrum/dqp/responsetype.h"
#include "kestrum/dqp/sendstate.h"
#include "kestrum/kestrum_export.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

namespace Kestrum {
namespace DQP {

class ConnectorManagerPrivate;

// Several named connectors behind one object: one connector per entry of a map from connector id
// to configuration, created and configured at construction and fixed from then on. Their signals
// come out here with the connector's id in front; each send goes to the connector it names.
//
// A configuration is a DQP configuration document, or any element holding a "Name" (the display
// name) and a "DQP" document. A document's communicator entry must carry the connector id as its
// ID: the connector reads only the entry with its own id.
class KESTRUM_EXPORT ConnectorManager : public QObject
{
    Q_OBJECT
public:
    explicit ConnectorManager(const QHash<QString, QString>& configuration);
    ~ConnectorManager() override;

    // The process-wide manager, created on the first call; later calls ignore their argument.
    static ConnectorManager* instance(const QHash<QString, QString>& configuration);
    static void cleanupInstance();

signals:
    void connected(const QString& connectorID);
    void disconnected(const QString& connectorID);
    void shutdown(const QString& connectorID);
    void restart(const QString& connectorID);
    void deviceConnected(const QString& connectorID, const QString& deviceID);
    void deviceDisconnected(const QString& connectorID, const QString& deviceID);
    void requestReceived(const QString& connectorID, const QString& deviceID,
                         const Kestrum::DQP::Request& request);
    void responseReceived(const QString& connectorID, const QString& deviceID,
                          const Kestrum::DQP::Response& response);
    void eventReceived(const QString& connectorID, const QString& deviceID,
                       const Kestrum::DQP::Event& event);
    void requestSequenceReceived(const QString& connectorID, const QString& deviceID,
                                 const Kestrum::DQP::RequestSequence& requestSequence);
    void responseSequenceReceived(const QString& connectorID, const QString& deviceID,
                                  const Kestrum::DQP::ResponseSequence& responseSequence);

protected slots:
    // Reached only from the connectors' signals: the emitting connector gives the id.
    void onConnected();
    void onDisconnected();
    void onShutdown();
    void onRestart();
    void onDeviceConnected(const QString& deviceID);
    void onDeviceDisconnected(const QString& deviceID);
    void onRequestReceived(const QString& deviceID, const Kestrum::DQP::Request& request);
    void onResponseReceived(const QString& deviceID, const Kestrum::DQP::Response& response);
    void onEventReceived(const QString& deviceID, const Kestrum::DQP::Event& event);
    void onRequestSequenceReceived(const QString& deviceID,
                                   const Kestrum::DQP::RequestSequence& requestSequence);
    void onResponseSequenceReceived(const QString& deviceID,
                                    const Kestrum::DQP::ResponseSequence& responseSequence);

public slots:
    // True when every connector's activation returned true, also when there are none.
    bool activate();
    void deactivate();

    // Empty for an id that is not stored.
    QString name(const QString& connectorID) const;
    // An empty device for a connector id that is not stored.
    Kestrum::DQP::Device device(const QString& connectorID, const QString& deviceID) const;
    QStringList connectorIds() const;

    // Each forwards to the connector's operation of the same name; SendFailed for an id that is
    // not stored.
    Kestrum::DQP::SendState raiseEvent(const QString& connectorID, const Kestrum::DQP::Event& event,
                                       bool sendBlocking = false);
    Kestrum::DQP::SendState raiseEvent(const QString& connectorID, const QString& type,
                                       const QString& eventContent, bool sendBlocking = false);
    Kestrum::DQP::SendState raiseEvent(const QString& connectorID, const QString& type,
                                       const QString& subtype, const QString& eventContent,
                                       bool sendBlocking = false);
    Kestrum::DQP::SendState sendRequest(const QString& connectorID,
                                        const Kestrum::DQP::Request& request,
                                        bool synchron = false);
    Kestrum::DQP::SendState
    sendRequest(const QString& connectorID, const QString& deviceID, const QString& requestContent,
                Kestrum::DQP::RequestType requestType = Kestrum::DQP::RequestType::Get,
                QString* requestID = nullptr);
    Kestrum::DQP::SendState
    sendRequest(const QString& connectorID, const QString& deviceID, const QString& requestContent,
                QObject* receiver, const QString& slot,
                Kestrum::DQP::RequestType requestType = Kestrum::DQP::RequestType::Get,
                QString* requestID = nullptr);
    Kestrum::DQP::SendState sendResponse(const QString& connectorID,
                                         const Kestrum::DQP::Response& response,
                                         bool sendBlocking = false);
    Kestrum::DQP::SendState
    sendResponse(const QString& connectorID, const QString& deviceID, const QString& responseID,
                 const QString& response,
                 Kestrum::DQP::ResponseType responseType = Kestrum::DQP::ResponseType::Ack,
                 bool sendBlocking = false);
    Kestrum::DQP::SendState
    sendRequestSequence(const QString& connectorID,
                        const Kestrum::DQP::RequestSequence& requestSequence,
                        bool synchron = false);
    Kestrum::DQP::SendState
    sendResponseSequence(const QString& connectorID,
                         const Kestrum::DQP::ResponseSequence& responseSequence,
                         bool sendBlocking = false);

private:
    friend class ConnectorManagerPrivate;
    ConnectorManagerPrivate* const d;
    Q_DISABLE_COPY(ConnectorManager)
};

} // namespace DQP
} // namespace Kestrum
