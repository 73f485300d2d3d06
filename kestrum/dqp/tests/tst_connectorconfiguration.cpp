// The connector's configuration document: the built-in one, reading, refusing and editing.

#include "configurationdocuments.h"
#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "tests/support/testdeadline.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace Kestrum::DQP;

namespace {

// Only records of this kind are compared in the refusal tests.
const QString c_critical = QStringLiteral("CRITICAL");

using ConfigurationDocuments::communicatorList;
using ConfigurationDocuments::document;

// A complete identification, reused as the good section in several documents.
const QString c_identification =
    QStringLiteral("<Identification><DeviceType>Reader</DeviceType><DeviceName>R1</DeviceName>"
                   "<Version>2.0</Version></Identification>");

// Types are listed in the order the own device holds them, so the tests check the order too.
QStringList subscribedTypes(const Connector& connector)
{
    QStringList types;
    for (const SubscribedEvent& event : connector.communicator().device().subscribedEvents())
        types << event.type();
    return types;
}

} // namespace

class tst_ConnectorConfiguration : public QObject
{
    Q_OBJECT

private slots:
    void builtInDocumentIsCompiledInByteForByte();
    void builtInDocumentConfiguresANewConnector();
    void refusedDocumentsKeepThePreviousConfiguration_data();
    void refusedDocumentsKeepThePreviousConfiguration();
    void acceptedDocuments_data();
    void acceptedDocuments();
    void sectionsAbsentFromADocumentKeepTheirState();
    void activationAfterARefusedDocumentUsesTheStoredOne();
    void setCommunicatorEditsTheStoredDocument();
    void setCommunicatorRefusals_data();
    void setCommunicatorRefusals();
    void editOfARenamedConnectorAfterARefusedDocument();
    void setIdentificationWritesTheEventsOnce();
    void setIdentificationRefusals_data();
    void setIdentificationRefusals();
    void addRequiredDeviceByIdKeepsOneEntry();
    void setIdRenamesTheCommunicatorAndItsDevices();
    void setIdRefusedByTheDocumentKeepsTheOldId();
    void idWithAQuoteStillAddressesItsEntry();
};

