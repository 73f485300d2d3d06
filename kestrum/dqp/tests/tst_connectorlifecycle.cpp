// The connector's life cycle against the stand-in communicator: connecting, identification,
// event registration, refusals, reconnection and deactivation, shutdown events.

#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"
#include "tests/support/threadendprobe.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using namespace Kestrum::DQP;
using Reply = StandInDqpCommunicator::Reply;
using IdentificationReply = StandInDqpCommunicator::IdentificationReply;

namespace {

// These are the two record kinds that EventHubCapture counts are filtered on in these tests.
const QString c_critical = QStringLiteral("CRITICAL");
const QString c_information = QStringLiteral("INFORMATION");

// An address of its own on the loopback where nothing listens, so a connection is refused for
// sure: a port just freed on 127.0.0.1 may be taken by another test's server meanwhile.
const QString c_refusingHost = QStringLiteral("127.0.23.1");
// Nothing listens on this address, so the connection attempt is refused.
constexpr quint16 c_refusingPort = 9;

// A connector of the reader R1 for the stand-in, publishing one event and subscribing to one.
std::unique_ptr<Connector> readerFor(quint16 port, const QString& id = QStringLiteral("1"),
                                     const QString& host = QStringLiteral("127.0.0.1"))
{
    // The unique_ptr makes each test own its connector; resetting it runs the destructor at a
    // point the test chooses.
    std::unique_ptr<Connector> connector(new Connector(id));
    connector->setCommuicator(host, port);
    connector->setIdentification(Device(QStringLiteral("Reader"), QStringLiteral("R1"),
                                        QStringLiteral("1.0"),
                                        PublishedEvents{PublishedEvent("STATUS_CHANGED")},
                                        SubscribedEvents{SubscribedEvent("ALARM")}));
    return connector;
}

} // namespace

class tst_ConnectorLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void identificationAndRegistration();
    void messageIdsStartOverWithEachConnection();
    void identificationRefused_data();
    void identificationRefused();
    void identificationWithoutGroupLeavesTheConnectorUnidentified();
    void refusedRegistrationKeepsTheConnectorIdentified();
    void secondGroupInTheAnswerChangesNothing();
    void nothingToRegisterSendsNoRegistration();
    void reconnectsAboutASecondAfterAClose();
    void reconnectsAfterTheCommunicatorRestarts();
    void refusedConnectionIsTriedAgainWithoutLimit();
    void deactivateWithdrawsAScheduledAttempt_data();
    void deactivateWithdrawsAScheduledAttempt();
    void deactivateClosesAnAttemptUnderWay();
    void refusalAfterDeactivationSchedulesNothing();
    void hostNotFoundStopsTheAttempts();
    void outOfDescriptorsIsTriedAgain();
    void activation();
    void editsAreRefusedWhileConnected_data();
    void editsAreRefusedWhileConnected();
    void destroyingAConnectedConnectorEmitsNoDisconnected();
    void destructionWaitsForTheTransportThreadToEnd();
    void shutdownEvent_data();
    void shutdownEvent();
    void processWideInstance();

private:
    // The communicator is held by pointer so tests can destroy it and make a new one on the same
    // port.
    std::unique_ptr<StandInDqpCommunicator> m_communicator;
};

void tst_ConnectorLifecycle::init()
{
    m_communicator.reset(new StandInDqpCommunicator);
    // Listening without a port picks a free one, which the tests read back through port().
    QVERIFY(m_communicator->listen());
}

void tst_ConnectorLifecycle::cleanup()
{
    m_communicator.reset();
}

