// Ending a connector's work against a communicator that floods it or stops reading: the
// received backlog is bounded by the transport's, handled a slice at a time from the event loop
// and dropped, with its count, when the connector is closed; deactivation ends the connection
// also while unsent bytes wait.

#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connector_p.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using namespace Kestrum::DQP;

namespace {

const QString c_machine = QStringLiteral("Plant.Machine.M1");

// A connector of the reader R1, identified with the communicator at the port; null when it
// did not get there.
std::unique_ptr<Connector> connectedReader(quint16 port)
{
    std::unique_ptr<Connector> connector(new Connector(QStringLiteral("1")));
    connector->setCommuicator(QStringLiteral("127.0.0.1"), port);
    connector->setIdentification(Device(QStringLiteral("Reader"), QStringLiteral("R1"),
                                        QStringLiteral("1.0"), PublishedEvents(),
                                        SubscribedEvents()));
    connector->activate();
    Connector* const reader = connector.get();
    if (!QTest::qWaitFor([reader] { return reader->isIdentified(); }, CorvaneTest::deadline()))
        connector.reset();
    return connector;
}

// Waits without running this thread's event loop, so nothing received is handled meanwhile.
bool waitForBacklog(const Connector& connector, int records)
{
    QDeadlineTimer deadline(CorvaneTest::deadline());
    while (connector.receivedBacklog() < records) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Far more than the system's buffers take, sent to a communicator that does not read: the rest
// waits in the connector's own buffer.
void fillUnsent(Connector& connector)
{
    const QString content =
        QStringLiteral("<Blob>%1</Blob>").arg(QString(1024 * 1024, QLatin1Char('x')));
    for (int i = 0; i < 40; ++i)
        QCOMPARE(connector.sendRequest(QString(), content, RequestType::Set), SendState::Sent);
}

} // namespace

class tst_ConnectorStop : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void receivedBacklogLeavesTheEventLoopItsTurns();
    void receivedBacklogHoldsTheCommunicatorBack();
    void closeDropsTheReceivedBacklogWithItsCount();
    void deactivateEndsTheConnectionWhileTheCommunicatorDoesNotRead();
    void closeDropsUnsentBytesWithTheirCount();
    void stopLeavesAPacketBeingRead_data();
    void stopLeavesAPacketBeingRead();

private:
    std::unique_ptr<StandInDqpCommunicator> m_communicator;
};

void tst_ConnectorStop::init()
{
    m_communicator.reset(new StandInDqpCommunicator);
    QVERIFY(m_communicator->listen());
}

void tst_ConnectorStop::cleanup()
{
    m_communicator.reset();
}

void tst_ConnectorStop::receivedBacklogLeavesTheEventLoopItsTurns()
{
    auto connector = connectedReader(m_communicator->port());
    QVERIFY(connector);
    const int announcements = 1000;
    int handled = 0;
    // A receiver that takes its time with every record, as the host's chain may.
    connect(connector.get(), &Connector::deviceConnected, this, [&handled] {
        ++handled;
        QThread::usleep(500);
    });
    m_communicator->announceDeviceRepeatedly(c_machine, QStringLiteral("1.0"), announcements);
    QVERIFY(waitForBacklog(*connector, announcements));

    // Posted after the whole backlog arrived, the timer still comes before its end.
    int handledAtTimer = -1;
    QTimer::singleShot(0, this, [&] { handledAtTimer = handled; });
    CORVANE_TRY_VERIFY(handledAtTimer >= 0);
    QVERIFY2(handledAtTimer < announcements, qPrintable(QString::number(handledAtTimer)));
    CORVANE_TRY_COMPARE(handled, announcements);
    QCOMPARE(connector->receivedBacklog(), 0);
}

