#pragma once

#include "kestrum/dqp/communicator.h"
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

#include <QList>
#include <QObject>
#include <QString>

namespace Kestrum {
namespace DQP {

class ConnectorPrivate;

// One DQP client endpoint: connects to a communicator, identifies itself, registers its events,
// reconnects after failures and passes on what other devices send. Its transport runs on a
// thread of its own; everything here, signals included, belongs to the creating thread.
class KESTRUM_EXPORT Connector : public QObject
{
    Q_OBJECT
    // Milliseconds that deactivate() and a failed identification give unsent bytes before they
    // are dropped with the connection, so a communicator that does not read cannot hold it.
    Q_PROPERTY(int flushTimeout READ flushTimeout WRITE setFlushTimeout)

public:
    explicit Connector(const QString& id);
    ~Connector() override;

    // The process-wide connector; a later call with a non-empty id renames it.
    static Connector* instance(const QString& id = QString());
    static void cleanupInstance();

    QString configuration() const;
    Communicator communicator() const;
    QString id() const;
    QString host() const;
    quint16 port() const;
    QString group() const;
    QString path() const;
    QString type() const;
    QString name() const;
    QString version() const;

    bool isInitialized() const;
    bool isConnected() const;
    bool isDisconnected() const;
    bool isIdentified() const;

    // Handles to the connector's records: they show later state changes.
    QList<Device> requiredDevices() const;
    QList<Device> allDevices() const;
    // Required devices first; an empty device when neither table holds the trimmed id.
    Device device(const QString& deviceID) const;

    bool setId(const QString& id);

    int flushTimeout() const;
    void setFlushTimeout(int milliseconds);

    // What the communicator sent and the connector has not handled yet, in records. It is
    // handled from the event loop a slice at a time, so other work of the thread gets its turn.
    int receivedBacklog() const;
    // For a stop: drops the connection at once, takes nothing more from the communicator and
    // drops the received backlog, with a warning saying how many records; returns that number.
    // Only destruction may follow; activate() is refused from then on.
    int close();

public slots:
    // True when an attempt was started or the connector is already identified.
    bool activate(const QString& configuration = QString());
    void deactivate();

    bool setConfiguration(const QString& configuration);
    bool setCommuicator(const QString& host, quint16 port = 8100);
    bool setIdentification(const Kestrum::DQP::Device& device);
    bool addRequiredDevice(const Kestrum::DQP::Device& device);
    // The device gets the id as its type too, and the name "001".
    bool addRequiredDevice(const QString& deviceID);

    // An event of a published kind: NoSubscriber when nobody subscribed to it (nothing sent).
    Kestrum::DQP::SendState raiseEvent(const Kestrum::DQP::Event& event, bool sendBlocking = false);
    Kestrum::DQP::SendState raiseEvent(const QString& type, const QString& eventContent,
                                       bool sendBlocking = false);
    Kestrum::DQP::SendState raiseEvent(const QString& type, const QString& subtype,
                                       const QString& eventContent, bool sendBlocking = false);

    // Synchronous: blocks until the answer arrives or the request's time-out passes, then holds
    // the answer (or the negative "Timeout" answer) in request.response().
    Kestrum::DQP::SendState sendRequest(const Kestrum::DQP::Request& request,
                                        bool synchron = false);
    // When requestID is given it receives the request's id, also after a failure.
    Kestrum::DQP::SendState
    sendRequest(const QString& deviceID, const QString& requestContent,
                Kestrum::DQP::RequestType requestType = Kestrum::DQP::RequestType::Get,
                QString* requestID = nullptr);
    Kestrum::DQP::SendState
    sendRequest(const QString& deviceID, const QString& requestContent, QObject* receiver,
                const QString& slot,
                Kestrum::DQP::RequestType requestType = Kestrum::DQP::RequestType::Get,
                QString* requestID = nullptr);
    Kestrum::DQP::SendState sendResponse(const Kestrum::DQP::Response& response,
                                         bool sendBlocking = false);
    // Ack carries the text as the answer's body, every other type as its error.
    Kestrum::DQP::SendState
    sendResponse(const QString& deviceID, const QString& responseID, const QString& response,
                 Kestrum::DQP::ResponseType responseType = Kestrum::DQP::ResponseType::Ack,
                 bool sendBlocking = false);
    Kestrum::DQP::SendState
    sendRequestSequence(const Kestrum::DQP::RequestSequence& requestSequence,
                        bool synchron = false);
    Kestrum::DQP::SendState
    sendResponseSequence(const Kestrum::DQP::ResponseSequence& responseSequence,
                         bool sendBlocking = false);

    // Change the own event sets and tell the communicator; the next registration after a
    // connection carries the change also when telling fails.
    void appendPublishedEvents(Kestrum::DQP::PublishedEvents publishedEvents);
    void removePublishedEvents(Kestrum::DQP::PublishedEvents publishedEvents);
    void appendSubscribedEvents(Kestrum::DQP::SubscribedEvents subscribedEvents);
    void removeSubscribedEvents(Kestrum::DQP::SubscribedEvents subscribedEvents);

signals:
    void connected();
    void disconnected();
    void shutdown();
    void restart();
    void deviceConnected(const QString& deviceID);
    void deviceDisconnected(const QString& deviceID);
    void requestReceived(const QString& deviceID, const Kestrum::DQP::Request& request);
    void responseReceived(const QString& deviceID, const Kestrum::DQP::Response& response);
    void eventReceived(const QString& deviceID, const Kestrum::DQP::Event& event);
    void requestSequenceReceived(const QString& deviceID,
                                 const Kestrum::DQP::RequestSequence& requestSequence);
    void responseSequenceReceived(const QString& deviceID,
                                  const Kestrum::DQP::ResponseSequence& responseSequence);

private:
    friend class ConnectorPrivate;
    ConnectorPrivate* const d;
    Q_DISABLE_COPY(Connector)
};

} // namespace DQP
} // namespace Kestrum