// After activation the connector sends an identification request, then a registration request.
// Neither carries Src or Dest, and their message ids are 1 and 2.
void tst_ConnectorLifecycle::identificationAndRegistration()
{
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    // The connected signal alone does not show that the registration arrived, so the count of two
    // requests is awaited too.
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 2);

    const auto identification =
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("Identification"));
    QCOMPARE(identification.size(), 1);
    QVERIFY(!identification.first().hasSrc);
    QVERIFY(!identification.first().hasDest);
    QCOMPARE(identification.first().record,
             QStringLiteral("<Request ID=\"1\" ACTION=\"Set\"><Identification>"
                            "<DeviceType>Reader</DeviceType><DeviceName>R1</DeviceName>"
                            "<Version>1.0</Version></Identification></Request>"));

    // The second packet of any kind is the registration, because the identification came first.
    const auto registration = m_communicator->packets().at(1);
    QCOMPARE(registration.element, QStringLiteral("Request"));
    QVERIFY(!registration.hasSrc);
    QVERIFY(!registration.hasDest);
    QCOMPARE(registration.record,
             QStringLiteral("<Request ID=\"2\" ACTION=\"Add\"><PublishedEvents>"
                            "<Event TYPE=\"STATUS_CHANGED\"/></PublishedEvents><SubscribedEvents>"
                            "<Event TYPE=\"ALARM\"/><Event TYPE=\"DEVICE_CONNECT\"/>"
                            "<Event TYPE=\"DEVICE_DISCONNECT\"/><Event TYPE=\"SHUTDOWN\"/>"
                            "</SubscribedEvents></Request>"));

    QVERIFY(connector->isConnected());
    QVERIFY(connector->isIdentified());
    QCOMPARE(connector->group(), QStringLiteral("Plant"));
    // The path joins group, device type and device name with dots: Plant, Reader and R1 give
    // "Plant.Reader.R1".
    QCOMPARE(connector->path(), QStringLiteral("Plant.Reader.R1"));
    QCOMPARE(connector->communicator().device().id(), QStringLiteral("Plant.Reader.R1"));
    QCOMPARE(m_communicator->clientPath(), connector->path());
}

// Identification and registration use ids 1 and 2, so the first request of a session gets 3. After
// a reconnection the numbering starts over and the ping is again 3.
void tst_ConnectorLifecycle::messageIdsStartOverWithEachConnection()
{
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);

    QString requestID;
    QCOMPARE(
        connector->sendRequest(QString(), QStringLiteral("<Ping/>"), RequestType::Get, &requestID),
        SendState::Sent);
    QCOMPARE(requestID, QStringLiteral("3"));
    CORVANE_TRY_COMPARE(
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("Ping")).size(), 1);

    // Packets are cleared before the close, so the identification found afterwards belongs to the
    // new connection only.
    m_communicator->clearPackets();
    m_communicator->closeConnections();
    CORVANE_TRY_COMPARE(connected.count(), 2);
    const auto identification =
        m_communicator->packets(QStringLiteral("Request"), QStringLiteral("Identification"));
    QCOMPARE(identification.size(), 1);
    QCOMPARE(identification.first().id, QStringLiteral("1"));
    QCOMPARE(
        connector->sendRequest(QString(), QStringLiteral("<Ping/>"), RequestType::Get, &requestID),
        SendState::Sent);
    QCOMPARE(requestID, QStringLiteral("3"));
}

void tst_ConnectorLifecycle::identificationRefused_data()
{
    QTest::addColumn<int>("reply");
    QTest::addColumn<QString>("logged");

    QTest::newRow("negative answer")
        << int(IdentificationReply::Nack) << QStringLiteral("<Error>refused</Error>");
    QTest::newRow("empty group") << int(IdentificationReply::EmptyGroup)
                                 << QStringLiteral("no communicator group received");
}

