#pragma once

#include "kestrum/dqp/request.h"
#include "kestrum/dqp/requestsequence.h"
#include "kestrum/dqp/response.h"
#include "kestrum/dqp/responsesequence.h"
#include "kestrum/kestrum_export.h"

#include <QThread>

class QTimer;

namespace Kestrum {
namespace DQP {

class MessageHandler;

// One synchronous send: hands the request to the transport thread and lets the caller wait
// until the answer arrives or the request's time-out passes. The object lives on its own thread,
// which runs an event loop for the wait, so the answer reaches it while the caller is blocked.
// Never send from the transport thread: the hand-over waits for it.
class KESTRUM_EXPORT ManagedRequest : public QThread
{
    Q_OBJECT
public:
    explicit ManagedRequest(MessageHandler* handler);
    // The thread must have ended.
    ~ManagedRequest() override;

    // False when the hand-over failed; true when the answer arrived or the time-out passed, in
    // which case response() is the negative answer with a "Timeout" error.
    bool sendRequest(const Request& request);
    bool sendRequestSequence(const RequestSequence& requestSequence);

    const Response& response() const;
    const ResponseSequence& responseSequence() const;

public slots:
    // Record types spelled unqualified: the transport invokes these by name with the short
    // registered names.
    void responseReceived(Response response);
    void responseSequenceReceived(ResponseSequence responseSequence);

private:
    // Starts the timer in this object's thread, runs the thread and waits for it to end.
    void waitForAnswer(qint64 timeout);

    Request m_request;
    Response m_response;
    RequestSequence m_requestSequence;
    ResponseSequence m_responseSequence;
    MessageHandler* const m_handler;
    QTimer* m_timer;
    Q_DISABLE_COPY(ManagedRequest)
};

} // namespace DQP
} // namespace Kestrum