// Records received and not yet handled count against the transport's backlog, so a communicator
// that floods a slow receiver is held back by TCP once they fill it, instead of the connector's
// queue taking everything it sends; nothing is lost on the way.
void tst_ConnectorStop::receivedBacklogHoldsTheCommunicatorBack()
{
    auto connector = connectedReader(m_communicator->port());
    QVERIFY(connector);
    MessageHandler* const transport = ConnectorPrivate::get(connector.get())->messageHandler;
    MessageHandlerPrivate* const d = MessageHandlerPrivate::get(transport);
    // Lowered, so that the flood fills it soon.
    const qint64 maxBacklog = 128 * 1024;
    QMetaObject::invokeMethod(
        transport, [d, maxBacklog] { d->maxBacklog = maxBacklog; }, Qt::BlockingQueuedConnection);
    // Each record waiting costs at least this allowance, so reading pauses before more wait.
    const int bound = int(maxBacklog / MessageHandlerPrivate::c_recordCost) + 1;

    const int announcements = 3000;
    int handled = 0;
    int largestBacklog = 0;
    Connector* const reader = connector.get();
    // A receiver slower than the communicator, as the host's chain may be.
    connect(reader, &Connector::deviceConnected, this, [&handled, &largestBacklog, reader] {
        ++handled;
        largestBacklog = qMax(largestBacklog, reader->receivedBacklog());
        QThread::usleep(1000);
    });
    m_communicator->announceDeviceRepeatedly(c_machine, QStringLiteral("1.0"), announcements);
    CORVANE_TRY_COMPARE_WITHIN(handled, announcements, 120000);
    QVERIFY2(largestBacklog <= bound, qPrintable(QStringLiteral("%1 records waited, at most %2 "
                                                                "expected")
                                                     .arg(largestBacklog)
                                                     .arg(bound)));
    QCOMPARE(connector->receivedBacklog(), 0);
}

void tst_ConnectorStop::closeDropsTheReceivedBacklogWithItsCount()
{
    // Made first: its construction runs this thread's event loop, which would hand records to
    // the receiver.
    EventHubCapture capture;
    auto connector = connectedReader(m_communicator->port());
    QVERIFY(connector);
    const int announcements = 1000;
    int handled = 0;
    connect(connector.get(), &Connector::deviceConnected, this, [&handled] {
        ++handled;
        QThread::usleep(500);
    });
    m_communicator->announceDeviceRepeatedly(c_machine, QStringLiteral("1.0"), announcements);
    QVERIFY(waitForBacklog(*connector, announcements));

    // Nothing ran this thread's event loop since the backlog began to arrive: the close meets it
    // whole, however busy the machine, and drops and counts every record.
    const int dropped = connector->close();
    QCOMPARE(handled, 0);
    QCOMPARE(dropped, announcements);
    QCOMPARE(connector->receivedBacklog(), 0);
    QVERIFY(!connector->isConnected());
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("WARNING"), QStringLiteral("close"),
                                      QStringLiteral("%1 received records were not handled and "
                                                     "are dropped")
                                          .arg(dropped)),
                        1);
    CORVANE_TRY_COMPARE(m_communicator->openConnections(), 0);

    // Nothing more is handled, and the connector does not come back.
    const int handledAtClose = handled;
    m_communicator->announceDevice(c_machine, QStringLiteral("1.0"));
    QVERIFY(!connector->activate());
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(QStringLiteral("CRITICAL"), QStringLiteral("activate"),
                           QStringLiteral("activation failed, connector closed")),
             1);
    QCOMPARE(handled, handledAtClose);
    QCOMPARE(connector->close(), 0);
}