void tst_ConnectorLifecycle::identificationRefused()
{
    QFETCH(int, reply);
    QFETCH(QString, logged);

    m_communicator->setIdentificationReply(IdentificationReply(reply));
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    EventHubCapture capture;
    QVERIFY(connector->activate());

    CORVANE_TRY_VERIFY(disconnected.count() >= 1);
    CORVANE_TRY_COMPARE(m_communicator->openConnections(), 0);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("onIndentification"),
                                      QStringLiteral("disconnect")),
                        1);
    const QList<EventHubCapture::Record> records = capture.records();
    bool failureLogged = false;
    for (const EventHubCapture::Record& record : records)
        failureLogged |= record.source == QLatin1String("onIndentification") &&
                         record.message.contains(logged.contains('<') ? "refused" : logged);
    QVERIFY(failureLogged);

    // A refusal is final until the connector is activated again.
    QTest::qWait(1500);
    QCOMPARE(m_communicator->connectionCount(), 1);
    QCOMPARE(connected.count(), 0);
    QVERIFY(!connector->isConnected());
    QVERIFY(!connector->isIdentified());
}

void tst_ConnectorLifecycle::identificationWithoutGroupLeavesTheConnectorUnidentified()
{
    // With an answer that carries no group, the connection stays up, but connected is never
    // emitted and no registration follows.
    m_communicator->setIdentificationReply(IdentificationReply::NoGroup);
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 1);
    // The short wait gives a late signal or request time to show up before the counts are checked.
    QTest::qWait(200);
    QVERIFY(connector->isConnected());
    QVERIFY(!connector->isIdentified());
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    // Connected but not identified: a second activation starts no second attempt.
    QVERIFY(connector->activate());
    QTest::qWait(200);
    QCOMPARE(m_communicator->connectionCount(), 1);
}

void tst_ConnectorLifecycle::secondGroupInTheAnswerChangesNothing()
{
    // The answer carries two groups. The first, Plant, is kept, and the second causes no second
    // connected signal and no second registration.
    m_communicator->setIdentificationReply(IdentificationReply::TwoGroups);
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 2);
    QTest::qWait(200);
    QCOMPARE(connected.count(), 1);
    QCOMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 2);
    QVERIFY(connector->isIdentified());
    QCOMPARE(connector->group(), QStringLiteral("Plant"));
}

void tst_ConnectorLifecycle::refusedRegistrationKeepsTheConnectorIdentified()
{
    // The registration is refused: the failure is logged under onPublishedSubscribedEvents, but
    // identification and connection remain.
    m_communicator->setRegistrationReply(Reply::Nack);
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    EventHubCapture capture;
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("onPublishedSubscribedEvents")),
                        1);
    QCOMPARE(connected.count(), 1);
    QVERIFY(connector->isIdentified());
    QVERIFY(connector->isConnected());
}

void tst_ConnectorLifecycle::nothingToRegisterSendsNoRegistration()
{
    auto connector = readerFor(m_communicator->port());
    // The configuration is replaced by one whose identification lists no published or subscribed
    // events.
    QVERIFY(connector->setConfiguration(
        QStringLiteral("<DQP><Identification><DeviceType>T</DeviceType><DeviceName>N</DeviceName>"
                       "<Version>1</Version></Identification></DQP>")));
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    QTest::qWait(200);
    QCOMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 1);
}

void tst_ConnectorLifecycle::reconnectsAboutASecondAfterAClose()
{
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);

    // The clock starts before the close, not when this test gets to see it, which a busy
    // machine may delay past the attempt: the bound below is a lower one only.
    QElapsedTimer sinceClose;
    sinceClose.start();
    m_communicator->closeConnections();
    CORVANE_TRY_VERIFY(disconnected.count() >= 1);
    CORVANE_TRY_COMPARE(m_communicator->connectionCount(), 2);
    QVERIFY2(sinceClose.elapsed() >= 800, qPrintable(QString::number(sinceClose.elapsed())));
    CORVANE_TRY_COMPARE(connected.count(), 2);
    QVERIFY(connector->isIdentified());
}

void tst_ConnectorLifecycle::reconnectsAfterTheCommunicatorRestarts()
{
    const quint16 port = m_communicator->port();
    auto connector = readerFor(port);
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);

    m_communicator.reset();
    CORVANE_TRY_VERIFY(!connector->isConnected());
    QTest::qWait(1500);
    m_communicator.reset(new StandInDqpCommunicator);
    QVERIFY(m_communicator->listen(port));
    CORVANE_TRY_COMPARE(connected.count(), 2);
    QCOMPARE(m_communicator->packets(QStringLiteral("Request")).first().id, QStringLiteral("1"));
}