// Pins the compiled-in resource to the source file byte for byte. Its size and final newline are
// checked first, so a change shows up as a plain number.
void tst_ConnectorConfiguration::builtInDocumentIsCompiledInByteForByte()
{
    QFile resource(QStringLiteral(":/Kestrum/DQPConfiguration.xml"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    const QByteArray built = resource.readAll();
    QCOMPARE(built.size(), 690);
    QVERIFY(built.endsWith('\n'));

    QFile source(QFINDTESTDATA("../../resources/DQPConfiguration.xml"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(built, source.readAll());
}

void tst_ConnectorConfiguration::builtInDocumentConfiguresANewConnector()
{
    // Taken before construction, because the built-in name is checked as a number no smaller than
    // this clock reading.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    Connector connector(QStringLiteral("7"));

    QVERIFY(connector.isInitialized());
    QCOMPARE(connector.id(), QStringLiteral("7"));
    QCOMPARE(connector.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(connector.port(), quint16(8100));
    QCOMPARE(connector.type(), QStringLiteral("DEFAULT"));
    QCOMPARE(connector.version(), QStringLiteral("1.0"));
    QVERIFY(connector.name().toLongLong() >= before);
    QCOMPARE(connector.communicator().state(), ConnectionState::Disconnected);
    // The built-in document supplies four subscribed kinds and one published kind.
    QCOMPARE(subscribedTypes(connector),
             QStringList({"DEVICE_CONNECT", "DEVICE_DISCONNECT", "SHUTDOWN", "STATUS_CHANGED"}));
    const PublishedEvents published = connector.communicator().device().publishedEvents();
    QCOMPARE(published.size(), 1);
    QCOMPARE(published.first().type(), QStringLiteral("STATUS_CHANGED"));
    QVERIFY(connector.requiredDevices().isEmpty());
    // The constructor's id is written into the stored document.
    QVERIFY(connector.configuration().contains(QStringLiteral("ID=\"7\"")));
}

void tst_ConnectorConfiguration::refusedDocumentsKeepThePreviousConfiguration_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("messages"); // source|message, in order

    // A good communicator section, placed inside broken documents to show that one valid section
    // does not rescue them.
    const QString communicator = communicatorList("9", "10.1.1.1", "4000");
    const QString section = QStringLiteral("setConfiguration|invalid communicator section");
    const QString setting = QStringLiteral("readCommunicatorList|invalid communicator setting");
    const QString none = QStringLiteral("setConfiguration|no configuration found");

    // Unparsable text or a wrong root gives only "no configuration found". The root name must
    // match in exact case, unlike the sections.
    QTest::newRow("empty text") << QString() << QStringList{none};
    QTest::newRow("root in other case")
        << QStringLiteral("<dqp>%1</dqp>").arg(communicator) << QStringList{none};
    QTest::newRow("cut off after a good section")
        << QStringLiteral("<DQP>%1<Events><SubscribedEvents>").arg(communicator)
        << QStringList{none};
    QTest::newRow("broken tag after a good section")
        << QStringLiteral("<DQP>%1<OnShutdown>QUIT</Shutdown></DQP>").arg(communicator)
        << QStringList{none};
    // A document needs at least one of these two sections.
    QTest::newRow("neither identification nor communicator")
        << document(QStringLiteral("<Events/><DeviceList/>"))
        << QStringList{QStringLiteral("setConfiguration|DQP configuration incomplete")};
    // The reading step logs its message first, and then setConfiguration gives up.
    QTest::newRow("identification without version")
        << document(QStringLiteral("<Identification><DeviceType>T</DeviceType>"
                                   "<DeviceName>N</DeviceName></Identification>"))
        << QStringList{
               QStringLiteral("readIdentification|error in identification"),
               QStringLiteral("setConfiguration|set configuration failed, invalid identification")};
    QTest::newRow("port not a number")
        << document(communicatorList("9", "h", "abc")) << QStringList{setting, section};
    QTest::newRow("port 0") << document(communicatorList("9", "h", "0"))
                            << QStringList{setting, section};
    QTest::newRow("port 65536") << document(communicatorList("9", "h", "65536"))
                                << QStringList{setting, section};
    // 73636 minus 65536 is 8100, the default port, so a value cut to 16 bits would look valid. It
    // must be refused.
    QTest::newRow("port 73636, 8100 when cut")
        << document(communicatorList("9", "h", "73636")) << QStringList{setting, section};
    // Only the entry with this connector's id counts, so an entry for id 8 in a connector with id
    // 9 leaves none.
    QTest::newRow("entry of another communicator")
        << document(communicatorList("8", "h", "4000")) << QStringList{setting, section};
    QTest::newRow("no address") << document(communicatorList("9", "", "4000"))
                                << QStringList{setting, section};
}

void tst_ConnectorConfiguration::refusedDocumentsKeepThePreviousConfiguration()
{
    QFETCH(QString, text);
    QFETCH(QStringList, messages);

    Connector connector(QStringLiteral("9"));
    // Every section is filled in, so after a refusal the test can check that the id, address,
    // identity and device list were all kept.
    const QString good = document(c_identification + communicatorList("9", "10.1.1.1", "4000") +
                                  QStringLiteral("<DeviceList><Device ID=\"d\"><DeviceType>T"
                                                 "</DeviceType><DeviceName>N</DeviceName>"
                                                 "</Device></DeviceList>"));
    QVERIFY(connector.setConfiguration(good));

    // Made after the good document, so only the refused call's records are collected. sync waits
    // until they are all in.
    EventHubCapture capture;
    QVERIFY(!connector.setConfiguration(text));
    QVERIFY(capture.sync());

    QStringList logged;
    for (const EventHubCapture::Record& record : capture.records()) {
        // Records of other kinds are left out, and the rest are compared in order.
        if (record.kind == c_critical)
            logged << record.source + QLatin1Char('|') + record.message;
    }
    QCOMPARE(logged, messages);

    // Nothing of the refused document stays: not the text, not a half-read section.
    QCOMPARE(connector.configuration(), good);
    QVERIFY(connector.isInitialized());
    QCOMPARE(connector.id(), QStringLiteral("9"));
    QCOMPARE(connector.host(), QStringLiteral("10.1.1.1"));
    QCOMPARE(connector.port(), quint16(4000));
    QCOMPARE(connector.communicator().state(), ConnectionState::Disconnected);
    QCOMPARE(connector.type(), QStringLiteral("Reader"));
    QCOMPARE(connector.name(), QStringLiteral("R1"));
    QCOMPARE(connector.version(), QStringLiteral("2.0"));
    QCOMPARE(connector.communicator().device().state(), ConnectionState::Disconnected);
    // The single device of the good document is still there.
    QCOMPARE(connector.requiredDevices().size(), 1);
}

void tst_ConnectorConfiguration::acceptedDocuments_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("type");

    // With no communicator section, the address stays the one from the built-in document.
    QTest::newRow("identification only")
        << document(c_identification) << QStringLiteral("127.0.0.1") << 8100
        << QStringLiteral("Reader");
    // Section and entry names match in any case, and the address is trimmed from " h " to "h".
    // 65535 is accepted as the highest port, and without an identification section the type is
    // empty.
    QTest::newRow("communicator only, children in any case")
        << QStringLiteral("<DQP><COMMUNICATORLIST><communicator ID=\"3\" ADDR=\" h \" "
                          "PORT=\"65535\"/></COMMUNICATORLIST></DQP>")
        << QStringLiteral("h") << 65535 << QString();
    // Communicators is read the same way as CommunicatorList.
    QTest::newRow("the Communicators form")
        << document(QStringLiteral("<Communicators><Communicator ID=\"3\" ADDR=\"c\" "
                                   "PORT=\"5\"/></Communicators>"))
        << QStringLiteral("c") << 5 << QString();
    // The id-4 entry belongs to another communicator and the first id-3 entry has port 0. So the
    // second id-3 entry wins with b and 2, and the third is never used.
    QTest::newRow("first complete entry of the id wins")
        << document(QStringLiteral("<CommunicatorList>"
                                   "<Communicator ID=\"4\" ADDR=\"other\" PORT=\"1\"/>"
                                   "<Communicator ID=\"3\" ADDR=\"a\" PORT=\"0\"/>"
                                   "<Communicator ID=\"3\" ADDR=\"b\" PORT=\"2\"/>"
                                   "<Communicator ID=\"3\" ADDR=\"c\" PORT=\"3\"/>"
                                   "</CommunicatorList>"))
        << QStringLiteral("b") << 2 << QString();
    // Identification and its children also match in any case.
    QTest::newRow("lower-case identification section")
        << QStringLiteral("<DQP><identification><devicetype>x</devicetype><DEVICENAME>y"
                          "</DEVICENAME><version>1</version></identification></DQP>")
        << QStringLiteral("127.0.0.1") << 8100 << QStringLiteral("x");
}

void tst_ConnectorConfiguration::acceptedDocuments()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, type);

    Connector connector(QStringLiteral("3"));
    QVERIFY(connector.setConfiguration(text));
    // The stored text is the accepted one, unchanged.
    QCOMPARE(connector.configuration(), text);
    QCOMPARE(connector.host(), host);
    QCOMPARE(int(connector.port()), port);
    QCOMPARE(connector.type(), type);
}

void tst_ConnectorConfiguration::sectionsAbsentFromADocumentKeepTheirState()
{
    Connector connector(QStringLiteral("3"));
    QVERIFY(connector.addRequiredDevice(QStringLiteral("M")));
    // A communicator-only document rebuilds the identity empty, which drops the subscriptions, but
    // the required device stays.
    QVERIFY(connector.setConfiguration(document(communicatorList("3", "h", "7"))));
    // The own identity is always rebuilt; the device list stays.
    QCOMPARE(connector.type(), QString());
    QVERIFY(subscribedTypes(connector).isEmpty());
    QCOMPARE(connector.requiredDevices().size(), 1);
    // An identification-only document then keeps host h and port 7 from the previous one.
    QVERIFY(connector.setConfiguration(document(c_identification)));
    QCOMPARE(connector.host(), QStringLiteral("h"));
    QCOMPARE(connector.port(), quint16(7));
}

void tst_ConnectorConfiguration::activationAfterARefusedDocumentUsesTheStoredOne()
{
    Connector connector(QStringLiteral("1"));
    EventHubCapture capture;
    // A cut-off document is refused, so the stored document stays the built-in one for id 1.
    QVERIFY(!connector.setConfiguration(QStringLiteral("<DQP>")));
    QVERIFY(connector.activate());
    QVERIFY(capture.sync());
    // Activation reads the stored document without producing a critical record.
    QCOMPARE(capture.count(c_critical, QStringLiteral("activate")), 0);
    // Nothing listens there: on a busy machine the connector may have tried again before the
    // hub's records were all in.
    QVERIFY(capture.count(QStringLiteral("INFORMATION"), QStringLiteral("onConnectToHost"),
                          QStringLiteral("try to connect to 127.0.0.1:8100")) >= 1);
    connector.deactivate();
}

void tst_ConnectorConfiguration::setCommunicatorEditsTheStoredDocument()
{
    Connector connector(QStringLiteral("2"));
    // The host is trimmed before it is stored.
    QVERIFY(connector.setCommuicator(QStringLiteral("  10.0.0.5 "), 9000));
    QCOMPARE(connector.host(), QStringLiteral("10.0.0.5"));
    QCOMPARE(connector.port(), quint16(9000));
    // The edit changes the stored document, not only the fields.
    QVERIFY(connector.configuration().contains(QStringLiteral("ADDR=\"10.0.0.5\"")));
    QVERIFY(connector.configuration().contains(QStringLiteral("PORT=\"9000\"")));
    // The rest of the document is carried over.
    QCOMPARE(connector.type(), QStringLiteral("DEFAULT"));
    // All four subscribed kinds of the built-in document are carried over.
    QCOMPARE(subscribedTypes(connector).size(), 4);
}

void tst_ConnectorConfiguration::setCommunicatorRefusals_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");

    // A host of only spaces counts as empty after trimming.
    QTest::newRow("empty host") << QStringLiteral("  ") << 4000 << QStringLiteral("invalid host");
    QTest::newRow("port 0") << QStringLiteral("h") << 0 << QStringLiteral("invalid port");
}

