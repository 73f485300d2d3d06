/*
 * Turns an asynchronous send into a blocking one. The object's own thread runs an event loop only
 * for the wait. sendRequest() and sendRequestSequence() first store a negative answer with a
 * Timeout error. They then hand the record to the handler's thread and block in waitForAnswer()
 * until that thread ends. The loop ends either when the single-shot timer fires, leaving the
 * timeout answer, or when a matching answer arrives through the queued receiver slots, which
 * replace it and quit.
 */
#include "kestrum/dqp/managedrequest.h"

#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/xmltree.h"

#include <QTimer>

#include <limits>

namespace Kestrum {
namespace DQP {

namespace {

QString timeoutError(qint64 timeout)
{
    return writeTextElement(QStringLiteral("Timeout"), QString::number(timeout));
}

QString messageError(const QString& text)
{
    return writeTextElement(QStringLiteral("Message"), text);
}

} // namespace

ManagedRequest::ManagedRequest(MessageHandler* handler)
    : QThread(nullptr), m_handler(handler), m_timer(new QTimer)
{
    // The object and its timer live in the thread they run, so queued answer slots and the timer
    // are served by its event loop while the caller blocks in wait().
    moveToThread(this);
    m_timer->setSingleShot(true);
    m_timer->moveToThread(this);
    connect(m_timer, &QTimer::timeout, this, &QThread::quit);
    // A timer start still queued when an early answer ended the wait would leave the timer
    // running past the thread's end; it is stopped while its thread still runs.
    connect(this, &QThread::finished, m_timer, &QTimer::stop, Qt::DirectConnection);
}

ManagedRequest::~ManagedRequest()
{
    delete m_timer;
}

bool ManagedRequest::sendRequest(const Request& request)
{
    if (!m_handler)
        return false;
    m_request = request;
    RequestPrivate* copy = RecordAccess::d(m_request);
    copy->receiver = this;
    copy->responseSlot = QStringLiteral("responseReceived");
    copy->contentSlot.clear();
    // Stored before the hand-over so that a timer that fires first leaves exactly this negative
    // answer.
    m_response = request.response();
    m_response.nack(timeoutError(request.timeout()));

    // The receiver and slot name travel with the copy, so the transport delivers the answer to
    // this object rather than emitting it.
    if (!handOverBlocking(m_handler, "sendRequest", "Request", &m_request)) {
        m_response.nack(messageError(QStringLiteral("Failed to send request")));
        return false;
    }
    waitForAnswer(request.timeout());
    return true;
}

bool ManagedRequest::sendRequestSequence(const RequestSequence& requestSequence)
{
    if (!m_handler)
        return false;
    m_requestSequence = requestSequence;
    RequestSequencePrivate* copy = RecordAccess::d(m_requestSequence);
    copy->receiver = this;
    copy->sequenceSlot = QStringLiteral("responseSequenceReceived");
    m_responseSequence = requestSequence.response();
    m_responseSequence.nack(timeoutError(requestSequence.timeout()));

    if (!handOverBlocking(m_handler, "sendRequestSequence", "RequestSequence",
                          &m_requestSequence)) {
        m_responseSequence.nack(messageError(QStringLiteral("Failed to send request sequence")));
        return false;
    }
    waitForAnswer(requestSequence.timeout());
    return true;
}

void ManagedRequest::waitForAnswer(qint64 timeout)
{
    // Example: a negative timeout gives 0 and fires at once; 5000000000 is cut to 2147483647.
    const int milliseconds = int(qBound<qint64>(0, timeout, std::numeric_limits<int>::max()));
    // Queued because the timer belongs to this thread; the start runs once the event loop is up.
    QMetaObject::invokeMethod(m_timer, "start", Qt::QueuedConnection, Q_ARG(int, milliseconds));
    start(QThread::InheritPriority);
    wait();
}

const Response& ManagedRequest::response() const
{
    return m_response;
}

const ResponseSequence& ManagedRequest::responseSequence() const
{
    return m_responseSequence;
}

void ManagedRequest::responseReceived(Response response)
{
    // A late answer to an earlier use, or one from another device, leaves the wait going on.
    if (response.source() != m_request.destination() || response.id() != m_request.id())
        return;
    m_timer->stop();
    m_response = response;
    quit();
}

void ManagedRequest::responseSequenceReceived(ResponseSequence responseSequence)
{
    if (responseSequence.source() != m_requestSequence.destination() ||
        responseSequence.id() != m_requestSequence.id())
        return;
    m_timer->stop();
    m_responseSequence = responseSequence;
    quit();
}

} // namespace DQP
} // namespace Kestrum