void tst_ConnectorLifecycle::refusedConnectionIsTriedAgainWithoutLimit()
{
    auto connector = readerFor(c_refusingPort, QStringLiteral("1"), c_refusingHost);
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    EventHubCapture capture;
    QVERIFY(connector->activate());
    // A busy machine may let more attempts pass before this test looks.
    CORVANE_TRY_VERIFY(capture.count(c_information, QStringLiteral("onConnectToHost")) >= 3);
    QVERIFY(capture.count(c_information, QStringLiteral("onConnectionError"),
                          QStringLiteral("try to reconnect within 1s...")) >= 2);
    QVERIFY(disconnected.count() >= 2);
    // Deactivating stops the retries before the connector is destroyed at the end of the test.
    connector->deactivate();
}

void tst_ConnectorLifecycle::deactivateWithdrawsAScheduledAttempt_data()
{
    // The two rows are the two ways a retry gets scheduled: a refused connection, or a close by
    // the communicator.
    QTest::addColumn<bool>("refused");
    QTest::newRow("after a refused connection") << true;
    QTest::newRow("after the communicator closed") << false;
}

void tst_ConnectorLifecycle::deactivateWithdrawsAScheduledAttempt()
{
    QFETCH(bool, refused);

    auto connector = refused ? readerFor(c_refusingPort, QStringLiteral("1"), c_refusingHost)
                             : readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    EventHubCapture capture;
    QVERIFY(connector->activate());
    if (!refused) {
        CORVANE_TRY_COMPARE(connected.count(), 1);
        m_communicator->closeConnections();
    }
    CORVANE_TRY_VERIFY(capture.count(c_information, QStringLiteral("onConnectionError"),
                                     QStringLiteral("try to reconnect within 1s...")) >= 1);
    connector->deactivate();
    // On a loaded machine the record may come late, after the next attempt started: what counts
    // is that none follows the deactivation.
    // How many attempts came before depends on how fast this test got to look.
    QVERIFY(capture.sync());
    const int attempts = capture.count(c_information, QStringLiteral("onConnectToHost"));
    QVERIFY(attempts >= 1);

    // The wait is longer than the retry delay, so an attempt left scheduled would have added an
    // onConnectToHost record.
    QTest::qWait(2000);
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(c_information, QStringLiteral("onConnectToHost")), attempts);
    CORVANE_TRY_COMPARE(m_communicator->connectionCount(), refused ? 0 : attempts);
    QVERIFY(!connector->isConnected());

    // Activated again, it connects as before.
    if (!refused) {
        // A deactivation with a retry withdrawn does not block a later activation.
        QVERIFY(connector->activate());
        CORVANE_TRY_COMPARE(connected.count(), 2);
    }
}

// The attempt is refused only after the user stopped the connector: that refusal must not
// schedule the next attempt.
void tst_ConnectorLifecycle::refusalAfterDeactivationSchedulesNothing()
{
    // Deactivation follows activation at once, so the refusal arrives only afterwards.
    auto connector = readerFor(c_refusingPort, QStringLiteral("1"), c_refusingHost);
    EventHubCapture capture;
    QVERIFY(connector->activate());
    connector->deactivate();
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("onConnectionError")), 1);
    QTest::qWait(1500);
    QVERIFY(capture.sync());
    // Only the first attempt was made: its refusal was logged as critical but scheduled no retry.
    QCOMPARE(capture.count(c_information, QStringLiteral("onConnectToHost")), 1);
    QCOMPARE(capture.count(c_information, QStringLiteral("onConnectionError"),
                           QStringLiteral("try to reconnect within 1s...")),
             0);
}

