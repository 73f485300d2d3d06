// The connector's sending side against the stand-in communicator: the checks of every send in
// their order, message ids, addressing, answers reaching their receivers, refused fragments and
// the event sets changed while running.

#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace Kestrum::DQP;
using IdentificationReply = StandInDqpCommunicator::IdentificationReply;

namespace {

// The severity string matched in the capture counts for every refused send.
const QString c_critical = QStringLiteral("CRITICAL");
const QString c_machinePath = QStringLiteral("G.Machine.M1");

} // namespace

// Takes the answer of a request that names it as receiver.
class AnswerReceiver : public QObject
{
    Q_OBJECT
public:
    // Filled in the order answers arrive; the tests compare ids and content against what was sent.
    QList<Response> answers;
    QList<ResponseSequence> sequenceAnswers;
public slots:
    // Called by slot name, as given with the request or the sequence, and not through the
    // connector's signals.
    void onAnswer(Kestrum::DQP::Response response) { answers << response; }
    void onSequenceAnswer(Kestrum::DQP::ResponseSequence answer) { sequenceAnswers << answer; }
};

class tst_ConnectorSending : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void nothingIsSentBeforeTheConnection();
    void notIdentified();
    void eventChecks_data();
    void eventChecks();
    void eventWithoutSubscriberUntilOneSubscribes();
    void eventSourceIsTheOwnDevice();
    void messageIdsAreSharedAndResponsesTakeNone();
    void requestSequences();
    void answersReachTheirReceivers();
    void responses();
    void fragmentsThatAreNotWellFormedAreRefused_data();
    void fragmentsThatAreNotWellFormedAreRefused();
    void publishedEventsChangedWhileRunning();
    void subscribedEventsChangedWhileRunning();
    void eventSetsChangedWhileDisconnected();

private:
    // A connector of the reader R1 publishing "STATUS_CHANGED" and "STATE"/"x", requiring the
    // machine "M", identified with the stand-in (ids 1 and 2 taken by identification and
    // registration).
    void connectReader();
    // Blocks until the connector reports the announced machine, so later sends to "M" find its
    // path.
    void announceMachine();
    // Returns only after the connector has counted the new subscriber, so the next raiseEvent sees
    // it.
    void subscribe(const QString& type, const QString& subtype = QString());

    std::unique_ptr<StandInDqpCommunicator> m_communicator;
    std::unique_ptr<Connector> m_connector;
};

void tst_ConnectorSending::init()
{
    m_communicator.reset(new StandInDqpCommunicator);
    QVERIFY(m_communicator->listen());
    // The connector's own id is "1". The id numbers asserted in the tests come from the
    // connection's message counter and do not depend on it.
    m_connector.reset(new Connector(QStringLiteral("1")));
    QVERIFY(m_connector->setCommuicator(QStringLiteral("127.0.0.1"), m_communicator->port()));
    // The published set holds STATUS_CHANGED with no subtype and STATE with subtype "x". ALARM is
    // only subscribed, and eventChecks relies on that difference.
    QVERIFY(m_connector->setIdentification(
        Device(QStringLiteral("Reader"), QStringLiteral("R1"), QStringLiteral("1.0"),
               PublishedEvents{PublishedEvent("STATUS_CHANGED"),
                               PublishedEvent(QStringLiteral("STATE"), QStringLiteral("x"))},
               SubscribedEvents{SubscribedEvent("ALARM")})));
    // The device id "M" is the name every send in these tests uses; the announced path
    // G.Machine.M1 is bound to it.
    QVERIFY(m_connector->addRequiredDevice(
        Device(QStringLiteral("M"), QStringLiteral("Machine"), QStringLiteral("M1"), QString())));
}

void tst_ConnectorSending::cleanup()
{
    m_connector.reset();
    m_communicator.reset();
}

void tst_ConnectorSending::connectReader()
{
    QSignalSpy connected(m_connector.get(), &Connector::connected);
    // Activation sends the identification (id 1) and then the registration (id 2), so the first id
    // left for a test is 3.
    QVERIFY(m_connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    // The registration (id 2) has gone out.
    CORVANE_TRY_COMPARE(
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("PublishedEvents"))
            .size(),
        1);
}

