// The connector's device tables against the stand-in communicator: announcements and
// departures, received events, requests and answers passed on with the sender's device id,
// answers sent back, subscriber counts.

#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connector_p.h"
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

namespace {

const QString c_critical = QStringLiteral("CRITICAL");

} // namespace

// Every test starts from a fresh communicator and a connector already identified with it, so
// device tables never carry over between tests; the tests announce, depart and raise events
// through m_communicator and read the results from the connector's signals and lookups.
class tst_ConnectorDispatch : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test: the communicator must be listening before connectReader reads its
    // port, and a failed QVERIFY returns from init so the test fails before connecting.
    void init();
    // The connector is destroyed first, while the communicator it is connected to still exists.
    void cleanup();

    void requiredDeviceMatchedIgnoringCase();
    void announcedDeviceKeepsItsIdAcrossGroups();
    void announcementVersions_data();
    void announcementVersions();
    void announcementWithoutSenderIsRefused();
    void departures();
    void connectionLossForgetsAnnouncedDevices();
    void eventsCarryTheSendersId();
    void requestsAreAnsweredAfterTheirUsers();
    void requestSequencesAreAnsweredAfterTheirUsers();
    void requestsToDevices();
    void subscriberCounts();
    void announcedDevicesAreBounded();

private:
    // A connector with the required device "M" (Machine M1, versions 2.x) that has identified
    // itself with the stand-in.
    void connectReader();
    QString announce(const QString& path, const QString& version);

    // Replaced in each init; the connector reaches it only through the loopback address and port
    // handed over in connectReader.
    std::unique_ptr<StandInDqpCommunicator> m_communicator;
    std::unique_ptr<Connector> m_connector;
};

void tst_ConnectorDispatch::init()
{
    m_communicator.reset(new StandInDqpCommunicator);
    QVERIFY(m_communicator->listen());
    connectReader();
}

void tst_ConnectorDispatch::cleanup()
{
    m_connector.reset();
    m_communicator.reset();
}

void tst_ConnectorDispatch::connectReader()
{
    m_connector.reset(new Connector(QStringLiteral("1")));
    // Loopback address plus the port the communicator is listening on.
    QVERIFY(m_connector->setCommuicator(QStringLiteral("127.0.0.1"), m_communicator->port()));
    // Own identity: Reader, R1, version 1.0, publishing STATUS_CHANGED and STATE with subtype "x";
    // subscriberCounts later reads the counts kept on exactly these two published events.
    QVERIFY(m_connector->setIdentification(
        Device(QStringLiteral("Reader"), QStringLiteral("R1"), QStringLiteral("1.0"),
               PublishedEvents{PublishedEvent("STATUS_CHANGED"),
                               PublishedEvent(QStringLiteral("STATE"), QStringLiteral("x"))},
               SubscribedEvents())));
    // Required device with id "M": the tests below show an announcement whose type and name match
    // Machine and M1, ignoring case, is filed under "M", with version 2.1 accepted and 3.0
    // refused.
    QVERIFY(m_connector->addRequiredDevice(Device(QStringLiteral("M"), QStringLiteral("Machine"),
                                                  QStringLiteral("M1"), QStringLiteral("2.0"))));
    // The spy exists before activate, so a connected signal emitted during activation is still
    // counted.
    QSignalSpy connected(m_connector.get(), &Connector::connected);
    QVERIFY(m_connector->activate());
    // Each test begins only after connected has fired exactly once.
    CORVANE_TRY_COMPARE(connected.count(), 1);
}

// The id the connector gave the device, after waiting for its announcement.
QString tst_ConnectorDispatch::announce(const QString& path, const QString& version)
{
    // The spy is set up before the announcement goes out, so a quick deviceConnected cannot be
    // missed.
    QSignalSpy connected(m_connector.get(), &Connector::deviceConnected);
    m_communicator->announceDevice(path, version);
    if (!connected.wait(CorvaneTest::deadline()))
        return QStringLiteral("<none>");
    // The first argument of the first deviceConnected is the id the connector assigned.
    return connected.first().first().toString();
}