void tst_ConnectorStop::deactivateEndsTheConnectionWhileTheCommunicatorDoesNotRead()
{
    auto connector = connectedReader(m_communicator->port());
    QVERIFY(connector);
    QSignalSpy connected(connector.get(), &Connector::connected);
    // The bound that deactivation keeps to.
    QVERIFY(connector->flushTimeout() > 0);
    QVERIFY(connector->flushTimeout() < 3000);

    m_communicator->setReading(false);
    fillUnsent(*connector);
    if (QTest::currentTestFailed())
        return;

    EventHubCapture capture;
    QSignalSpy disconnected(connector.get(), &Connector::disconnected);
    QElapsedTimer ending;
    ending.start();
    connector->deactivate();
    CORVANE_TRY_VERIFY(disconnected.count() > 0);
    // A figure for the record, not a bound.
    qInfo("connection ended %lld ms after deactivate()", ending.elapsed());
    QVERIFY(!connector->isConnected());
    CORVANE_TRY_COMPARE(
        capture.count(QStringLiteral("WARNING"), QStringLiteral("disconnectFromHost")), 1);
    m_communicator->setReading(true);
    CORVANE_TRY_COMPARE(m_communicator->openConnections(), 0);

    // As after any deactivation.
    QVERIFY(connector->setConfiguration(connector->configuration()));
    QVERIFY(connector->activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    QVERIFY(connector->isIdentified());
    QCOMPARE(m_communicator->connectionCount(), 2);
}

void tst_ConnectorStop::closeDropsUnsentBytesWithTheirCount()
{
    auto connector = connectedReader(m_communicator->port());
    QVERIFY(connector);
    m_communicator->setReading(false);
    fillUnsent(*connector);
    if (QTest::currentTestFailed())
        return;

    EventHubCapture capture;
    QCOMPARE(connector->close(), 0);
    QVERIFY(capture.sync());
    const QList<EventHubCapture::Record> records = capture.records();
    int dropped = 0;
    for (const EventHubCapture::Record& record : records) {
        if (record.kind == QLatin1String("WARNING") && record.source == QLatin1String("cleanup") &&
            record.message.endsWith(QLatin1String(" unsent bytes are dropped with the connection")))
            dropped = record.message.section(QLatin1Char(' '), 0, 0).toInt();
    }
    QVERIFY2(dropped > 0, qPrintable(QString::number(records.size())));
}

void tst_ConnectorStop::stopLeavesAPacketBeingRead_data()
{
    QTest::addColumn<bool>("closeFirst");
    QTest::newRow("destruction") << false;
    // As LwDqp's destruction does: the close waits for the transport, so it asks it first.
    QTest::newRow("close, then destruction") << true;
}

// Neither the connector's close nor its destruction waits until the transport has read a large
// packet to its end: the transport leaves it where it is and says so.
void tst_ConnectorStop::stopLeavesAPacketBeingRead()
{
    QFETCH(bool, closeFirst);
    auto connector = connectedReader(m_communicator->port());
    QVERIFY(connector);
    EventHubCapture capture;
    const QByteArray announcement =
        QStringLiteral("<EventRaised ID=\"1\"><Event TYPE=\"DEVICE_CONNECT\">%1</Event>"
                       "</EventRaised>")
            .arg(StandInDqpCommunicator::identification(c_machine, QStringLiteral("1.0")))
            .toUtf8();
    const QByteArray packet = "<Packet>" + announcement + "<Filler>" +
                              QByteArray("<a/>").repeated(3 * 1024 * 1024) + "</Filler></Packet>";
    // The transport waits at the announcement in front until it was asked to stop, so the stop
    // comes while the filler is read however busy the machine.
    QThread* const transportThread = ConnectorPrivate::get(connector.get())->transportThread;
    std::atomic<bool> announced{false};
    QObject::connect(
        ConnectorPrivate::get(connector.get())->messageHandler, &MessageHandler::deviceConnected,
        transportThread,
        [&] {
            announced = true;
            QDeadlineTimer deadline(CorvaneTest::deadline());
            while (!transportThread->isInterruptionRequested() && !deadline.hasExpired())
                QThread::msleep(1);
        },
        Qt::DirectConnection);
    m_communicator->sendPacket(packet);
    CORVANE_TRY_VERIFY(announced.load());
    if (closeFirst)
        connector->close();
    connector.reset();
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(QStringLiteral("WARNING"), QStringLiteral("processReceiveBuffer")), 1);
    const QString dropped = QStringLiteral("packet from 127.0.0.1:%1 of %2 bytes dropped at the "
                                           "stop; its records from character ")
                                .arg(m_communicator->port())
                                .arg(packet.size());
    bool found = false;
    for (const EventHubCapture::Record& record : capture.records())
        found = found || record.message.startsWith(dropped);
    QVERIFY(found);
}

QTEST_GUILESS_MAIN(tst_ConnectorStop)
#include "tst_connectorstop.moc"