void tst_ConnectorLifecycle::deactivateClosesAnAttemptUnderWay()
{
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    // The attempt is queued to the transport and connects after the user stopped the connector.
    QVERIFY(connector->activate());
    connector->deactivate();
    CORVANE_TRY_COMPARE(m_communicator->connectionCount(), 1);
    CORVANE_TRY_COMPARE(m_communicator->openConnections(), 0);
    QTest::qWait(1500);
    QCOMPARE(connected.count(), 0);
    QVERIFY(!connector->isConnected());
    QVERIFY(m_communicator->packets().isEmpty());
    QCOMPARE(m_communicator->connectionCount(), 1);

    // The attempt that was dropped leaves nothing in the way of a new activation.
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
}

void tst_ConnectorLifecycle::hostNotFoundStopsTheAttempts()
{
    auto connector = readerFor(m_communicator->port());
    // Names under .invalid never resolve, so the lookup fails for sure.
    QVERIFY(connector->setCommuicator(QStringLiteral("no-such-host.invalid"), 8100));
    EventHubCapture capture;
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(capture.count(c_information, QStringLiteral("onConnectionError"),
                                      QStringLiteral("deactivate client")),
                        1);
    QTest::qWait(1500);
    QVERIFY(capture.sync());
    // After the lookup failure the client is deactivated: there was exactly one attempt and no
    // retry was scheduled.
    QCOMPARE(capture.count(c_information, QStringLiteral("onConnectToHost")), 1);
    QCOMPARE(capture.count(c_information, QStringLiteral("onConnectionError"),
                           QStringLiteral("try to reconnect within 1s...")),
             0);
}

namespace {
// Takes every descriptor the process may still open, under a limit lowered for the while, so
// that no socket can be made; gives them back, and the limit, with its end.
class DescriptorsTaken
{
public:
    // The soft limit is lowered to at most 4096 so the dup loop ends quickly. The loop then
    // duplicates descriptor 0 until dup fails, at which point no descriptor is left.
    DescriptorsTaken()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = qMin<rlim_t>(m_saved.rlim_cur, 4096);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = dup(0); fd >= 0; fd = dup(0))
            m_taken.push_back(fd);
    }
    ~DescriptorsTaken() { giveBack(); }
    // Closing every taken descriptor and restoring the saved limit. Because m_taken is cleared,
    // the destructor's second call closes nothing again.
    void giveBack()
    {
        for (const int fd : m_taken)
            close(fd);
        m_taken.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    // The limits from before the lowering, restored by giveBack.
    rlimit m_saved;
    std::vector<int> m_taken;
};
} // namespace

// A process out of descriptors cannot make the connection's socket: the failure is told, and the
// connector tries again until descriptors are free, as after a refused connection.
void tst_ConnectorLifecycle::outOfDescriptorsIsTriedAgain()
{
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    EventHubCapture capture;
    // Descriptors are taken after the connector exists, so the attempt started by activation is
    // the part that fails.
    DescriptorsTaken taken;
    QVERIFY(connector->activate());
    CORVANE_TRY_VERIFY(capture.count(c_critical, QStringLiteral("onConnectionError")) >= 1);
    CORVANE_TRY_VERIFY(capture.count(c_information, QStringLiteral("onConnectionError"),
                                     QStringLiteral("try to reconnect within 1s...")) >= 1);
    // Once descriptors are free again, the next retry connects and identifies as usual.
    taken.giveBack();
    CORVANE_TRY_COMPARE(connected.count(), 1);
    CORVANE_TRY_VERIFY(connector->isIdentified());
}

