#pragma once

#include "kestrum/dqp/event.h"
#include "kestrum/dqp/request.h"
#include "kestrum/dqp/requestsequence.h"
#include "kestrum/dqp/response.h"
#include "kestrum/dqp/responsesequence.h"
#include "kestrum/kestrum_export.h"

#include <QAbstractSocket>
#include <QObject>
#include <QString>

namespace Kestrum {
namespace DQP {

class MessageHandlerPrivate;

// The transport of one connector: the TCP connection to the communicator, on a thread of its
// own. It wraps every outgoing record in a "Packet" and sends it as one frame, cuts frames out of
// the stream, reads their packets, keeps the requests that await an answer and matches answers to
// them. Everything it receives leaves through its signals; the connector calls its slots by name
// across threads, so the slot and signal signatures are part of the interface.
//
// Create the handler on the thread that receives its signals (the connector's), then move it to
// its own: reading pauses while that thread has not yet taken what was handed on (a bounded
// backlog), so a peer cannot fill its event queue faster than it works.
//
// setup() must run on the thread the handler lives on before any other slot. A send slot's
// `result` (may be null) is true when the frame was handed to the socket; a caller can read it
// only when it waits for the slot, as with a blocking queued invocation.
class KESTRUM_EXPORT MessageHandler : public QObject
{
    Q_OBJECT
public:
    MessageHandler();
    ~MessageHandler() override;

public slots:
    void setup();
    void cleanup();
    void connectToHost(QString host, ushort port);
    void disconnectFromHost();

    void sendRequest(Request request, bool* result = nullptr);
    void sendRequestSequence(RequestSequence requestSequence, bool* result = nullptr);
    void sendResponse(Response response, bool* result = nullptr);
    void sendResponseSequence(ResponseSequence responseSequence, bool* result = nullptr);
    void raiseEvent(Event event, bool* result = nullptr);

signals:
    void connectionEstablised();
    void connectionClosed();
    void connectionError(int socketError, QString socketErrorMsg);
    void deviceConnected(QString devicePath, QString identification);
    void deviceDisconnected(QString devicePath, QString identification);
    void shutdown();
    void communicatorRequestReceived(Request request);
    void requestReceived(Request request);
    void responseReceived(Response response);
    void eventReceived(Event event);
    void requestSequenceReceived(RequestSequence requestSequence);
    void responseSequenceReceived(ResponseSequence responseSequence);

private slots:
    void socketConnected();
    void socketDisconnected();
    void socketConnectionClosed();
    void socketError(QAbstractSocket::SocketError socketError);
    void socketReadyRead();

private:
    MessageHandlerPrivate* const d_ptr;
    Q_DECLARE_PRIVATE(MessageHandler)
    Q_DISABLE_COPY(MessageHandler)
};

} // namespace DQP
} // namespace Kestrum