void tst_ConnectorSending::announceMachine()
{
    // wait returns false once the deadline passes, which fails the test when no announcement
    // arrives.
    QSignalSpy connected(m_connector.get(), &Connector::deviceConnected);
    m_communicator->announceDevice(c_machinePath, QStringLiteral("1"));
    QVERIFY(connected.wait(CorvaneTest::deadline()));
}

void tst_ConnectorSending::subscribe(const QString& type, const QString& subtype)
{
    // The own device as the communicator holds it. Its subscriber counts are read through the
    // private record.
    const Device own = m_connector->communicator().device();
    // Published events are keyed as type#subtype. STATUS_CHANGED with no subtype gives
    // "STATUS_CHANGED#", and STATE with "x" gives "STATE#x".
    const QString key = QStringLiteral("%1#%2").arg(type, subtype);
    const int before =
        RecordAccess::d(RecordAccess::d(own)->publishedEvents.value(key))->subscriberCount;
    // The count is compared with the value read before, so the helper works however many
    // subscribers already exist.
    m_communicator->reportSubscription(QStringLiteral("Add"), type, subtype);
    CORVANE_TRY_COMPARE(
        RecordAccess::d(RecordAccess::d(own)->publishedEvents.value(key))->subscriberCount,
        before + 1);
}

void tst_ConnectorSending::nothingIsSentBeforeTheConnection()
{
    EventHubCapture capture;
    // Built before activate, so every send below meets a connector that is not connected.
    const Event event(QStringLiteral("<S/>"), QStringLiteral("STATUS_CHANGED"), QString());
    QCOMPARE(m_connector->raiseEvent(event), SendState::SendFailed);
    QCOMPARE(m_connector->sendRequest(Request(RequestType::Get, QStringLiteral("<A/>"))),
             SendState::SendFailed);
    RequestSequence sequence;
    QCOMPARE(m_connector->sendRequestSequence(sequence, true), SendState::SendFailed);
    QCOMPARE(m_connector->sendResponse(QStringLiteral("M"), QStringLiteral("1"), QString()),
             SendState::SendFailed);
    QCOMPARE(m_connector->sendResponseSequence(
                 ResponseSequence(QStringLiteral("M"), QStringLiteral("1"))),
             SendState::SendFailed);
    // Each pair is a source method and its message. Every refusal is logged once under the method
    // that refused it.
    const QList<QPair<QString, QString>> expected = {
        {QStringLiteral("raiseEvent"),
         QStringLiteral("failed to raise event, device not connected")},
        {QStringLiteral("sendRequest"),
         QStringLiteral("failed to send request, device not connected")},
        {QStringLiteral("sendRequestSequence"),
         QStringLiteral("failed to send request sequence, device not connected")},
        {QStringLiteral("sendResponse"),
         QStringLiteral("failed to send response, device not connected")},
        {QStringLiteral("sendResponseSequence"),
         QStringLiteral("failed to send response sequence, device not connected")}};
    for (const auto& record : expected)
        CORVANE_TRY_COMPARE(capture.count(c_critical, record.first, record.second), 1);
    // Nothing took an id.
    QVERIFY(event.id().isEmpty());
    // The sequence, like the event, got no id, which shows the not-connected check runs before any
    // id is taken.
    QVERIFY(sequence.id().isEmpty());
}

