// Blocking requests: a synchronous send waits on a thread object of its own for the answer or
// the request's time-out; idle objects are pooled per connector. Driven through the transport
// directly and through a connector, both against the stand-in communicator.

#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connector_p.h"
#include "kestrum/dqp/managedrequest.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "messagehandlerfixture.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Path of machine M as group.type.name, which the communicator announces and which answers routed
// through the connector carry as their source.
const QString c_machineM = QStringLiteral("G.Machine.M1");

// An answer as the transport hands it to the receiver of a request.
Response answerFrom(const QString& source, const QString& id, const QString& content)
{
    // The source is set in the private data, because the wait matches answers on source and id.
    // ack turns the answer into an Ack that carries the content.
    Response answer(QStringLiteral("machine-1"), id, c_own);
    RecordAccess::d(answer)->source = source;
    answer.ack(content);
    return answer;
}

void post(ManagedRequest& managed, const Response& answer)
{
    // A queued call copies the answer and runs the slot when the object's own thread handles
    // events. That is during the wait started by sendRequest, and it needs the "Response" name
    // registered in initTestCase.
    QMetaObject::invokeMethod(&managed, "responseReceived", Qt::QueuedConnection,
                              QGenericArgument("Response", &answer));
}

void setTimeout(const Request& request, qint64 milliseconds)
{
    // Request is a handle, so changing the private data through a const copy changes the caller's
    // request too.
    RecordAccess::d(request)->timeout = milliseconds;
}

} // namespace

class tst_ManagedRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void theTimeOutIsThirtySeconds();
    void refusedHandOver();
    void onlyTheAnswerFromTheAddresseeWithTheIdEndsTheWait();
    void answerFromAnotherSourceWaitsForTheTimeOut();
    void poolKeepsNineIdleObjects();
    void pooledObjectsGoWithTheConnector();

    void synchronousRequestAnswered();
    void synchronousRequestTimesOut();
    void answeredTwice();
    void lateAnswerDoesNotEndTheNextWait();

private:
    // The transport connected to the stand-in, which answers no request.
    void connectTransport();
    // A connector identified with the stand-in, the machine "M" announced.
    void connectConnector();

    // A fresh communicator is made in init; transport and connector are made only by the tests
    // that need them.
    std::unique_ptr<StandInDqpCommunicator> m_communicator;
    std::unique_ptr<Transport> m_transport;
    std::unique_ptr<Connector> m_connector;
};

void tst_ManagedRequest::initTestCase()
{
    // Names registered for the argument types that queued calls between threads carry.
    qRegisterMetaType<RequestSequence>("RequestSequence");
    qRegisterMetaType<ResponseSequence>("ResponseSequence");
    qRegisterMetaType<Request>("Request");
    qRegisterMetaType<Response>("Response");
    qRegisterMetaType<Event>("Event");
}

void tst_ManagedRequest::init()
{
    // Each test gets its own listening communicator, so answer settings never carry over between
    // tests.
    m_communicator.reset(new StandInDqpCommunicator);
    QVERIFY(m_communicator->listen());
    // With the reply set to Silence, requests whose element is "Slow" or "Request" are never
    // answered, so only the time-out can end their wait.
    StandInDqpCommunicator::DeviceAnswer silence;
    silence.reply = StandInDqpCommunicator::Reply::Silence;
    m_communicator->setDeviceAnswer(QStringLiteral("Slow"), silence);
    // A sequence goes by its first member's element.
    m_communicator->setDeviceAnswer(QStringLiteral("Request"), silence);
}

void tst_ManagedRequest::cleanup()
{
    // Clients go first, before the communicator they are connected to.
    m_connector.reset();
    m_transport.reset();
    m_communicator.reset();
}

void tst_ManagedRequest::connectTransport()
{
    m_transport.reset(new Transport);
    m_transport->connectTo(QStringLiteral("127.0.0.1"), m_communicator->port());
    // Waits until the transport has logged the connection before any request goes out.
    CORVANE_TRY_VERIFY(m_transport->recorder.log.contains(QStringLiteral("established")));
}