void tst_ConnectorDispatch::requiredDeviceMatchedIgnoringCase()
{
    // Hall.MACHINE.m1 differs from Machine/M1 only in case, yet the device gets the required id
    // "M" rather than its path.
    QCOMPARE(announce(QStringLiteral("Hall.MACHINE.m1"), QStringLiteral("2.1")),
             QStringLiteral("M"));
    // The padded id " M " still finds the device, so lookup ignores surrounding spaces.
    const Device device = m_connector->device(QStringLiteral(" M "));
    QCOMPARE(device.state(), ConnectionState::Identified);
    // The path is kept exactly as announced, without case changes.
    QCOMPARE(device.path(), QStringLiteral("Hall.MACHINE.m1"));
    QCOMPARE(device.version(), QStringLiteral("2.1"));
    // A single entry: the announcement fills in the required device instead of adding a second one
    // beside it.
    QCOMPARE(m_connector->allDevices().size(), 1);
}

void tst_ConnectorDispatch::announcedDeviceKeepsItsIdAcrossGroups()
{
    // A device that is not required gets its path as its id.
    QCOMPARE(announce(QStringLiteral("G.Lathe.L1"), QStringLiteral("1")),
             QStringLiteral("G.Lathe.L1"));
    // Same type and name in another group and in other case count as the same device, so the first
    // id G.Lathe.L1 is kept; the size of 2 is the required "M" plus this one lathe.
    QCOMPARE(announce(QStringLiteral("H.lathe.l1"), QStringLiteral("2")),
             QStringLiteral("G.Lathe.L1"));
    QCOMPARE(m_connector->allDevices().size(), 2);
    const Device device = m_connector->device(QStringLiteral("G.Lathe.L1"));
    QCOMPARE(device.id(), QStringLiteral("G.Lathe.L1"));
    // Group and version follow the latest announcement while the id stays fixed.
    QCOMPARE(device.group(), QStringLiteral("H"));
    QCOMPARE(device.version(), QStringLiteral("2"));
}

void tst_ConnectorDispatch::announcementVersions_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("id");       // empty: no deviceConnected
    QTest::addColumn<QString>("critical"); // message under "onDeviceConnected", or empty
    QTest::addColumn<QString>("warning");  // message under "readIdentification", or empty

    // A required device with no version is refused: a critical is logged and no deviceConnected
    // follows.
    QTest::newRow("required, no version")
        << QStringLiteral("G.Machine.M1") << QString() << QString()
        << QStringLiteral("device connect failed, error in identification of \"G.Machine.M1\"")
        << QString();
    // An unaccepted version still connects the device as "M", but a critical lists the accepted
    // versions.
    QTest::newRow("required, version not accepted")
        << QStringLiteral("G.Machine.M1") << QStringLiteral("3.0") << QStringLiteral("M")
        << QStringLiteral("\"M\": invalid version \"3.0\", valid version(s): 2.0") << QString();
    // A device that is not required and has no version only draws a warning and connects under its
    // path.
    QTest::newRow("other device, no version")
        << QStringLiteral("G.Saw.S1") << QString() << QStringLiteral("G.Saw.S1") << QString()
        << QStringLiteral("no version for device \"G.Saw.S1\"");
}

void tst_ConnectorDispatch::announcementVersions()
{
    QFETCH(QString, path);
    QFETCH(QString, version);
    QFETCH(QString, id);
    QFETCH(QString, critical);
    QFETCH(QString, warning);

    EventHubCapture capture;
    QSignalSpy connected(m_connector.get(), &Connector::deviceConnected);
    m_communicator->announceDevice(path, version);
    if (!critical.isEmpty())
        CORVANE_TRY_COMPARE(
            capture.count(c_critical, QStringLiteral("onDeviceConnected"), critical), 1);
    if (!warning.isEmpty())
        CORVANE_TRY_COMPARE(
            capture.count(QStringLiteral("WARNING"), QStringLiteral("readIdentification"), warning),
            1);
    // No signal is expected, so the test waits a fixed 200 ms and then checks nothing arrived, as
    // an absence cannot be awaited.
    if (id.isEmpty()) {
        QTest::qWait(200);
        QCOMPARE(connected.count(), 0);
    } else {
        CORVANE_TRY_COMPARE(connected.count(), 1);
        QCOMPARE(connected.first().first().toString(), id);
    }
}

void tst_ConnectorDispatch::announcementWithoutSenderIsRefused()
{
    // No device type in the event: the sender has no path, so no id to address it by.
    EventHubCapture capture;
    QSignalSpy connected(m_connector.get(), &Connector::deviceConnected);
    // The sender G..N has an empty middle part; the critical quotes an empty name, so the path
    // G.T.N inside the identification is not used in its place.
    m_communicator->announceDeviceRaw(
        QStringLiteral("G..N"),
        StandInDqpCommunicator::identification(QStringLiteral("G.T.N"), QStringLiteral("1")));
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("onDeviceConnected"),
                      QStringLiteral("device connect failed, error in identification "
                                     "of \"\"")),
        1);
    QCOMPARE(connected.count(), 0);
    // Only the required device remains in the table.
    QCOMPARE(m_connector->allDevices().size(), 1);
}