void tst_ConnectorConfiguration::setCommunicatorRefusals()
{
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, message);

    Connector connector(QStringLiteral("2"));
    // A refused edit must leave this text exactly as it is.
    const QString before = connector.configuration();
    EventHubCapture capture;
    QVERIFY(!connector.setCommuicator(host, quint16(port)));
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("setCommunicator"), message), 1);
    QCOMPARE(connector.configuration(), before);
    QCOMPARE(connector.host(), QStringLiteral("127.0.0.1"));
    // The address is still the built-in one.
    QCOMPARE(connector.port(), quint16(8100));
}

void tst_ConnectorConfiguration::editOfARenamedConnectorAfterARefusedDocument()
{
    // The built-in document names the communicator "1": an edit that started over from it
    // would find no entry of this connector.
    Connector connector(QStringLiteral("5"));
    // A document with another root is refused, so the stored document is still the one made for id
    // 5.
    QVERIFY(!connector.setConfiguration(QStringLiteral("<Other/>")));
    // The edit starts from that stored document and so finds the entry with id 5.
    QVERIFY(connector.setCommuicator(QStringLiteral("plant"), 1234));
    QCOMPARE(connector.host(), QStringLiteral("plant"));
    QCOMPARE(connector.port(), quint16(1234));
    QCOMPARE(connector.id(), QStringLiteral("5"));
}