void tst_ManagedRequest::connectConnector()
{
    m_connector.reset(new Connector(QStringLiteral("1")));
    // Fails the test outright if the connector rejects the address.
    QVERIFY(m_connector->setCommuicator(QStringLiteral("127.0.0.1"), m_communicator->port()));
    QVERIFY(m_connector->setIdentification(Device(QStringLiteral("Reader"), QStringLiteral("R1"),
                                                  QStringLiteral("1.0"), PublishedEvents(),
                                                  SubscribedEvents())));
    // The required device has an empty version list, which accepts the version "1" announced
    // below.
    QVERIFY(m_connector->addRequiredDevice(
        Device(QStringLiteral("M"), QStringLiteral("Machine"), QStringLiteral("M1"), QString())));
    QSignalSpy connected(m_connector.get(), &Connector::connected);
    QVERIFY(m_connector->activate());
    // Identification must be complete before the device is announced, otherwise deviceConnected
    // could be missed.
    CORVANE_TRY_COMPARE(connected.count(), 1);
    QSignalSpy announced(m_connector.get(), &Connector::deviceConnected);
    m_communicator->announceDevice(c_machineM, QStringLiteral("1"));
    QVERIFY(announced.wait(CorvaneTest::deadline()));
}

void tst_ManagedRequest::theTimeOutIsThirtySeconds()
{
    // Nothing public changes it; the tests below shorten it through the record's private data.
    QCOMPARE(Request().timeout(), qint64(30000));
    QCOMPARE(Request(QStringLiteral("M"), QStringLiteral("<A/>"), RequestType::Get).timeout(),
             qint64(30000));
    QCOMPARE(RequestSequence().timeout(), qint64(30000));
}

void tst_ManagedRequest::refusedHandOver()
{
    // Not connected: the transport refuses to write.
    m_transport.reset(new Transport);
    // The transport was never connected, so handing the request over fails at once.
    ManagedRequest managed(m_transport->handler);
    const Request request = deviceRequest(QStringLiteral("5"), c_machine, QStringLiteral("<A/>"));
    QVERIFY(!managed.sendRequest(request));
    // The failure is reported as a Nack carrying the request's id.
    QCOMPARE(managed.response().type(), ResponseType::Nack);
    QCOMPARE(managed.response().error(),
             QStringLiteral("<Message>Failed to send request</Message>"));
    QCOMPARE(managed.response().id(), QStringLiteral("5"));
    // No wait thread was started, so the object is neither running nor finished.
    QVERIFY(!managed.isRunning());
    QVERIFY(!managed.isFinished());

    RequestSequence sequence(QStringLiteral("machine-1"));
    RecordAccess::d(sequence)->id = QStringLiteral("6");
    // A sequence fails the same way, with its own error text.
    QVERIFY(!managed.sendRequestSequence(sequence));
    QCOMPARE(managed.responseSequence().error(),
             QStringLiteral("<Message>Failed to send request sequence</Message>"));
    QVERIFY(!managed.isFinished());

    // Without any transport the send fails before an answer is built, so the response keeps type
    // None.
    ManagedRequest withoutTransport(nullptr);
    QVERIFY(!withoutTransport.sendRequest(request));
    QCOMPARE(withoutTransport.response().type(), ResponseType::None);
}

