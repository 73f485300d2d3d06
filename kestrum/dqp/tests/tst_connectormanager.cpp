// The connector manager: its fixed set of connectors built from one configuration map, their
// signals relayed with the connector's id, the sending slots forwarded or refused.

#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connectormanager.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace Kestrum::DQP;

namespace {

const QString c_critical = QStringLiteral("CRITICAL");

// A document for the stand-in's port whose communicator entry carries `id`.
QString dqpDocument(const QString& id, const QString& deviceName, quint16 port)
{
    return QStringLiteral("<DQP><Identification><DeviceType>Reader</DeviceType>"
                          "<DeviceName>%2</DeviceName><Version>1.0</Version></Identification>"
                          "<CommunicatorList><Communicator ID=\"%1\" ADDR=\"127.0.0.1\" "
                          "PORT=\"%3\"/></CommunicatorList></DQP>")
        .arg(id, deviceName)
        .arg(port);
}

} // namespace

class tst_ConnectorManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void plainDocuments();
    void wrapperWithNameAndDocument();
    void refusedEntryLeavesTheOthers();
    void emptyKeyOrValueIsSkippedSilently();
    void noValidEntry();
    void relaysSignalsAndForwardsSends();
    void processWideInstance();

private:
    // Owned here and recreated by init; the managers in the tests are locals and are destroyed
    // before cleanup releases this.
    std::unique_ptr<StandInDqpCommunicator> m_communicator;
};

void tst_ConnectorManager::init()
{
    m_communicator.reset(new StandInDqpCommunicator);
    QVERIFY(m_communicator->listen());
}

void tst_ConnectorManager::cleanup()
{
    // Runs after each test function has returned, so every manager created there is already gone.
    m_communicator.reset();
}

void tst_ConnectorManager::plainDocuments()
{
    // The capture exists before the manager, so it can count the log records written while the
    // manager is being constructed.
    EventHubCapture capture;
    const quint16 port = m_communicator->port();
    ConnectorManager manager({{QStringLiteral("a"), dqpDocument(QStringLiteral("a"), "A1", port)},
                              {QStringLiteral("b"), dqpDocument(QStringLiteral("b"), "B1", port)}});
    // connectorIds gives no fixed order, so the list is sorted before it is compared.
    QStringList ids = manager.connectorIds();
    ids.sort();
    QCOMPARE(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // A bare DQP document carries no name element, so name() returns an empty string for it.
    QCOMPARE(manager.name(QStringLiteral("a")), QString());
    QCOMPARE(manager.name(QStringLiteral("b")), QString());
    // Polled rather than read once, because log records may reach the capture only after the
    // constructor returns.
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("INFORMATION"),
                                      QStringLiteral("ConnectorManagerPrivate"),
                                      QStringLiteral("2 unit(s) initialized")),
                        1);
}

void tst_ConnectorManager::wrapperWithNameAndDocument()
{
    // The entry may wrap the DQP document in another element. Unrelated children such as Other are
    // ignored, and the Name text is kept exactly as written, spaces included.
    const QString wrapper =
        QStringLiteral("<Unit><Other>x</Other><Name> Hall 2 saw </Name>%1</Unit>")
            .arg(dqpDocument(QStringLiteral("w"), QStringLiteral("W1"), m_communicator->port()));
    ConnectorManager manager({{QStringLiteral("w"), wrapper}});
    QCOMPARE(manager.connectorIds(), QStringList{QStringLiteral("w")});
    QCOMPARE(manager.name(QStringLiteral("w")), QStringLiteral(" Hall 2 saw "));

    // Configured from the inner document.
    QSignalSpy connected(&manager, &ConnectorManager::connected);
    // The spy is attached before activate so that the single connected emission cannot be missed.
    QVERIFY(manager.activate());
    CORVANE_TRY_COMPARE(connected.count(), 1);
    QCOMPARE(m_communicator->clientPath(), QStringLiteral("Plant.Reader.W1"));
    manager.deactivate();
}