void tst_ConnectorSending::notIdentified()
{
    m_communicator->setIdentificationReply(IdentificationReply::Silence);
    QVERIFY(m_connector->activate());
    CORVANE_TRY_COMPARE(
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("Identification")).size(),
        1);
    // The connector counts as connected even though identification never completed.
    CORVANE_TRY_VERIFY(m_connector->isConnected());

    EventHubCapture capture;
    const Event event(QStringLiteral("<S/>"), QStringLiteral("STATUS_CHANGED"), QString());
    QCOMPARE(m_connector->raiseEvent(event), SendState::SendFailed);
    QVERIFY(event.id().isEmpty());
    QString requestID;
    // Refused as not identified, but id 2 was still taken after the identification's 1, as the
    // next check shows.
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<A/>"), RequestType::Get,
                                      &requestID),
             SendState::SendFailed);
    // The identification took "1"; the refused request still used up "2".
    QCOMPARE(requestID, QStringLiteral("2"));
    // Responses to a device are refused in the same way while unidentified.
    QCOMPARE(m_connector->sendResponse(QStringLiteral("M"), QStringLiteral("9"), QString()),
             SendState::SendFailed);
    // To the communicator itself no identification is needed.
    QCOMPARE(m_connector->sendRequest(Request(RequestType::Get, QStringLiteral("<Status/>"))),
             SendState::Sent);
    // Each of the three refusals is logged once under its method with a "device not identified"
    // message.
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("raiseEvent"),
                      QStringLiteral("failed to raise event, device not identified")),
        1);
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("sendRequest"),
                      QStringLiteral("failed to send request, device not identified")),
        1);
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("sendResponse"),
                      QStringLiteral("failed to send response, device not identified")),
        1);
    CORVANE_TRY_COMPARE(
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("Status")).size(), 1);
}

void tst_ConnectorSending::eventChecks_data()
{
    // Each row gives an event type and subtype together with the critical message raiseEvent must
    // log for them.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subtype");
    QTest::addColumn<QString>("message");

    // An empty type is refused before any lookup in the published set.
    QTest::newRow("no type") << QString() << QString()
                             << QStringLiteral("failed to raise event, no event type");
    // ALARM exists only as a subscription, so raiseEvent checks the published set and not the
    // subscribed one.
    QTest::newRow("not published") << QStringLiteral("ALARM") << QString()
                                   << QStringLiteral("failed to raise event, event \"ALARM\" not "
                                                     "published");
    // Published only with a subtype: the message names the type alone, untrimmed.
    QTest::newRow("published only with a subtype")
        << QStringLiteral(" STATE ") << QString()
        << QStringLiteral("failed to raise event, event \" STATE \" not published");
}

// Every row is refused after a full connection, and the event keeps an empty id, so these checks
// run before an id is assigned.
void tst_ConnectorSending::eventChecks()
{
    QFETCH(QString, type);
    QFETCH(QString, subtype);
    QFETCH(QString, message);
    connectReader();
    EventHubCapture capture;
    const Event event(QStringLiteral("<S/>"), type, subtype);
    QCOMPARE(m_connector->raiseEvent(event), SendState::SendFailed);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("raiseEvent"), message), 1);
    QVERIFY(event.id().isEmpty());
}

void tst_ConnectorSending::eventWithoutSubscriberUntilOneSubscribes()
{
    connectReader();
    EventHubCapture capture;
    // The spaces around " STATE" and "x " do not stop the match with the published STATE/x. With
    // no subscriber yet, the event is neither sent nor logged, and it takes no id.
    const Event event(QStringLiteral("<S/>"), QStringLiteral(" STATE"), QStringLiteral("x "));
    QCOMPARE(m_connector->raiseEvent(event), SendState::NoSubscriber);
    QVERIFY(event.id().isEmpty());
    // Waiting for sync makes the zero count mean raiseEvent logged nothing at all.
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(QString(), QStringLiteral("raiseEvent")), 0);

    // Once a subscriber exists, the same event is queued and takes id 3, after identification (1)
    // and registration (2).
    subscribe(QStringLiteral("STATE"), QStringLiteral("x"));
    QCOMPARE(m_connector->raiseEvent(event), SendState::Queued);
    QCOMPARE(event.id(), QStringLiteral("3"));
    // The overload taking type, subtype and record, with the final true, reports Sent instead of
    // Queued, and it takes the next id, 4.
    QCOMPARE(m_connector->raiseEvent(QStringLiteral("STATE"), QStringLiteral("x"),
                                     QStringLiteral("<T/>"), true),
             SendState::Sent);
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("EventRaised")).size(), 2);
    const auto second = m_communicator->packets(QStringLiteral("EventRaised")).at(1);
    QCOMPARE(second.id, QStringLiteral("4"));
    QCOMPARE(second.eventSubtype, QStringLiteral("x"));
    QVERIFY(second.record.contains(QLatin1String("<T/>")));
}