void tst_ManagedRequest::onlyTheAnswerFromTheAddresseeWithTheIdEndsTheWait()
{
    connectTransport();
    ManagedRequest managed(m_transport->handler);
    // The request goes to c_machine with id 5, and both must match for an answer to count.
    const Request request =
        deviceRequest(QStringLiteral("5"), c_machine, QStringLiteral("<Slow/>"));
    // Far beyond any wait for an answer already queued, so only the time-out could take as long.
    const int timeout = CorvaneTest::deadline(60000);
    setTimeout(request, timeout);
    // Queued before the send: the object's thread takes them once it runs the wait, all three
    // in one go, so answers taken after the right one would replace it.
    post(managed, answerFrom(c_machine, QStringLiteral("5"), QStringLiteral("<Right/>")));
    post(managed, answerFrom(QStringLiteral("Plant.Other.o1"), QStringLiteral("5"),
                             QStringLiteral("<WrongSource/>")));
    post(managed, answerFrom(c_machine, QStringLiteral("4"), QStringLiteral("<WrongId/>")));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(managed.sendRequest(request));
    // Finishing in less than the time-out shows the right answer ended the wait.
    QVERIFY(clock.elapsed() < timeout);
    QCOMPARE(managed.response().type(), ResponseType::Ack);
    QCOMPARE(managed.response().content(), QStringLiteral("<Right/>"));
    // Unlike a refused send, a completed wait leaves the object finished.
    QVERIFY(managed.isFinished());
}

void tst_ManagedRequest::answerFromAnotherSourceWaitsForTheTimeOut()
{
    connectTransport();
    ManagedRequest managed(m_transport->handler);
    const Request request =
        deviceRequest(QStringLiteral("5"), c_machine, QStringLiteral("<Slow/>"));
    // Only an answer from the wrong source is queued, so the full 300 ms must pass.
    setTimeout(request, 300);
    post(managed, answerFrom(QStringLiteral("Plant.Other.o1"), QStringLiteral("5"),
                             QStringLiteral("<WrongSource/>")));
    QVERIFY(managed.sendRequest(request));
    const Response& answer = managed.response();
    QCOMPARE(answer.type(), ResponseType::Nack);
    // The time-out Nack names the waited milliseconds.
    QCOMPARE(answer.error(), QStringLiteral("<Timeout>300</Timeout>"));
    QCOMPARE(answer.id(), QStringLiteral("5"));
    // The Nack looks as if it came from the addressee and went to this side.
    QCOMPARE(answer.source(), c_machine);
    QCOMPARE(answer.destination(), c_own);

    // The object serves the next wait as well, a sequence this time.
    RequestSequence sequence(QStringLiteral("machine-1"));
    RequestSequencePrivate* s = RecordAccess::d(sequence);
    s->id = QStringLiteral("7");
    s->source = c_own;
    s->destination = c_machine;
    s->timeout = 200;
    Request member(RequestType::Get, QStringLiteral("<Slow/>"));
    RecordAccess::d(member)->id = QStringLiteral("7.1");
    sequence.addRequest(member);
    QVERIFY(managed.sendRequestSequence(sequence));
    QCOMPARE(managed.responseSequence().type(), ResponseType::Nack);
    QCOMPARE(managed.responseSequence().error(), QStringLiteral("<Timeout>200</Timeout>"));
    QCOMPARE(managed.responseSequence().id(), QStringLiteral("7"));
}

void tst_ManagedRequest::poolKeepsNineIdleObjects()
{
    // No transport is given, because only the pool is exercised.
    ConnectorPrivate connector(QStringLiteral("pool"), nullptr);
    ManagedRequest* first = connector.acquireManagedRequest();
    QVERIFY(first);
    connector.releaseManagedRequest(first);
    // A released object is the next one handed out.
    QCOMPARE(connector.acquireManagedRequest(), first);

    QList<QPointer<ManagedRequest>> taken{first};
    // Nine more on top of the reused first make ten taken at once.
    for (int i = 1; i < 10; ++i)
        taken << connector.acquireManagedRequest();
    for (const QPointer<ManagedRequest>& request : taken)
        connector.releaseManagedRequest(request);
    // The pool keeps nine idle objects. Releasing the tenth deletes it, which the QPointer turning
    // null shows.
    QCOMPARE(connector.managedRequestPool.size(), 9);
    QVERIFY(taken.at(9).isNull());
    for (int i = 0; i < 9; ++i)
        QVERIFY(!taken.at(i).isNull());
    // The last object kept is the first one handed out again, so reuse runs last in, first out.
    QCOMPARE(connector.acquireManagedRequest(), taken.at(8).data());
    // Returned so the pool again holds nine when the connector goes.
    connector.releaseManagedRequest(taken.at(8));
}