void tst_ConnectorDispatch::departures()
{
    // The saw is not required, so its id is its path.
    const QString saw = announce(QStringLiteral("G.Saw.S1"), QStringLiteral("1"));
    QCOMPARE(announce(QStringLiteral("G.Machine.M1"), QStringLiteral("2.0")), QStringLiteral("M"));

    QSignalSpy departed(m_connector.get(), &Connector::deviceDisconnected);
    m_communicator->departDevice(QStringLiteral("G.Saw.S1"));
    CORVANE_TRY_COMPARE(departed.count(), 1);
    QCOMPARE(departed.first().first().toString(), saw);
    // A departed device that is not required is removed: looking up its old id yields a device
    // with an empty id.
    QVERIFY(m_connector->device(saw).id().isEmpty());

    m_communicator->departDevice(QStringLiteral("G.Machine.M1"));
    CORVANE_TRY_COMPARE(departed.count(), 2);
    QCOMPARE(departed.last().first().toString(), QStringLiteral("M"));
    // The required device stays in the table with state Disconnected; requiredDevices keeps its
    // one entry.
    QCOMPARE(m_connector->device(QStringLiteral("M")).state(), ConnectionState::Disconnected);
    QCOMPARE(m_connector->requiredDevices().size(), 1);

    EventHubCapture capture;
    // Departure of a device never announced: a critical is logged and no deviceDisconnected is
    // emitted, as the unchanged count of 2 confirms.
    m_communicator->departDevice(QStringLiteral("G.Never.N1"));
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("onDeviceDisconnected"),
                      QStringLiteral("disconnect device failed, device \"G.Never.N1\" not "
                                     "registered")),
        1);
    QCOMPARE(departed.count(), 2);

    // A path from outside is quoted up to its first 1,000 characters.
    const QString longPath = QStringLiteral("G.Never.") + QString(3000, QLatin1Char('n'));
    // "G.Never." is 8 characters plus 3000, giving 3008; the message quotes the first 1000, then
    // "..." and the full length.
    m_communicator->departDevice(longPath);
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("onDeviceDisconnected"),
                      QStringLiteral("disconnect device failed, device \"%1\"... (3008 "
                                     "characters) not registered")
                          .arg(longPath.left(1000))),
        1);
}

void tst_ConnectorDispatch::connectionLossForgetsAnnouncedDevices()
{
    // Only the announcement matters here, not the id it returns.
    announce(QStringLiteral("G.Saw.S1"), QStringLiteral("1"));
    QCOMPARE(announce(QStringLiteral("G.Machine.M1"), QStringLiteral("2.0")), QStringLiteral("M"));
    QCOMPARE(m_connector->allDevices().size(), 2);

    QSignalSpy disconnected(m_connector.get(), &Connector::disconnected);
    m_communicator->closeConnections();
    // At least one disconnected signal is awaited; the test does not fix how many follow the
    // closing.
    CORVANE_TRY_VERIFY(disconnected.count() >= 1);
    // Announced devices are forgotten on connection loss; the required "M" stays, Disconnected and
    // with its group cleared.
    QCOMPARE(m_connector->allDevices().size(), 1);
    QCOMPARE(m_connector->device(QStringLiteral("M")).state(), ConnectionState::Disconnected);
    QVERIFY(m_connector->device(QStringLiteral("M")).group().isEmpty());
    m_connector->deactivate();
}