void tst_ConnectorSending::eventSourceIsTheOwnDevice()
{
    connectReader();
    subscribe(QStringLiteral("STATUS_CHANGED"));
    // A group without a device name is no source: all three are replaced.
    Event event(QStringLiteral("<S/>"), QStringLiteral("STATUS_CHANGED"), QString());
    // Only the group is set, through the private record, and no device type or name is given.
    RecordAccess::d(event)->group = QStringLiteral("Elsewhere");
    QCOMPARE(m_connector->raiseEvent(event, true), SendState::Sent);
    // The event's source becomes the connector's own path, and the record carries the own device's
    // group, type and name.
    QCOMPARE(event.source(), m_connector->path());
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("EventRaised")).size(), 1);
    const QString record = m_communicator->packets(QStringLiteral("EventRaised")).first().record;
    QVERIFY2(record.contains(QLatin1String("GROUP=\"Plant\"")), qPrintable(record));
    QVERIFY(record.contains(QLatin1String("DEVICE_TYPE=\"Reader\"")));
    QVERIFY(record.contains(QLatin1String("DEVICE_NAME=\"R1\"")));
}

void tst_ConnectorSending::messageIdsAreSharedAndResponsesTakeNone()
{
    // Events, requests and request sequences draw from one counter, while a response keeps the id
    // it answers: the event takes 3, the request 4, the response stays "77" and the sequence takes
    // 5.
    connectReader();
    announceMachine();
    subscribe(QStringLiteral("STATUS_CHANGED"));
    const auto identification =
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("Identification"));
    QCOMPARE(identification.first().id, QStringLiteral("1"));

    const Event event(QStringLiteral("<S/>"), QStringLiteral("STATUS_CHANGED"), QString());
    QCOMPARE(m_connector->raiseEvent(event), SendState::Queued);
    QString requestID;
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<A/>"), RequestType::Get,
                                      &requestID),
             SendState::Sent);
    // Addressed to "M" with id "77", taken from the caller, and queued without using the counter.
    QCOMPARE(m_connector->sendResponse(QStringLiteral("M"), QStringLiteral("77"),
                                       QStringLiteral("<Done/>")),
             SendState::Queued);
    RequestSequence sequence(QStringLiteral("M"));
    sequence.addRequest(Request(RequestType::Get, QStringLiteral("<B/>")));
    QCOMPARE(m_connector->sendRequestSequence(sequence), SendState::Sent);
    QCOMPARE(event.id(), QStringLiteral("3"));
    QCOMPARE(requestID, QStringLiteral("4"));
    QCOMPARE(sequence.id(), QStringLiteral("5"));
    // The counter reads 5, the last id handed out, so the response took none.
    QCOMPARE(m_connector->communicator().messageID(), qint64(5));
}