void tst_ManagedRequest::pooledObjectsGoWithTheConnector()
{
    QList<QPointer<ManagedRequest>> pooled;
    {
        // The connector lives only in this block, so its pool is destroyed at the closing brace.
        ConnectorPrivate connector(QStringLiteral("pool"), nullptr);
        for (int i = 0; i < 3; ++i)
            pooled << connector.acquireManagedRequest();
        for (const QPointer<ManagedRequest>& request : pooled)
            connector.releaseManagedRequest(request);
    }
    // Deleting the connector deletes every pooled object.
    for (const QPointer<ManagedRequest>& request : pooled)
        QVERIFY(request.isNull());
}

void tst_ManagedRequest::synchronousRequestAnswered()
{
    StandInDqpCommunicator::DeviceAnswer list;
    // Answers with a body for "List" requests, and for sequences, which go by their first member's
    // element.
    list.body = QStringLiteral("<Items><Item>1</Item></Items>");
    m_communicator->setDeviceAnswer(QStringLiteral("List"), list);
    m_communicator->setDeviceAnswer(QStringLiteral("Request"), list);
    connectConnector();
    QSignalSpy signalAnswers(m_connector.get(), &Connector::responseReceived);

    const Request request(QStringLiteral("M"), QStringLiteral("<List/>"), RequestType::Get);
    // With the second argument true the send blocks until the answer arrives. It returns only
    // after the response is stored on the request handle.
    QCOMPARE(m_connector->sendRequest(request, true), SendState::Sent);
    // The id the connector assigned is visible on the caller's request, because the request is a
    // shared handle.
    QCOMPARE(request.id(), QStringLiteral("3"));
    const Response answer = request.response();
    QCOMPARE(answer.type(), ResponseType::Ack);
    QCOMPARE(answer.id(), QStringLiteral("3"));
    // The answer carries the machine's full path, although the request named only "M".
    QCOMPARE(answer.source(), c_machineM);
    QVERIFY2(answer.content().contains(QLatin1String("<Item>1</Item>")),
             qPrintable(answer.content()));

    RequestSequence sequence(QStringLiteral("M"));
    sequence.addRequest(Request(RequestType::Get, QStringLiteral("<List/>")));
    sequence.addRequest(Request(RequestType::Get, QStringLiteral("<List/>")));
    QCOMPARE(m_connector->sendRequestSequence(sequence, true), SendState::Sent);
    const ResponseSequence sequenceAnswer = sequence.response();
    QCOMPARE(sequenceAnswer.type(), ResponseType::Ack);
    // The sequence takes the next id, and its members are numbered id.index.
    QCOMPARE(sequenceAnswer.id(), QStringLiteral("4"));
    QCOMPARE(sequenceAnswer.responses().size(), 2);
    QCOMPARE(sequenceAnswer.responses().at(1).id(), QStringLiteral("4.2"));
    QCOMPARE(sequenceAnswer.responses().at(1).type(), ResponseType::Ack);

    // The answers were taken by the waits, not passed on.
    QTest::qWait(100);
    // Answers that a wait takes are not emitted again through responseReceived.
    QCOMPARE(signalAnswers.count(), 0);
}

void tst_ManagedRequest::synchronousRequestTimesOut()
{
    connectConnector();
    const Request request(QStringLiteral("M"), QStringLiteral("<Slow/>"), RequestType::Get);
    // Shortened through the private data so the test does not wait the default 30 seconds.
    setTimeout(request, 250);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(m_connector->sendRequest(request, true), SendState::Sent);
    // The lower bound of 200 leaves room for timer slack below the 250 ms time-out.
    QVERIFY(clock.elapsed() >= 200);
    const Response answer = request.response();
    QCOMPARE(answer.type(), ResponseType::Nack);
    QCOMPARE(answer.error(), QStringLiteral("<Timeout>250</Timeout>"));
    QCOMPARE(answer.id(), request.id());
    QCOMPARE(answer.source(), c_machineM);
    // The destination of the time-out Nack is the connector's own path.
    QCOMPARE(answer.destination(), m_connector->path());

    RequestSequence sequence(QStringLiteral("M"));
    // The sequence's time-out is shortened the same way.
    RecordAccess::d(sequence)->timeout = 250;
    sequence.addRequest(Request(RequestType::Get, QStringLiteral("<Slow/>")));
    QCOMPARE(m_connector->sendRequestSequence(sequence, true), SendState::Sent);
    QCOMPARE(sequence.response().error(), QStringLiteral("<Timeout>250</Timeout>"));
}