void tst_ConnectorDispatch::eventsCarryTheSendersId()
{
    announce(QStringLiteral("G.Lathe.L1"), QStringLiteral("1"));
    announce(QStringLiteral("G.Machine.M1"), QStringLiteral("2.0"));
    QSignalSpy events(m_connector.get(), &Connector::eventReceived);

    // Three senders: a known device by its path, the required device under a differently cased
    // path, and a sender that was never announced.
    m_communicator->raiseDeviceEvent(QStringLiteral("G.Lathe.L1"), QStringLiteral("STATE"),
                                     QStringLiteral("run"), QStringLiteral("<State>3</State>"));
    m_communicator->raiseDeviceEvent(QStringLiteral("G.MACHINE.M1"), QStringLiteral("ALARM"),
                                     QString(), QStringLiteral("<A/>"));
    m_communicator->raiseDeviceEvent(QStringLiteral("G.Other.O1"), QStringLiteral("ALARM"),
                                     QString(), QStringLiteral("<A/>"));
    // All three events arrive, including the one from the unknown sender.
    CORVANE_TRY_COMPARE(events.count(), 3);

    // eventReceived carries the sender's id first and the Event second.
    const Event first = events.at(0).at(1).value<Event>();
    QCOMPARE(events.at(0).at(0).toString(), QStringLiteral("G.Lathe.L1"));
    QCOMPARE(first.deviceID(), QStringLiteral("G.Lathe.L1"));
    QCOMPARE(first.type(), QStringLiteral("STATE"));
    QCOMPARE(first.subtype(), QStringLiteral("run"));
    // G.MACHINE.M1 is reported under "M", so senders of events are matched ignoring case too.
    QCOMPARE(events.at(1).at(0).toString(), QStringLiteral("M"));
    // An unknown sender is passed on all the same, with an empty id.
    QCOMPARE(events.at(2).at(0).toString(), QString());
    QCOMPARE(events.at(2).at(1).value<Event>().source(), QStringLiteral("G.Other.O1"));
}

void tst_ConnectorDispatch::requestsAreAnsweredAfterTheirUsers()
{
    announce(QStringLiteral("G.Lathe.L1"), QStringLiteral("1"));
    QStringList received;
    // The handler runs before the connector sends any answer, so whatever it writes into the
    // request's response decides what is sent.
    connect(m_connector.get(), &Connector::requestReceived, this,
            [&received](const QString& deviceID, const Request& request) {
                received << deviceID;
                // The user answers into the request it was handed.
                if (request.content().contains(QLatin1String("Ask")))
                    RecordAccess::d(RecordAccess::d(request)->response)->type = ResponseType::Ack;
            });

    const QString path = m_connector->path();
    m_communicator->sendDeviceRequest(QStringLiteral("G.Lathe.L1"), QStringLiteral("77"),
                                      QStringLiteral("Get"), QStringLiteral("<Ask/>"));
    // Exactly one Response goes out, carrying the request id 77, the connector's own path as
    // source and the sender's path as destination.
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Response")).size(), 1);
    const auto answer = m_communicator->packets(QStringLiteral("Response")).first();
    QCOMPARE(answer.id, QStringLiteral("77"));
    QCOMPARE(answer.src, path);
    QCOMPARE(answer.dest, QStringLiteral("G.Lathe.L1"));
    QCOMPARE(received, QStringList{QStringLiteral("G.Lathe.L1")});

    // Unknown sender: its path is its id. Not answered by the user: nothing is sent.
    m_communicator->sendDeviceRequest(QStringLiteral("X.Unknown.U1"), QStringLiteral("78"),
                                      QStringLiteral("Get"), QStringLiteral("<Tell/>"));
    CORVANE_TRY_COMPARE(received.size(), 2);
    QCOMPARE(received.last(), QStringLiteral("X.Unknown.U1"));
    // Fixed wait, then a check that no late Response appeared for the request the handler left
    // unanswered.
    QTest::qWait(200);
    QCOMPARE(m_communicator->packets(QStringLiteral("Response")).size(), 1);
}

void tst_ConnectorDispatch::requestSequencesAreAnsweredAfterTheirUsers()
{
    announce(QStringLiteral("G.Lathe.L1"), QStringLiteral("1"));
    QStringList received;
    // Sequences reach the handler as one call; acking the sequence's response is what makes an
    // answer go out.
    connect(m_connector.get(), &Connector::requestSequenceReceived, this,
            [&received](const QString& deviceID, const RequestSequence& sequence) {
                received << deviceID;
                RecordAccess::d(sequence)->response.ack();
            });
    // One outer Request with ID 9 and ACTION Sequence wraps two Get requests, 9.1 and 9.2.
    m_communicator->sendPacket(
        QStringLiteral("<Packet SRC=\"G.Lathe.L1\" DEST=\"%1\"><Request ID=\"9\" "
                       "ACTION=\"Sequence\"><Request ID=\"9.1\" ACTION=\"Get\"><A/></Request>"
                       "<Request ID=\"9.2\" ACTION=\"Get\"><B/></Request></Request></Packet>")
            .arg(m_connector->path())
            .toUtf8());
    // A single Response answers the whole sequence, and the handler was called once for it.
    CORVANE_TRY_COMPARE(m_communicator->packets(QStringLiteral("Response")).size(), 1);
    QCOMPARE(received, QStringList{QStringLiteral("G.Lathe.L1")});
    const auto answer = m_communicator->packets(QStringLiteral("Response")).first();
    QCOMPARE(answer.id, QStringLiteral("9"));
    QCOMPARE(answer.src, m_connector->path());
    QCOMPARE(answer.dest, QStringLiteral("G.Lathe.L1"));
    // The answer record still names the inner request 9.2.
    QVERIFY(answer.record.contains(QLatin1String("ID=\"9.2\"")));
}