void tst_ConnectorSending::requestSequences()
{
    connectReader();
    announceMachine();
    // Three members and no ids yet, so the send numbers the sequence and every member.
    RequestSequence numbered(QStringLiteral("M"));
    for (int i = 0; i < 3; ++i)
        numbered.addRequest(Request(RequestType::Get, QStringLiteral("<Item%1/>").arg(i)));
    QCOMPARE(m_connector->sendRequestSequence(numbered), SendState::Sent);
    // The sequence takes id 3, and its members become "3.1", "3.2" and "3.3". Each member gets the
    // own path as source, and the device id "M" resolves to the machine path as destination.
    QCOMPARE(numbered.id(), QStringLiteral("3"));
    QCOMPARE(numbered.destination(), c_machinePath);
    const QList<Request> members = numbered.requestList();
    QCOMPARE(members.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(members.at(i).id(), QStringLiteral("3.%1").arg(i + 1));
        QCOMPARE(members.at(i).source(), m_connector->path());
        QCOMPARE(members.at(i).destination(), c_machinePath);
        QCOMPARE(members.at(i).deviceID(), QStringLiteral("M"));
    }

    // A sequence with an id keeps its members' ids.
    RequestSequence kept(QStringLiteral("M"));
    // The id is set directly on the private record. A sequence that already has an id is sent
    // unchanged, and its members keep their own ids.
    RecordAccess::d(kept)->id = QStringLiteral("s");
    Request member(RequestType::Get, QStringLiteral("<Own/>"));
    RecordAccess::d(member)->id = QStringLiteral("own");
    kept.addRequest(member);
    QCOMPARE(m_connector->sendRequestSequence(kept), SendState::Sent);
    QCOMPARE(kept.requestList().first().id(), QStringLiteral("own"));
    // Still 3, so the pre-numbered sequence took no id from the counter.
    QCOMPARE(m_connector->communicator().messageID(), qint64(3));

    // Answers come back through the signal, with the device id.
    QSignalSpy answers(m_connector.get(), &Connector::responseSequenceReceived);
    // The spy is attached after both sends and still sees two answers, because they are delivered
    // while the try-compare runs the event loop. The first answers sequence 3 with an Ack and one
    // response per member.
    CORVANE_TRY_COMPARE(answers.count(), 2);
    QCOMPARE(answers.first().at(0).toString(), QStringLiteral("M"));
    const ResponseSequence first = answers.first().at(1).value<ResponseSequence>();
    QCOMPARE(first.id(), QStringLiteral("3"));
    QCOMPARE(first.type(), ResponseType::Ack);
    QCOMPARE(first.responses().size(), 3);

    EventHubCapture capture;
    // The device id "nobody" is unknown, so the send fails. The sequence has still taken id 4,
    // which shows numbering happens before the device lookup.
    RequestSequence unknown(QStringLiteral("nobody"));
    QCOMPARE(m_connector->sendRequestSequence(unknown), SendState::SendFailed);
    QCOMPARE(unknown.id(), QStringLiteral("4"));
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendRequestSequence"),
                                      QStringLiteral("failed to send request, unknown deviceID "
                                                     "\"nobody\"")),
                        1);
}

void tst_ConnectorSending::answersReachTheirReceivers()
{
    connectReader();
    announceMachine();
    StandInDqpCommunicator::DeviceAnswer list;
    list.body = QStringLiteral("<Items/>");
    m_communicator->setDeviceAnswer(QString(), list);

    AnswerReceiver receiver;
    QSignalSpy signalAnswers(m_connector.get(), &Connector::responseReceived);
    QString requestID;
    // With a receiver object and a slot name, the answer goes to that slot. The ids run 3 for this
    // request, 4 for the sequence and 5 for the plain request.
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<List/>"), &receiver,
                                      QStringLiteral("onAnswer"), RequestType::Get, &requestID),
             SendState::Sent);
    RequestSequence sequence(QStringLiteral("M"), &receiver, QStringLiteral("onSequenceAnswer"));
    sequence.addRequest(Request(RequestType::Get, QStringLiteral("<B/>")));
    QCOMPARE(m_connector->sendRequestSequence(sequence), SendState::Sent);
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<Other/>")),
             SendState::Sent);

    // The receiver gets exactly one answer: the one matching requestID, coming from the machine
    // and carrying the configured body.
    CORVANE_TRY_COMPARE(receiver.answers.size(), 1);
    QCOMPARE(receiver.answers.first().id(), requestID);
    QCOMPARE(receiver.answers.first().source(), c_machinePath);
    QVERIFY(receiver.answers.first().content().contains(QLatin1String("<Items/>")));
    // The sequence answer reaches onSequenceAnswer under the id the sequence was given when sent.
    CORVANE_TRY_COMPARE(receiver.sequenceAnswers.size(), 1);
    QCOMPARE(receiver.sequenceAnswers.first().id(), sequence.id());
    // Only the request without receiver comes through the signal.
    CORVANE_TRY_COMPARE(signalAnswers.count(), 1);
    // The signal's answer has id 5, the request sent without a receiver.
    QCOMPARE(signalAnswers.first().at(1).value<Response>().id(), QStringLiteral("5"));
}