void tst_ManagedRequest::answeredTwice()
{
    StandInDqpCommunicator::DeviceAnswer first;
    first.body = QStringLiteral("<First/>");
    m_communicator->setDeviceAnswer(QStringLiteral("Ask"), first);
    connectConnector();
    // Created before the second answer so that the log entry it produces is captured.
    EventHubCapture capture;
    const Request request(QStringLiteral("M"), QStringLiteral("<Ask/>"), RequestType::Get);
    QCOMPARE(m_connector->sendRequest(request, true), SendState::Sent);
    QVERIFY(request.response().content().contains(QLatin1String("<First/>")));

    // The device answers the same request once more: nothing waits for it any longer.
    QSignalSpy signalAnswers(m_connector.get(), &Connector::responseReceived);
    // A second response with the id of the finished request, sent straight from the communicator.
    m_communicator->sendPacket(
        QStringLiteral("<Packet SRC=\"%1\" DEST=\"%2\"><Response ID=\"%3\"><Again/><Ack/>"
                       "</Response></Packet>")
            .arg(c_machineM, m_connector->path(), request.id())
            .toUtf8());
    // It is logged once as critical from readResponse, naming the source.
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("readResponse"),
                      QStringLiteral("unexpected response from \"%1\"").arg(c_machineM)),
        1);
    // A response nobody waits for is not passed on as a signal.
    QCOMPARE(signalAnswers.count(), 0);

    // The next blocking request still gets its own answer with its own id.
    const Request next(QStringLiteral("M"), QStringLiteral("<Ask/>"), RequestType::Get);
    QCOMPARE(m_connector->sendRequest(next, true), SendState::Sent);
    QCOMPARE(next.response().id(), next.id());
    QVERIFY(next.response().content().contains(QLatin1String("<First/>")));
}

void tst_ManagedRequest::lateAnswerDoesNotEndTheNextWait()
{
    // Uses the pool's last-in, first-out reuse, so the next blocking send most likely runs on the
    // object that timed out.
    connectConnector();
    const Request first(QStringLiteral("M"), QStringLiteral("<Slow/>"), RequestType::Get);
    // The first request times out after 200 ms because "Slow" is never answered.
    setTimeout(first, 200);
    QCOMPARE(m_connector->sendRequest(first, true), SendState::Sent);
    QCOMPARE(first.response().error(), QStringLiteral("<Timeout>200</Timeout>"));

    // The answer comes after the wait ended and stays queued for the idle object.
    m_communicator->sendPacket(QStringLiteral("<Packet SRC=\"%1\" DEST=\"%2\"><Response ID=\"%3\">"
                                              "<Late/><Ack/></Response></Packet>")
                                   .arg(c_machineM, m_connector->path(), first.id())
                                   .toUtf8());
    // Gives the late answer time to reach and queue up at the idle object.
    QTest::qWait(200);

    const Request next(QStringLiteral("M"), QStringLiteral("<Slow/>"), RequestType::Get);
    setTimeout(next, 300);
    // The late answer's id differs from the new request's, so it must not end this wait. Only the
    // time-out does.
    QCOMPARE(m_connector->sendRequest(next, true), SendState::Sent);
    QCOMPARE(next.response().type(), ResponseType::Nack);
    QCOMPARE(next.response().error(), QStringLiteral("<Timeout>300</Timeout>"));
}

QTEST_GUILESS_MAIN(tst_ManagedRequest)
#include "tst_managedrequest.moc"