void tst_ConnectorConfiguration::setIdentificationWritesTheEventsOnce()
{
    Connector connector(QStringLiteral("1"));
    // A filtered STATE event, a lower-case device_connect and ALARM.
    const SubscribedEvents subscribed{SubscribedEvent(QStringLiteral("STATE"), QStringLiteral("1"),
                                                      QStringLiteral("Lathe"), QString()),
                                      SubscribedEvent("device_connect"), SubscribedEvent("ALARM")};
    const Device own(QStringLiteral(" Reader "), QStringLiteral("R7"), QStringLiteral("3.1"),
                     PublishedEvents(), subscribed);
    // The type " Reader " is trimmed to "Reader".
    QVERIFY(connector.setIdentification(own));

    QCOMPARE(connector.type(), QStringLiteral("Reader"));
    QCOMPARE(connector.name(), QStringLiteral("R7"));
    QCOMPARE(connector.version(), QStringLiteral("3.1"));
    // The given kinds that are not among the three connection kinds keep their order.
    // DEVICE_CONNECT, DEVICE_DISCONNECT and SHUTDOWN then follow once each, and the lower-case
    // device_connect adds no second entry.
    QCOMPARE(subscribedTypes(connector),
             QStringList({"STATE", "ALARM", "DEVICE_CONNECT", "DEVICE_DISCONNECT", "SHUTDOWN"}));
    // The first entry keeps its subtype and device type filters.
    const SubscribedEvent first = connector.communicator().device().subscribedEvents().first();
    QCOMPARE(first.subtype(), QStringLiteral("1"));
    QCOMPARE(first.deviceType(), QStringLiteral("Lathe"));
    QVERIFY(connector.communicator().device().publishedEvents().isEmpty());
    // No published kinds were given, so the built-in STATUS_CHANGED is gone from the document too.
    QVERIFY(!connector.configuration().contains(QStringLiteral("STATUS_CHANGED")));

    const Device publishing(
        QStringLiteral("Reader"), QStringLiteral("R7"), QStringLiteral("3.1"),
        PublishedEvents{PublishedEvent(QStringLiteral("A"), QString()),
                        PublishedEvent(QStringLiteral("B"), QStringLiteral("x"))},
        SubscribedEvents());
    // A second identification replaces the first. It brings two published kinds, and the
    // subscriptions shrink to the three connection kinds.
    QVERIFY(connector.setIdentification(publishing));
    QCOMPARE(connector.communicator().device().publishedEvents().size(), 2);
    QCOMPARE(subscribedTypes(connector),
             QStringList({"DEVICE_CONNECT", "DEVICE_DISCONNECT", "SHUTDOWN"}));
}