void tst_ConnectorLifecycle::activation()
{
    auto connector = readerFor(m_communicator->port());
    EventHubCapture capture;
    // Activation with this argument is refused, and no connection is attempted.
    QVERIFY(!connector->activate(QStringLiteral("<Nothing/>")));
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(c_information, QStringLiteral("onConnectToHost")), 0);

    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Request")).size(), 2);
    // Identified: nothing more is sent.
    QVERIFY(connector->activate());
    QTest::qWait(200);
    // The second activation sent nothing and opened no second connection.
    QCOMPARE(m_communicator->packets().size(), 2);
    QCOMPARE(m_communicator->connectionCount(), 1);

    // Deactivated, it closes and stays closed.
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    connector->deactivate();
    CORVANE_TRY_VERIFY(disconnected.count() >= 1);
    CORVANE_TRY_COMPARE(m_communicator->openConnections(), 0);
    // The wait outlasts the retry delay, and the connection count stays at one: the deactivation
    // scheduled nothing.
    QTest::qWait(1500);
    QCOMPARE(m_communicator->connectionCount(), 1);
}

void tst_ConnectorLifecycle::editsAreRefusedWhileConnected_data()
{
    // Each row names an edit that is called while the connector is connected.
    QTest::addColumn<QString>("edit");
    QTest::newRow("setConfiguration") << QStringLiteral("setConfiguration");
    QTest::newRow("setCommunicator") << QStringLiteral("setCommunicator");
    QTest::newRow("setId") << QStringLiteral("setId");
    QTest::newRow("setIdentification") << QStringLiteral("setIdentification");
    QTest::newRow("addRequiredDevice") << QStringLiteral("addRequiredDevice");
}

void tst_ConnectorLifecycle::editsAreRefusedWhileConnected()
{
    QFETCH(QString, edit);

    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    const QString before = connector->configuration();

    EventHubCapture capture;
    bool result = true;
    // Each edit is dispatched by name. setConfiguration gets the current text back, so only the
    // connected state can refuse it.
    if (edit == QLatin1String("setConfiguration"))
        result = connector->setConfiguration(before);
    else if (edit == QLatin1String("setCommunicator"))
        result = connector->setCommuicator(QStringLiteral("elsewhere"), 1);
    else if (edit == QLatin1String("setId"))
        result = connector->setId(QStringLiteral("2"));
    else if (edit == QLatin1String("setIdentification"))
        result = connector->setIdentification(Device(QStringLiteral("T"), QStringLiteral("N"),
                                                     QStringLiteral("1"), PublishedEvents(),
                                                     SubscribedEvents()));
    else
        result = connector->addRequiredDevice(QStringLiteral("M"));
    QVERIFY(!result);
    // The record's source is the edit's name, and its message gives the reason.
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, edit, QStringLiteral("permission denied, active connection")), 1);
    // The refused edit changed neither document nor id, and the connection stays identified.
    QCOMPARE(connector->configuration(), before);
    QCOMPARE(connector->id(), QStringLiteral("1"));
    QVERIFY(connector->isIdentified());
}

void tst_ConnectorLifecycle::destroyingAConnectedConnectorEmitsNoDisconnected()
{
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    int disconnectedCount = 0;
    // The disconnected signal is counted through a lambda in place of a spy.
    connect(connector.get(), &Connector::disconnected, this, [&] { ++disconnectedCount; });
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    connector.reset();
    CORVANE_TRY_COMPARE(m_communicator->openConnections(), 0);
    // Queued signals are delivered before the count is checked, so a late disconnected signal
    // would still be seen.
    QCoreApplication::processEvents();
    QCOMPARE(disconnectedCount, 0);
}

// Destroyed, the connector returns only once its transport thread has truly ended: the program
// may end right after, and a thread still ending then keeps Qt's data of it for good.
void tst_ConnectorLifecycle::destructionWaitsForTheTransportThreadToEnd()
{
    // The probe is set up for the connector's transport thread by its name. taken and ended count
    // that thread's start and its end.
    ThreadEndProbe probe("Kestrum::DQP::MessageHandler");
    auto connector = readerFor(m_communicator->port());
    QSignalSpy connected(connector.get(), &Connector::connected);
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    QCOMPARE(probe.taken(), 1);
    connector.reset();
    // The check comes right after reset without waiting, so the thread must have ended within the
    // destructor.
    QCOMPARE(probe.ended(), 1);
}