void tst_ConnectorManager::refusedEntryLeavesTheOthers()
{
    EventHubCapture capture;
    const quint16 port = m_communicator->port();
    // Under the key "bad" sits a document whose Communicator ID is "other". Only that entry is
    // refused, and "good" is still built.
    ConnectorManager manager(
        {{QStringLiteral("good"), dqpDocument(QStringLiteral("good"), "G1", port)},
         {QStringLiteral("bad"), dqpDocument(QStringLiteral("other"), "X1", port)}});
    QCOMPARE(manager.connectorIds(), QStringList{QStringLiteral("good")});
    QCOMPARE(manager.name(QStringLiteral("bad")), QString());
    // Two critical records are expected: one with an empty source about the communicator setting,
    // and one from createConnector that names the key. The summary then counts only the accepted
    // entry.
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QString(), QStringLiteral("invalid communicator setting")), 1);
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("createConnector"),
                      QStringLiteral("ConnectorID \"bad\": invalid connector configuation")),
        1);
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("INFORMATION"),
                                      QStringLiteral("ConnectorManagerPrivate"),
                                      QStringLiteral("1 unit(s) initialized")),
                        1);
}

void tst_ConnectorManager::emptyKeyOrValueIsSkippedSilently()
{
    EventHubCapture capture;
    const quint16 port = m_communicator->port();
    // An empty key and an empty value are both dropped without any critical or fatal record, so
    // only "k" remains.
    ConnectorManager manager({{QString(), dqpDocument(QString(), "E1", port)},
                              {QStringLiteral("empty"), QString()},
                              {QStringLiteral("k"), dqpDocument(QStringLiteral("k"), "K1", port)}});
    QCOMPARE(manager.connectorIds(), QStringList{QStringLiteral("k")});
    // Waiting for sync first makes the zero counts below mean that nothing was logged, not that
    // records are still on their way.
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(c_critical, QString()), 0);
    QCOMPARE(capture.count(QStringLiteral("FATAL"), QString()), 0);
}

void tst_ConnectorManager::noValidEntry()
{
    EventHubCapture capture;
    // The document is malformed, so no connector is built. The manager still exists and logs one
    // fatal summary.
    ConnectorManager manager({{QStringLiteral("x"), QStringLiteral("<DQP><Broken></DQP>")}});
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("FATAL"),
                                      QStringLiteral("ConnectorManagerPrivate"),
                                      QStringLiteral("no valid units found")),
                        1);
    QVERIFY(manager.connectorIds().isEmpty());
    // With no connectors, activate still returns true.
    QVERIFY(manager.activate());
    // Asking for an unknown connector id returns an Unconfigured Device with an empty id instead
    // of failing.
    const Device none = manager.device(QStringLiteral("x"), QStringLiteral("M"));
    QCOMPARE(none.state(), ConnectionState::Unconfigured);
    QVERIFY(none.id().isEmpty());

    const QString id = QStringLiteral("x");
    // Every send overload refuses an unknown connector id with SendFailed. Each call logs one
    // critical record under its own method name, so the counts below match the calls: three
    // raiseEvent, three sendRequest, two sendResponse and one for each sequence kind.
    QCOMPARE(manager.raiseEvent(id, Event()), SendState::SendFailed);
    QCOMPARE(manager.raiseEvent(id, QStringLiteral("T"), QStringLiteral("<C/>")),
             SendState::SendFailed);
    QCOMPARE(
        manager.raiseEvent(id, QStringLiteral("T"), QStringLiteral("S"), QStringLiteral("<C/>")),
        SendState::SendFailed);
    QCOMPARE(manager.sendRequest(id, Request()), SendState::SendFailed);
    QCOMPARE(manager.sendRequest(id, QStringLiteral("M"), QStringLiteral("<A/>")),
             SendState::SendFailed);
    QCOMPARE(manager.sendRequest(id, QStringLiteral("M"), QStringLiteral("<A/>"), this,
                                 QStringLiteral("slot")),
             SendState::SendFailed);
    QCOMPARE(manager.sendResponse(id, Response()), SendState::SendFailed);
    QCOMPARE(manager.sendResponse(id, QStringLiteral("M"), QStringLiteral("1"), QString()),
             SendState::SendFailed);
    QCOMPARE(manager.sendRequestSequence(id, RequestSequence()), SendState::SendFailed);
    QCOMPARE(manager.sendResponseSequence(id, ResponseSequence()), SendState::SendFailed);
    const QString message = QStringLiteral("unkown connectorID \"x\"");
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("raiseEvent"), message), 3);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendRequest"), message), 3);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendResponse"), message), 2);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendRequestSequence"), message),
                        1);
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("sendResponseSequence"), message),
                        1);
}