void tst_ConnectorConfiguration::setIdentificationRefusals_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("message");

    // With all three empty, the missing name is reported, so the name is checked before the type.
    QTest::newRow("nothing") << QString() << QString() << QString()
                             << QStringLiteral("no device name");
    QTest::newRow("no type") << QString() << QStringLiteral("n") << QStringLiteral("1")
                             << QStringLiteral("no device type");
    // A version made only of spaces counts as missing.
    QTest::newRow("blank version") << QStringLiteral("t") << QStringLiteral("n")
                                   << QStringLiteral(" ") << QStringLiteral("no device version");
}

void tst_ConnectorConfiguration::setIdentificationRefusals()
{
    QFETCH(QString, type);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, message);

    Connector connector(QStringLiteral("1"));
    const QString before = connector.configuration();
    EventHubCapture capture;
    QVERIFY(!connector.setIdentification(
        Device(type, name, version, PublishedEvents(), SubscribedEvents())));
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("setIdentification"), message), 1);
    // A refusal leaves the stored document as it was.
    QCOMPARE(connector.configuration(), before);
}

void tst_ConnectorConfiguration::addRequiredDeviceByIdKeepsOneEntry()
{
    Connector connector(QStringLiteral("1"));
    QVERIFY(connector.addRequiredDevice(QStringLiteral("X")));
    // Adding the same id twice keeps a single entry.
    QVERIFY(connector.addRequiredDevice(QStringLiteral("X")));
    QCOMPARE(connector.requiredDevices().size(), 1);
    const Device device = connector.requiredDevices().first();
    QCOMPARE(device.id(), QStringLiteral("X"));
    // A device added by id alone takes the id as its type and "001" as its name.
    QCOMPARE(device.type(), QStringLiteral("X"));
    QCOMPARE(device.name(), QStringLiteral("001"));
    QCOMPARE(device.state(), ConnectionState::Disconnected);
    QCOMPARE(connector.configuration().count(QStringLiteral("<Device ID=\"X\">")), 1);

    QVERIFY(connector.addRequiredDevice(Device(QStringLiteral("Y"), QStringLiteral("Lathe"),
                                               QStringLiteral("L1"), QStringLiteral("1.0;2.0"))));
    QCOMPARE(connector.requiredDevices().size(), 2);
    // The versions text is written as given, semicolon included.
    QVERIFY(connector.configuration().contains(QStringLiteral("<Versions>1.0;2.0</Versions>")));

    EventHubCapture capture;
    // A blank id is refused, and the list keeps its two devices.
    QVERIFY(!connector.addRequiredDevice(QStringLiteral(" ")));
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("addRequiredDevice"),
                                      QStringLiteral("no device id")),
                        1);
    QCOMPARE(connector.requiredDevices().size(), 2);
}