void tst_ConnectorLifecycle::shutdownEvent_data()
{
    QTest::addColumn<QString>("onShutdown");
    // The three counts are the expected outcomes, and exactly one of them is 1 in each row.
    QTest::addColumn<int>("shutdowns");
    QTest::addColumn<int>("restarts");
    QTest::addColumn<int>("ignored");

    // An empty row keeps the configuration from readerFor, with no OnShutdown element.
    QTest::newRow("built-in SHUTDOWN") << QString() << 1 << 0 << 0;
    QTest::newRow("restart in any case")
        << QStringLiteral("<OnShutdown>restart</OnShutdown>") << 0 << 1 << 0;
    QTest::newRow("QUIT with blanks")
        << QStringLiteral("<OnShutdown> QUIT </OnShutdown>") << 0 << 0 << 1;
    QTest::newRow("another communicator")
        << QStringLiteral("<OnShutdown COMMUNICATOR_ID=\"9\">EXIT</OnShutdown>") << 0 << 0 << 1;
}

void tst_ConnectorLifecycle::shutdownEvent()
{
    QFETCH(QString, onShutdown);
    QFETCH(int, shutdowns);
    QFETCH(int, restarts);
    QFETCH(int, ignored);

    auto connector = readerFor(m_communicator->port());
    if (!onShutdown.isEmpty()) {
        QVERIFY(connector->setConfiguration(
            QStringLiteral("<DQP><CommunicatorList><Communicator ID=\"1\" ADDR=\"127.0.0.1\" "
                           "PORT=\"%1\"/></CommunicatorList>%2</DQP>")
                .arg(m_communicator->port())
                .arg(onShutdown)));
    }
    QSignalSpy connected(connector.get(), &Connector::connected);
    QSignalSpy shutdown(connector.get(), &Connector::shutdown);
    QSignalSpy restart(connector.get(), &Connector::restart);
    EventHubCapture capture;
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);

    m_communicator->sendShutdown();
    // The wait ends on whichever outcome comes first; the comparisons below then check it was the
    // expected one.
    CORVANE_TRY_COMPARE(shutdown.count() + restart.count() +
                            capture.count(c_information, QStringLiteral("onShutdown"),
                                          QStringLiteral("shutdown ignored")),
                        1);
    QCOMPARE(shutdown.count(), shutdowns);
    QCOMPARE(restart.count(), restarts);
    QCOMPARE(capture.count(c_information, QStringLiteral("onShutdown"),
                           QStringLiteral("shutdown ignored")),
             ignored);
    // The connection itself stays.
    QVERIFY(connector->isIdentified());
}

void tst_ConnectorLifecycle::processWideInstance()
{
    // instance makes the process-wide connector on the first call. Later calls with an id rename
    // it and return the same one, and a call without an id leaves the id as it was.
    Connector* first = Connector::instance(QStringLiteral("A"));
    QCOMPARE(first->id(), QStringLiteral("A"));
    QCOMPARE(Connector::instance(QStringLiteral("B")), first);
    QCOMPARE(first->id(), QStringLiteral("B"));
    QCOMPARE(Connector::instance(), first);
    QCOMPARE(first->id(), QStringLiteral("B"));
    Connector::cleanupInstance();
    // After cleanupInstance the next call makes a new connector with the given id.
    Connector* second = Connector::instance(QStringLiteral("C"));
    QCOMPARE(second->id(), QStringLiteral("C"));
    delete second;
    // Deleting the instance clears it, so the next call makes a new one.
    Connector* third = Connector::instance(QStringLiteral("D"));
    QCOMPARE(third->id(), QStringLiteral("D"));
    Connector::cleanupInstance();
}

QTEST_GUILESS_MAIN(tst_ConnectorLifecycle)
#include "tst_connectorlifecycle.moc"