void tst_ConnectorSending::responses()
{
    connectReader();
    announceMachine();
    EventHubCapture capture;

    // Neither destination nor device id: nowhere to go.
    Response nowhere;
    // The response has an id but neither a destination nor a device id, so the lookup fails on the
    // empty device id "".
    nowhere.ack(QString());
    RecordAccess::d(nowhere)->id = QStringLiteral("5");
    QCOMPARE(m_connector->sendResponse(nowhere), SendState::SendFailed);
    // The device is known here, but the empty response id is refused.
    QCOMPARE(m_connector->sendResponse(QStringLiteral("M"), QString(), QString()),
             SendState::SendFailed);
    // This constructor leaves the type unset, so the response is refused for having no type.
    Response untyped(QStringLiteral("M"), QStringLiteral("5"), QString());
    QCOMPARE(m_connector->sendResponse(untyped), SendState::SendFailed);
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("sendResponse"),
                      QStringLiteral("failed to send response, unknown deviceID \"\"")),
        1);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendResponse"),
                                      QStringLiteral("failed to send response, no response id")),
                        1);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendResponse"),
                                      QStringLiteral("failed to send response, no response type")),
                        1);

    // Type None answers negatively, the text as its error.
    QCOMPARE(m_connector->sendResponse(QStringLiteral("M"), QStringLiteral("41"),
                                       QStringLiteral("<Busy/>"), ResponseType::None, true),
             SendState::Sent);
    // The sequence is addressed to "M" with id "42". Sending it fills the destination from the
    // device id.
    ResponseSequence sequence(QStringLiteral("M"), QStringLiteral("42"));
    sequence.ack();
    QCOMPARE(m_connector->sendResponseSequence(sequence), SendState::Queued);
    QCOMPARE(sequence.destination(), c_machinePath);
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Response")).size(), 2);
    const auto single = m_communicator->packets(QStringLiteral("Response")).at(0);
    QCOMPARE(single.id, QStringLiteral("41"));
    QCOMPARE(single.src, m_connector->path());
    QCOMPARE(single.dest, c_machinePath);
    // The text of a None-type response goes out wrapped in Nack.
    QVERIFY(single.record.contains(QLatin1String("<Nack><Busy/></Nack>")));
    QCOMPARE(m_communicator->packets(QStringLiteral("Response")).at(1).id, QStringLiteral("42"));
    // The counter still reads 2, as it did after registration, so none of the responses took an
    // id.
    QCOMPARE(m_connector->communicator().messageID(), qint64(2));
}

void tst_ConnectorSending::fragmentsThatAreNotWellFormedAreRefused_data()
{
    // kind picks the send path, source is the method expected to refuse, and message is its
    // critical text. An empty message means the fragment must be accepted.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");

    // None of these fragments parses as XML content: a bare ampersand, an element left open, a raw
    // "<", mismatched tags, a close before an open, and misnested elements.
    QTest::newRow("event, bare ampersand")
        << QStringLiteral("event") << QStringLiteral("fish & chips") << QStringLiteral("raiseEvent")
        << QStringLiteral("failed to raise event, invalid content \"fish & chips\"");
    QTest::newRow("event, element left open")
        << QStringLiteral("event") << QStringLiteral("<State>3") << QStringLiteral("raiseEvent")
        << QStringLiteral("failed to raise event, invalid content \"<State>3\"");
    QTest::newRow("response content")
        << QStringLiteral("ack") << QStringLiteral("a < b") << QStringLiteral("sendResponse")
        << QStringLiteral("failed to send response, invalid content \"a < b\"");
    QTest::newRow("response error")
        << QStringLiteral("nack") << QStringLiteral("<E>x</F>") << QStringLiteral("sendResponse")
        << QStringLiteral("failed to send response, invalid error \"<E>x</F>\"");
    QTest::newRow("sequence error")
        << QStringLiteral("sequence nack") << QStringLiteral("</Root><X>")
        << QStringLiteral("sendResponseSequence")
        << QStringLiteral("failed to send response sequence, invalid error \"</Root><X>\"");
    QTest::newRow("sequence member content")
        << QStringLiteral("sequence member") << QStringLiteral("<A><B></A>")
        << QStringLiteral("sendResponseSequence")
        << QStringLiteral("failed to send response sequence, invalid content \"<A><B></A>\"");
    // Well-formed content goes out as it is, markup included.
    QTest::newRow("well-formed event")
        << QStringLiteral("event") << QStringLiteral("<S a=\"1\">x &amp; y</S>tail") << QString()
        << QString();
    QTest::newRow("well-formed answer")
        << QStringLiteral("ack") << QStringLiteral("<Items><I/></Items>") << QString() << QString();
}