void tst_ConnectorManager::relaysSignalsAndForwardsSends()
{
    const quint16 port = m_communicator->port();
    ConnectorManager manager({{QStringLiteral("a"), dqpDocument(QStringLiteral("a"), "A1", port)},
                              {QStringLiteral("b"), dqpDocument(QStringLiteral("b"), "B1", port)}});
    QSignalSpy connected(&manager, &ConnectorManager::connected);
    QSignalSpy devices(&manager, &ConnectorManager::deviceConnected);
    QSignalSpy answers(&manager, &ConnectorManager::responseReceived);
    QSignalSpy disconnected(&manager, &ConnectorManager::disconnected);
    QVERIFY(manager.activate());
    // The connected signal carries the connector id as its first argument. The two emissions
    // arrive in no fixed order, so the ids are sorted.
    CORVANE_TRY_COMPARE(connected.count(), 2);
    QStringList ids{connected.at(0).at(0).toString(), connected.at(1).at(0).toString()};
    ids.sort();
    QCOMPARE(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Already connected: activating again still counts as success.
    QVERIFY(manager.activate());

    // Each connector relays deviceConnected with the device path as its second argument, so one
    // announcement yields two emissions.
    m_communicator->announceDevice(QStringLiteral("G.Lathe.L1"), QStringLiteral("1"));
    CORVANE_TRY_COMPARE(devices.count(), 2);
    QCOMPARE(devices.first().at(1).toString(), QStringLiteral("G.Lathe.L1"));
    // The device lookup goes through connector "b" by its id.
    QCOMPARE(manager.device(QStringLiteral("b"), QStringLiteral("G.Lathe.L1")).path(),
             QStringLiteral("G.Lathe.L1"));

    QString requestID;
    // The request is forwarded to connector "b", which fills requestID. The answer comes back
    // relayed with the connector id, the device path and a Response whose id equals requestID.
    QCOMPARE(manager.sendRequest(QStringLiteral("b"), QStringLiteral("G.Lathe.L1"),
                                 QStringLiteral("<List/>"), RequestType::Get, &requestID),
             SendState::Sent);
    QVERIFY(!requestID.isEmpty());
    CORVANE_TRY_COMPARE(answers.count(), 1);
    QCOMPARE(answers.first().at(0).toString(), QStringLiteral("b"));
    QCOMPARE(answers.first().at(1).toString(), QStringLiteral("G.Lathe.L1"));
    QCOMPARE(answers.first().at(2).value<Response>().id(), requestID);
    const auto sent = m_communicator->packets(QStringLiteral("Request"), QStringLiteral("List"));
    QCOMPARE(sent.size(), 1);
    // The packet's source is B1's own path, which shows that the request travelled over b's
    // connection and not over a's.
    QCOMPARE(sent.first().src, QStringLiteral("Plant.Reader.B1"));

    manager.deactivate();
    // deactivate disconnects every connector, so disconnected fires twice.
    CORVANE_TRY_COMPARE(disconnected.count(), 2);
}

void tst_ConnectorManager::processWideInstance()
{
    EventHubCapture capture;
    // An empty configuration still yields a manager. It logs a fatal record from instance and
    // another from ConnectorManagerPrivate.
    ConnectorManager* first = ConnectorManager::instance({});
    QVERIFY(first);
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("FATAL"), QStringLiteral("instance"),
                                      QStringLiteral("no connector configuration")),
                        1);
    CORVANE_TRY_COMPARE(capture.count(QStringLiteral("FATAL"),
                                      QStringLiteral("ConnectorManagerPrivate"),
                                      QStringLiteral("no valid units found")),
                        1);
    // A later call returns the same object and ignores its new configuration, so the valid entry
    // "a" never becomes a connector.
    const ConnectorManager* again = ConnectorManager::instance(
        {{QStringLiteral("a"), dqpDocument(QStringLiteral("a"), "A1", m_communicator->port())}});
    QCOMPARE(again, first);
    QVERIFY(again->connectorIds().isEmpty());
    // The QPointer becomes null once the object is deleted, which shows that cleanupInstance
    // deletes the instance.
    QPointer<ConnectorManager> watched(first);
    ConnectorManager::cleanupInstance();
    QVERIFY(watched.isNull());
    // The second call runs with no instance left and must return without error.
    ConnectorManager::cleanupInstance();
}

// Runs the tests without a GUI application; the moc include is needed because Q_OBJECT classes are
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_ConnectorManager)
#include "tst_connectormanager.moc"