void tst_ConnectorConfiguration::setIdRenamesTheCommunicatorAndItsDevices()
{
    Connector connector(QStringLiteral("A"));
    QVERIFY(connector.addRequiredDevice(QStringLiteral("M")));
    QVERIFY(connector.setId(QStringLiteral("B")));
    QCOMPARE(connector.id(), QStringLiteral("B"));
    // The new id appears both in the communicator entry and in each device entry's CommunicatorID.
    QVERIFY(connector.configuration().contains(QStringLiteral("ID=\"B\"")));
    QVERIFY(
        connector.configuration().contains(QStringLiteral("<CommunicatorID>B</CommunicatorID>")));
    QVERIFY(
        !connector.configuration().contains(QStringLiteral("<CommunicatorID>A</CommunicatorID>")));
    QCOMPARE(connector.requiredDevices().size(), 1);
    // The address entry is carried over under the new id.
    QCOMPARE(connector.host(), QStringLiteral("127.0.0.1"));

    EventHubCapture capture;
    // A blank id is refused, and the old id stays.
    QVERIFY(!connector.setId(QStringLiteral("  ")));
    CORVANE_TRY_COMPARE(
        capture.count(c_critical, QStringLiteral("setId"), QStringLiteral("empty id not allowed")),
        1);
    QCOMPARE(connector.id(), QStringLiteral("B"));
}

void tst_ConnectorConfiguration::setIdRefusedByTheDocumentKeepsTheOldId()
{
    // The paths of the edit miss a section spelled in other case, so the renamed connector
    // finds no entry of its own when the document is read again.
    Connector connector(QStringLiteral("A"));
    const QString text =
        QStringLiteral("<DQP><communicatorlist><Communicator ID=\"A\" ADDR=\"h\" PORT=\"5\"/>"
                       "</communicatorlist></DQP>");
    // The lower-case section is accepted on reading.
    QVERIFY(connector.setConfiguration(text));

    EventHubCapture capture;
    // The rename is refused with the message setConfiguration logs when the edited document is
    // read back, and the id, text and host all stay.
    QVERIFY(!connector.setId(QStringLiteral("B")));
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("setConfiguration"),
                                      QStringLiteral("invalid communicator section")),
                        1);
    QCOMPARE(connector.id(), QStringLiteral("A"));
    QCOMPARE(connector.configuration(), text);
    QCOMPARE(connector.host(), QStringLiteral("h"));
}

void tst_ConnectorConfiguration::idWithAQuoteStillAddressesItsEntry()
{
    // An id with quotes, which an ID attribute can only hold escaped, still lets the connector
    // initialize.
    Connector connector(QStringLiteral("line \"4\""));
    QVERIFY(connector.isInitialized());
    // The edit finds the entry for this id despite its quotes.
    QVERIFY(connector.setCommuicator(QStringLiteral("plant"), 4321));
    QCOMPARE(connector.host(), QStringLiteral("plant"));
    QCOMPARE(connector.port(), quint16(4321));

    QVERIFY(connector.addRequiredDevice(QStringLiteral("M")));
    QVERIFY(connector.addRequiredDevice(QStringLiteral("N")));
    // The entries of this communicator are replaced, not piled up.
    QCOMPARE(connector.configuration().count(QStringLiteral("<Device ID=\"M\">")), 1);

    // Renaming from the quoted id keeps the address and both devices.
    QVERIFY(connector.setId(QStringLiteral("line 5")));
    QCOMPARE(connector.id(), QStringLiteral("line 5"));
    QCOMPARE(connector.host(), QStringLiteral("plant"));
    QCOMPARE(connector.requiredDevices().size(), 2);
}

QTEST_GUILESS_MAIN(tst_ConnectorConfiguration)
#include "tst_connectorconfiguration.moc"