void tst_ConnectorSending::fragmentsThatAreNotWellFormedAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, fragment);
    QFETCH(QString, source);
    QFETCH(QString, message);
    connectReader();
    announceMachine();
    subscribe(QStringLiteral("STATUS_CHANGED"));
    EventHubCapture capture;

    // Starts as SendFailed, so a path that never sends cannot pass as accepted. Every path other
    // than events is checked against Response packets.
    SendState state = SendState::SendFailed;
    QString element = QStringLiteral("Response");
    if (kind == QLatin1String("event")) {
        element = QStringLiteral("EventRaised");
        // With the final true, an accepted event reports Sent, which the accepted rows compare
        // against.
        state = m_connector->raiseEvent(QStringLiteral("STATUS_CHANGED"), fragment, true);
    } else if (kind == QLatin1String("ack") || kind == QLatin1String("nack")) {
        state = m_connector->sendResponse(
            QStringLiteral("M"), QStringLiteral("7"), fragment,
            kind == QLatin1String("ack") ? ResponseType::Ack : ResponseType::Nack, true);
    } else {
        // Builds a request sequence as if it had come from the machine. It has ids "7" and "7.1"
        // and the machine path as source, so its answer is addressed back to the machine.
        RequestSequence asked(QStringLiteral("M"));
        Request member(RequestType::Get, QStringLiteral("<A/>"));
        RecordAccess::d(member)->id = QStringLiteral("7.1");
        asked.addRequest(member);
        RecordAccess::d(asked)->id = QStringLiteral("7");
        RecordAccess::d(asked)->source = c_machinePath;
        // The answer has one response per member of the asked sequence.
        ResponseSequence answer = asked.response();
        if (kind == QLatin1String("sequence nack")) {
            // For a negative sequence answer, the fragment is the sequence's error text.
            answer.nack(fragment);
        } else {
            // The member's answer is acked with the fragment and put back under "7.1". respond
            // succeeds only for an id that belongs to a member.
            Response memberAnswer = answer.responses().first();
            memberAnswer.ack(fragment);
            QVERIFY(answer.respond(QStringLiteral("7.1"), memberAnswer));
            answer.ack();
        }
        state = m_connector->sendResponseSequence(answer, true);
    }

    if (message.isEmpty()) {
        // An accepted fragment is sent verbatim, markup and entities included, inside the packet's
        // record.
        QCOMPARE(state, SendState::Sent);
        CORVANE_TRY_COMPARE(m_communicator->packets(element).size(), 1);
        QVERIFY2(m_communicator->packets(element).first().record.contains(fragment),
                 qPrintable(m_communicator->packets(element).first().record));
        return;
    }
    QCOMPARE(state, SendState::SendFailed);
    CORVANE_TRY_COMPARE(capture.count(c_critical, source, message), 1);
    QTest::qWait(100);
    QCOMPARE(m_communicator->packets(element).size(), 0);
    // The event took no id.
    QCOMPARE(m_connector->communicator().messageID(), qint64(2));
}

