// Many sessions with a communicator that restarts after each: a session leaves nothing of its
// own behind in the connector's transport. The requests a session sends wait for their answers
// only while they are pending; the record of their order went with them too, or the process grew
// with every session.

#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connector_p.h"
#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace Kestrum::DQP;
using Reply = StandInDqpCommunicator::Reply;

namespace {

const QString c_machine = QStringLiteral("Plant.Lathe.M1");
const int c_sessions = 30;

// What the transport keeps of the requests it sent, read on its own thread.
struct Pending
{
    size_t order = 0;
    int serials = 0;
    int requests = 0;
    int sequences = 0;
};

Pending pendingOf(Connector* connector)
{
    MessageHandler* const handler = ConnectorPrivate::get(connector)->messageHandler;
    Pending pending;
    QMetaObject::invokeMethod(
        handler,
        [handler, &pending] {
            const MessageHandlerPrivate* d = MessageHandlerPrivate::get(handler);
            pending.order = d->pendingOrder.size();
            pending.serials = d->pendingSerials.size();
            for (const auto& requests : d->pendingRequests)
                pending.requests += requests.size();
            for (const auto& sequences : d->pendingSequences)
                pending.sequences += sequences.size();
        },
        Qt::BlockingQueuedConnection);
    return pending;
}

} // namespace

class tst_ConnectorSessions : public QObject
{
    Q_OBJECT

private slots:
    void sessionsLeaveOnlyWhatStillWaits_data();
    void sessionsLeaveOnlyWhatStillWaits();
};

void tst_ConnectorSessions::sessionsLeaveOnlyWhatStillWaits_data()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<bool>("departs");
    QTest::addColumn<int>("stillPending");
    // Identification and registration are answered in every row; the machine's two requests and
    // its sequence as the row says.
    QTest::newRow("answered") << true << false << 0;
    QTest::newRow("device departs unanswered") << false << true << 1;
    // Ids start again with each session, so each session's requests take the places of the last.
    QTest::newRow("unanswered, the communicator restarts") << false << false << 3;
}

void tst_ConnectorSessions::sessionsLeaveOnlyWhatStillWaits()
{
    QFETCH(bool, answered);
    QFETCH(bool, departs);
    QFETCH(int, stillPending);

    auto communicator = std::make_unique<StandInDqpCommunicator>();
    QVERIFY(communicator->listen());
    const quint16 port = communicator->port();
    StandInDqpCommunicator::DeviceAnswer answer;
    answer.reply = answered ? Reply::Ack : Reply::Silence;

    Connector connector(QStringLiteral("sessions"));
    ConnectorPrivate::get(&connector)->reconnectDelayMs = 0;
    connector.setCommuicator(QStringLiteral("127.0.0.1"), port);
    connector.setIdentification(Device(QStringLiteral("Reader"), QStringLiteral("R1"),
                                       QStringLiteral("1.0"), PublishedEvents(),
                                       SubscribedEvents{SubscribedEvent("ALARM")}));
    QSignalSpy connected(&connector, &Connector::connected);
    QSignalSpy deviceConnected(&connector, &Connector::deviceConnected);
    QSignalSpy answers(&connector, &Connector::responseReceived);
    QSignalSpy sequenceAnswers(&connector, &Connector::responseSequenceReceived);
    QVERIFY(connector.activate());

    for (int session = 1; session <= c_sessions; ++session) {
        CORVANE_TRY_COMPARE(connected.count(), session);
        communicator->setDeviceAnswer(QString(), answer);
        communicator->announceDevice(c_machine, QStringLiteral("1"));
        CORVANE_TRY_COMPARE(deviceConnected.count(), session);
        const QString deviceID = deviceConnected.last().at(0).toString();
        QCOMPARE(connector.sendRequest(deviceID, QStringLiteral("<NotificationList/>")),
                 SendState::Sent);
        QCOMPARE(connector.sendRequest(deviceID, QStringLiteral("<ConditionDefinitionList/>")),
                 SendState::Sent);
        RequestSequence sequence(deviceID);
        sequence.addRequest(Request(deviceID, QStringLiteral("<WwState/>"), RequestType::Get));
        QCOMPARE(connector.sendRequestSequence(sequence), SendState::Sent);
        // All three requests have reached the communicator: its answers, or its silence, are
        // what the transport saw of them.
        CORVANE_TRY_COMPARE(communicator->packets(QStringLiteral("Request")).size(), 5);
        if (answered) {
            CORVANE_TRY_COMPARE(answers.count(), 2 * session);
            CORVANE_TRY_COMPARE(sequenceAnswers.count(), session);
        }
        if (departs) {
            QSignalSpy departed(&connector, &Connector::deviceDisconnected);
            communicator->departDevice(c_machine);
            CORVANE_TRY_COMPARE(departed.count(), 1);
        }
        communicator.reset();
        communicator = std::make_unique<StandInDqpCommunicator>();
        QVERIFY(communicator->listen(port));
    }
    CORVANE_TRY_COMPARE(connected.count(), c_sessions + 1);

    // The last connect registers the connector again, and the answer to that may still be on
    // its way on a busy machine: what stays is what waits once that is in.
    const auto waitsAsExpected = [&connector, stillPending] {
        const Pending now = pendingOf(&connector);
        return now.requests + now.sequences == stillPending && now.serials == stillPending &&
               now.order == size_t(stillPending);
    };
    CORVANE_TRY_VERIFY(waitsAsExpected());
    const Pending pending = pendingOf(&connector);
    QCOMPARE(pending.requests + pending.sequences, stillPending);
    QCOMPARE(pending.serials, stillPending);
    QCOMPARE(pending.order, size_t(stillPending));
    connector.deactivate();
}

QTEST_GUILESS_MAIN(tst_ConnectorSessions)
#include "tst_connectorsessions.moc"