void tst_ConnectorDispatch::requestsToDevices()
{
    EventHubCapture capture;
    QString requestID;
    // "M" is required but not yet announced, so sending fails, yet request id 3 is still used up.
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<List/>"),
                                      RequestType::Get, &requestID),
             SendState::SendFailed);
    QCOMPARE(requestID, QStringLiteral("3"));
    // An unknown device id also fails and also takes the next id, 4.
    QCOMPARE(m_connector->sendRequest(QStringLiteral("nobody"), QStringLiteral("<List/>"),
                                      RequestType::Get, &requestID),
             SendState::SendFailed);
    QCOMPARE(requestID, QStringLiteral("4"));
    // Without a request type the send fails before any id is given, and requestID is cleared to
    // empty.
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<List/>"),
                                      RequestType::None, &requestID),
             SendState::SendFailed);
    QCOMPARE(requestID, QString());
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendRequest"),
                                      QStringLiteral("failed to send request, deviceID \"M\" not "
                                                     "connected")),
                        1);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendRequest"),
                                      QStringLiteral("failed to send request, unknown deviceID "
                                                     "\"nobody\"")),
                        1);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendRequest"),
                                      QStringLiteral("failed to send request, no request type")),
                        1);

    // From here on the communicator answers List requests with this body, so the connector gets an
    // Ack back.
    StandInDqpCommunicator::DeviceAnswer list;
    list.body = QStringLiteral("<Items><Item>1</Item></Items>");
    m_communicator->setDeviceAnswer(QStringLiteral("List"), list);
    // Once "M" has been announced, the same request can be sent.
    QCOMPARE(announce(QStringLiteral("G.Machine.M1"), QStringLiteral("2.0")), QStringLiteral("M"));
    QSignalSpy responses(m_connector.get(), &Connector::responseReceived);
    QCOMPARE(m_connector->sendRequest(QStringLiteral("M"), QStringLiteral("<List/>"),
                                      RequestType::Get, &requestID),
             SendState::Sent);
    // The counter goes on from 4 to 5, since the call without a request type took no id.
    QCOMPARE(requestID, QStringLiteral("5"));
    CORVANE_TRY_COMPARE(responses.count(), 1);
    QCOMPARE(responses.first().at(0).toString(), QStringLiteral("M"));
    const Response response = responses.first().at(1).value<Response>();
    QCOMPARE(response.id(), QStringLiteral("5"));
    QCOMPARE(response.type(), ResponseType::Ack);
    QVERIFY(response.content().contains(QLatin1String("<Item>1</Item>")));

    // Exactly one List request went out, from the connector's path to the path "M" was announced
    // under, so the id is turned into that path when sending.
    const auto sent = m_communicator->packets(QStringLiteral("Request"), QStringLiteral("List"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().src, m_connector->path());
    QCOMPARE(sent.first().dest, QStringLiteral("G.Machine.M1"));
}