void tst_ConnectorSending::publishedEventsChangedWhileRunning()
{
    connectReader();
    // Drops the identification and registration packets, so the counts below cover only the
    // changes.
    m_communicator->clearPackets();
    const int published = m_connector->communicator().device().publishedEvents().size();
    // The added event goes out as an Add request with its type trimmed to "NEW". The own device's
    // published set grows by one.
    m_connector->appendPublishedEvents(
        PublishedEvents{PublishedEvent(QStringLiteral(" NEW "), QStringLiteral("s"))});
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 1);
    auto sent = m_communicator->packets(QStringLiteral("Request")).last();
    QCOMPARE(sent.action, QStringLiteral("Add"));
    QVERIFY2(sent.record.contains(QLatin1String("<PublishedEvents><Event TYPE=\"NEW\" "
                                                "SUBTYPE=\"s\"/></PublishedEvents>")),
             qPrintable(sent.record));
    QCOMPARE(m_connector->communicator().device().publishedEvents().size(), published + 1);

    // Only STATUS_CHANGED is published, so the Remove request lists it alone, and the set returns
    // to its earlier size.
    m_connector->removePublishedEvents(
        PublishedEvents{PublishedEvent("STATUS_CHANGED"), PublishedEvent("NEVER")});
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 2);
    sent = m_communicator->packets(QStringLiteral("Request")).last();
    QCOMPARE(sent.action, QStringLiteral("Remove"));
    QVERIFY2(sent.record.contains(QLatin1String("<PublishedEvents><Event TYPE=\"STATUS_CHANGED\"/>"
                                                "</PublishedEvents>")),
             qPrintable(sent.record));
    QCOMPARE(m_connector->communicator().device().publishedEvents().size(), published);

    // Nothing published among them: an empty block all the same.
    m_connector->removePublishedEvents(PublishedEvents{PublishedEvent("NEVER")});
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 3);
    sent = m_communicator->packets(QStringLiteral("Request")).last();
    // The packet is raw bytes, so it is checked with contains on the byte array.
    QVERIFY2(sent.packet.contains("<PublishedEvents></PublishedEvents>"), sent.packet.constData());
    // The empty destination marks these requests as addressed to the communicator itself.
    QVERIFY(sent.dest.isEmpty());
}

void tst_ConnectorSending::subscribedEventsChangedWhileRunning()
{
    connectReader();
    m_communicator->clearPackets();
    const int before = m_connector->communicator().device().subscribedEvents().size();
    // A subscription limited to device type "Saw", with no device name.
    const SubscribedEvent fromSaws(QStringLiteral("CUT"), QStringLiteral("done"),
                                   QStringLiteral("Saw"), QString());
    // Only the given event is sent, yet the own list grows by two: the event itself and a copy of
    // CUT/done without a device type.
    m_connector->appendSubscribedEvents(SubscribedEvents{fromSaws});
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 1);
    const auto sent = m_communicator->packets(QStringLiteral("Request")).last();
    QCOMPARE(sent.action, QStringLiteral("Add"));
    QVERIFY2(sent.record.contains(QLatin1String("<SubscribedEvents><Event TYPE=\"CUT\" "
                                                "SUBTYPE=\"done\" DEVICE_TYPE=\"Saw\"/>"
                                                "</SubscribedEvents>")),
             qPrintable(sent.record));
    SubscribedEvents own = m_connector->communicator().device().subscribedEvents();
    QCOMPARE(own.size(), before + 2);
    QVERIFY(own.at(before) == fromSaws);
    QVERIFY(own.at(before + 1) ==
            SubscribedEvent(QStringLiteral("CUT"), QStringLiteral("done"), QString(), QString()));

    // Removing the Saw subscription leaves the copy without a device type in place, so the list
    // keeps one more entry than before.
    m_connector->removeSubscribedEvents(SubscribedEvents{fromSaws});
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 2);
    QCOMPARE(m_communicator->packets(QStringLiteral("Request")).last().action,
             QStringLiteral("Remove"));
    own = m_connector->communicator().device().subscribedEvents();
    QCOMPARE(own.size(), before + 1);
    QCOMPARE(own.at(before).deviceType(), QString());
    QCOMPARE(own.at(before).type(), QStringLiteral("CUT"));
}

void tst_ConnectorSending::eventSetsChangedWhileDisconnected()
{
    // Not activated yet, so the Add request fails as not connected, but the local event set still
    // changes.
    EventHubCapture capture;
    m_connector->appendSubscribedEvents(SubscribedEvents{SubscribedEvent("LATE")});
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("sendRequest"),
                      QStringLiteral("failed to send request, device not connected")),
        1);
    // The registration after the connection carries the change.
    connectReader();
    // The registration sent after connecting already lists LATE, so the change made while
    // disconnected is not lost.
    const auto registration =
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("PublishedEvents"));
    QVERIFY2(registration.first().record.contains(QLatin1String("<Event TYPE=\"LATE\"/>")),
             qPrintable(registration.first().record));
}

// The moc include is needed because both Q_OBJECT classes are declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_ConnectorSending)
#include "tst_connectorsending.moc"