void tst_ConnectorDispatch::subscriberCounts()
{
    // Counts are read from the published events' private data; the lambda returns -1 for a type
    // the device does not publish.
    const Device own = m_connector->communicator().device();
    auto count = [&own](const QString& type) {
        for (const PublishedEvent& event : own.publishedEvents()) {
            if (event.type() == type)
                return RecordAccess::d(event)->subscriberCount;
        }
        return -1;
    };

    // Worked sequence for STATUS_CHANGED: Remove at 0, Add to 1, Add to 2, final Remove to 1; the
    // expected 1 shows the first Remove did not go below 0.
    m_communicator->reportSubscription(QStringLiteral("Remove"), QStringLiteral("STATUS_CHANGED"));
    m_communicator->reportSubscription(QStringLiteral("Add"), QStringLiteral("STATUS_CHANGED"));
    m_communicator->reportSubscription(QStringLiteral("Add"), QStringLiteral("STATUS_CHANGED"));
    m_communicator->reportSubscription(QStringLiteral("Add"), QStringLiteral("STATE"),
                                       QStringLiteral("x"));
    // A type the device does not publish; the two counts checked below stay as traced.
    m_communicator->reportSubscription(QStringLiteral("Add"), QStringLiteral("UNPUBLISHED"));
    // A Get leaves the STATE count at the 1 set by the Add before it.
    m_communicator->reportSubscription(QStringLiteral("Get"), QStringLiteral("STATE"),
                                       QStringLiteral("x"));
    m_communicator->reportSubscription(QStringLiteral("Remove"), QStringLiteral("STATUS_CHANGED"));
    CORVANE_TRY_COMPARE(count(QStringLiteral("STATE")), 1);
    CORVANE_TRY_COMPARE(count(QStringLiteral("STATUS_CHANGED")), 1);
    // The communicator's own requests are never answered.
    QTest::qWait(200);
    QCOMPARE(m_communicator->packets(QStringLiteral("Response")).size(), 0);
}

void tst_ConnectorDispatch::announcedDevicesAreBounded()
{
    // The bound is lowered, so a slow machine announces past it in moments.
    ConnectorPrivate* const d = ConnectorPrivate::get(m_connector.get());
    // The default bound is 4096 before the test lowers it.
    QCOMPARE(d->maxKnownDevices, 4096);
    const int limit = 40;
    d->maxKnownDevices = limit;
    const int extra = 10;
    // A single packet carries 50 DEVICE_CONNECT events, D0 to D49, each with event id i and an
    // identification for path G.Flood.Di.
    QString packet = QStringLiteral("<Packet>");
    for (int i = 0; i < limit + extra; ++i) {
        const QString name = QStringLiteral("D%1").arg(i);
        packet += QStringLiteral("<EventRaised ID=\"%1\"><Event TYPE=\"DEVICE_CONNECT\" "
                                 "GROUP=\"G\" DEVICE_TYPE=\"Flood\" DEVICE_NAME=\"%2\">%3</Event>"
                                 "</EventRaised>")
                      .arg(i)
                      .arg(name, StandInDqpCommunicator::identification(
                                     QStringLiteral("G.Flood.") + name, QStringLiteral("1")));
    }
    packet += QStringLiteral("</Packet>");

    EventHubCapture capture;
    QSignalSpy connected(m_connector.get(), &Connector::deviceConnected);
    m_communicator->sendPacket(packet.toUtf8());
    // All 50 are reported as connected, even though only 40 are kept.
    CORVANE_TRY_COMPARE(connected.count(), limit + extra);

    // The required device and the newest announced ones.
    QCOMPARE(m_connector->allDevices().size(), 1 + limit);
    // The oldest, D0, was dropped to make room.
    QVERIFY(m_connector->device(QStringLiteral("G.Flood.D0")).id().isEmpty());
    // The newest, D49, is kept under its path.
    QCOMPARE(m_connector->device(QStringLiteral("G.Flood.D%1").arg(limit + extra - 1)).id(),
             QStringLiteral("G.Flood.D%1").arg(limit + extra - 1));
    // The whole overflow draws a single warning rather than one per dropped device.
    CORVANE_TRY_COMPARE(
        capture.count(QStringLiteral("WARNING"), QStringLiteral("onDeviceConnected")), 1);

    // Room again: the next announcement reports how many went.
    QSignalSpy departed(m_connector.get(), &Connector::deviceDisconnected);
    // D40 is among the kept ones (D10 to D49); its departure leaves room for one more.
    m_communicator->departDevice(QStringLiteral("G.Flood.D%1").arg(limit));
    CORVANE_TRY_COMPARE(departed.count(), 1);
    announce(QStringLiteral("G.Saw.S1"), QStringLiteral("1"));
    // The next announcement reports the 10 devices dropped during the flood.
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("WARNING"),
                                      QStringLiteral("onDeviceConnected"),
                                      QStringLiteral("%1 announced devices forgotten").arg(extra)),
                        1);
    // The saw fills the freed slot, so the table is back at the required device plus 40.
    QCOMPARE(m_connector->allDevices().size(), 1 + limit);
}

QTEST_GUILESS_MAIN(tst_ConnectorDispatch)
#include "tst_connectordispatch.moc"
