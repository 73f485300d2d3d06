// Ids in the connector's configuration edits: whatever characters an id holds, the edit paths
// address its entries; an id that the document cannot hold is refused.

#include "configurationdocuments.h"
#include "eventhubcapture.h"
#include "kestrum/dqp/connector.h"
#include "tests/support/testdeadline.h"

#include <QtTest>

using namespace Kestrum::DQP;

namespace {

const QString c_critical = QStringLiteral("CRITICAL");

using ConfigurationDocuments::communicatorList;
using ConfigurationDocuments::document;

} // namespace

// Each test slot has a _data partner whose rows QtTest runs through it one by one; every row
// builds its own connector, so no state is carried from row to row.
class tst_ConnectorIds : public QObject
{
    Q_OBJECT

private slots:
    void idsRoundTripThroughTheEdits_data();
    void idsRoundTripThroughTheEdits();
    void unaddressableIdsAreRefused_data();
    void unaddressableIdsAreRefused();
    void constructorRefusesWhatSetIdRefuses_data();
    void constructorRefusesWhatSetIdRefuses();
    void addingAListedDeviceChangesNothing_data();
    void addingAListedDeviceChangesNothing();
};

// Each id gets two rows: one where the constructor takes it, and one where setId moves a connector
// from "plain" to it. Both ways of setting the id must then address the same entries. The twelve
// ids give 24 rows.
void tst_ConnectorIds::idsRoundTripThroughTheEdits_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("renamed");

    // The first member names the row and the second is the id under test. The ids cover the five
    // characters XML escapes, text that only looks like a reference, whitespace inside the id, and
    // a character outside the basic plane, which QString holds as a surrogate pair.
    const QList<QPair<const char*, QString>> ids = {
        {"ampersand", QStringLiteral("line&5")},
        {"less than", QStringLiteral("line<5")},
        {"greater than", QStringLiteral("line>5")},
        {"apostrophe", QStringLiteral("line's")},
        {"double quote", QStringLiteral("line \"5\"")},
        {"all five", QStringLiteral("&<>'\"")},
        // Written as they stand, never read as references.
        {"entity text", QStringLiteral("&amp;&lt;")},
        {"character reference text", QStringLiteral("&#65;&#x42;")},
        {"braces and brackets", QStringLiteral("{a}[b]")},
        {"inner line break", QStringLiteral("a\nb\tc")},
        {"carriage return", QStringLiteral("a\rb")},
        {"beyond the basic plane", QStringLiteral("tree \U0001F332")},
    };
    for (const auto& row : ids) {
        // The names come out as "ampersand, constructed" and "ampersand, renamed", which keeps the
        // two paths apart in the test output.
        QTest::addRow("%s, constructed", row.first) << row.second << false;
        QTest::addRow("%s, renamed", row.first) << row.second << true;
    }
}

void tst_ConnectorIds::idsRoundTripThroughTheEdits()
{
    QFETCH(QString, id);
    QFETCH(bool, renamed);

    // In the renamed case the connector starts with a plain id, so setId has to carry an identity
    // that is already set over to the odd id.
    Connector connector(renamed ? QStringLiteral("plain") : id);
    if (renamed)
        QVERIFY(connector.setId(id));
    QCOMPARE(connector.id(), id);
    QVERIFY(connector.isInitialized());

    // This is the first edit that has to find the connector's entry under the id; reading host and
    // port back shows it wrote where the reading looks.
    QVERIFY(connector.setCommuicator(QStringLiteral("10.0.0.5"), 4000));
    QCOMPARE(connector.host(), QStringLiteral("10.0.0.5"));
    QCOMPARE(connector.port(), quint16(4000));

    QVERIFY(connector.addRequiredDevice(QStringLiteral("M")));
    QVERIFY(connector.addRequiredDevice(Device(QStringLiteral("N"), QStringLiteral("Lathe"),
                                               QStringLiteral("L1"), QStringLiteral("1.0"))));
    // The snapshot is taken after both adds, so repeating M is compared against a document that
    // already lists it.
    const QString listed = connector.configuration();
    // A device already listed changes nothing.
    QVERIFY(connector.addRequiredDevice(QStringLiteral("M")));
    QCOMPARE(connector.configuration(), listed);
    // Exactly one Device element per id: the repeated add of M wrote no second one.
    QCOMPARE(connector.configuration().count(QStringLiteral("<Device ID=\"M\">")), 1);
    QCOMPARE(connector.configuration().count(QStringLiteral("<Device ID=\"N\">")), 1);
    QCOMPARE(connector.requiredDevices().size(), 2);

    // The stored document, read back by a connector of the same id, gives the same settings.
    Connector reader(id);
    // A fresh connector parses the stored text, and it only counts the entries that carry its own
    // id, so matching settings show the id survived the writing.
    QVERIFY(reader.setConfiguration(connector.configuration()));
    QCOMPARE(reader.id(), id);
    QCOMPARE(reader.host(), QStringLiteral("10.0.0.5"));
    QCOMPARE(reader.port(), quint16(4000));
    // Each device becomes "id/type/name" and the list is sorted, so the order of devices in the
    // document does not matter.
    QStringList required;
    for (const Device& device : reader.requiredDevices())
        required << device.id() + QLatin1Char('/') + device.type() + QLatin1Char('/') +
                        device.name();
    required.sort();
    QCOMPARE(required, QStringList({QStringLiteral("M/M/001"), QStringLiteral("N/Lathe/L1")}));

    // Renaming away from the id still finds its entries.
    QVERIFY(connector.setId(QStringLiteral("next")));
    QCOMPARE(connector.id(), QStringLiteral("next"));
    QCOMPARE(connector.host(), QStringLiteral("10.0.0.5"));
    QCOMPARE(connector.requiredDevices().size(), 2);
    QCOMPARE(
        connector.configuration().count(QStringLiteral("<CommunicatorID>next</CommunicatorID>")),
        2);
}

// Each id must be refused by setId. The row names say what makes each one unaddressable.
void tst_ConnectorIds::unaddressableIdsAreRefused_data()
{
    QTest::addColumn<QString>("id");

    // The document's reader trims the id and XML holds no control character or lone
    // surrogate, so none of these could find its own entry again.
    QTest::newRow("leading blank") << QStringLiteral(" line");
    QTest::newRow("trailing blank") << QStringLiteral("line ");
    QTest::newRow("trailing line break") << QStringLiteral("line\n");
    QTest::newRow("control character") << QStringLiteral("line\x01");
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + QStringLiteral("line");
}

// A refused id must leave the connector exactly as it was and log one critical record from setId.
void tst_ConnectorIds::unaddressableIdsAreRefused()
{
    QFETCH(QString, id);

    // The communicator entry gives the document content, so the comparison with before would show
    // any stray change.
    Connector connector(QStringLiteral("plain"));
    QVERIFY(connector.setCommuicator(QStringLiteral("10.0.0.5"), 4000));
    const QString before = connector.configuration();

    // The capture starts right before the call, so it only counts records that follow from setId.
    EventHubCapture capture;
    QVERIFY(!connector.setId(id));
    // Records may arrive late, so the setId record is waited for. After sync, a total of one
    // critical record shows nothing else was logged.
    CORVANE_TRY_COMPARE(capture.count(c_critical, QStringLiteral("setId")), 1);
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(c_critical, QString()), 1);
    // Only the prefix of the message is fixed; on failure QVERIFY2 prints the whole message.
    QVERIFY2(capture.records().first().message.startsWith(QStringLiteral("id cannot be addressed")),
             qPrintable(capture.records().first().message));
    QCOMPARE(connector.id(), QStringLiteral("plain"));
    QCOMPARE(connector.configuration(), before);
    QCOMPARE(connector.host(), QStringLiteral("10.0.0.5"));
}

// The blank-only id is refused as empty, like the empty one, while ids with a blank at the edge
// are refused as unaddressable.
void tst_ConnectorIds::constructorRefusesWhatSetIdRefuses_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("refusal");

    const QString unaddressable = QStringLiteral("id cannot be addressed in the configuration");
    QTest::newRow("empty") << QString() << QStringLiteral("empty id not allowed");
    QTest::newRow("blanks only") << QStringLiteral("  ") << QStringLiteral("empty id not allowed");
    QTest::newRow("leading blank") << QStringLiteral(" line") << unaddressable;
    QTest::newRow("trailing line break") << QStringLiteral("line\n") << unaddressable;
    QTest::newRow("control character") << QStringLiteral("line\x01") << unaddressable;
    // A lone low surrogate (0xdc00), next to the lone high surrogate used in the setId rows.
    QTest::newRow("lone surrogate")
        << QString(QChar(0xdc00)) + QStringLiteral("line") << unaddressable;
}

// Constructed with an id that setId refuses, a connector says so with setId's line and stays
// without configuration; its edits, which could not find its entry, are refused with their
// reason, and it does not connect.
void tst_ConnectorIds::constructorRefusesWhatSetIdRefuses()
{
    QFETCH(QString, id);
    QFETCH(QString, refusal);

    EventHubCapture capture;
    // The capture is live during construction, so the constructor's refusal is counted under the
    // source "setId".
    Connector connector(id);
    QVERIFY(capture.sync());
    QCOMPARE(capture.count(c_critical, QString()), 1);
    QCOMPARE(capture.count(c_critical, QStringLiteral("setId")), 1);
    QVERIFY2(capture.records().first().message.startsWith(refusal),
             qPrintable(capture.records().first().message));
    // The refused id is still kept as given, but no configuration is built for it.
    QCOMPARE(connector.id(), id);
    QVERIFY(connector.configuration().isEmpty());

    // Clearing keeps the constructor's record out of the counts of the edits below.
    capture.clear();
    QVERIFY(!connector.setCommuicator(QStringLiteral("10.0.0.5"), 4000));
    QVERIFY(!connector.setIdentification(Device(QStringLiteral("Reader"), QStringLiteral("R1"),
                                                QStringLiteral("1.0"), PublishedEvents(),
                                                SubscribedEvents())));
    QVERIFY(!connector.addRequiredDevice(QStringLiteral("M")));
    QVERIFY(capture.sync());
    // The id as the record can hold it is no part of the comparison.
    QStringList refused;
    // The sources are collected in order, so the comparison also checks that each edit logged its
    // refusal once and in the order the calls were made.
    for (const EventHubCapture::Record& record : capture.records()) {
        if (record.kind == c_critical &&
            record.message.startsWith(QStringLiteral("no entry for the connector's id")))
            refused << record.source;
    }
    QCOMPARE(refused,
             QStringList({QStringLiteral("setCommunicator"), QStringLiteral("setIdentification"),
                          QStringLiteral("addRequiredDevice")}));
    // Three critical records in all: the edits logged nothing besides their refusals.
    QCOMPARE(capture.count(c_critical, QString()), 3);
    QVERIFY(connector.configuration().isEmpty());
    QVERIFY(connector.host().isEmpty());
    // Without a communicator entry there is nothing to connect to, so activation fails.
    QVERIFY(!connector.activate());
}

void tst_ConnectorIds::addingAListedDeviceChangesNothing_data()
{
    // Each row is text put inside the Device element of the prepared document; the empty row puts
    // nothing there.
    QTest::addColumn<QString>("communicatorID");

    // Entries that the edit's path does not name but the reading takes for this communicator.
    QTest::newRow("entry for any communicator") << QString();
    QTest::newRow("communicator id in other case")
        << QStringLiteral("<CommunicatorID>a</CommunicatorID>");
    QTest::newRow("communicator id with blanks")
        << QStringLiteral("<CommunicatorID> A </CommunicatorID>");
}

void tst_ConnectorIds::addingAListedDeviceChangesNothing()
{
    QFETCH(QString, communicatorID);

    Connector connector(QStringLiteral("A"));
    // The document holds communicator A at host h, port 5, and device M, with the row's text
    // placed before its DeviceType.
    const QString text =
        document(communicatorList(QStringLiteral("A"), QStringLiteral("h"), QStringLiteral("5")) +
                 QStringLiteral("<DeviceList><Device ID=\"M\">%1<DeviceType>M</DeviceType>"
                                "<DeviceName>001</DeviceName></Device></DeviceList>")
                     .arg(communicatorID));
    // The reading takes device M as one for A in every row, as the count of one shows.
    QVERIFY(connector.setConfiguration(text));
    QCOMPARE(connector.requiredDevices().size(), 1);

    // Adding M again must not write a second entry in the form the edit would use: the text stays
    // byte for byte the same.
    QVERIFY(connector.addRequiredDevice(QStringLiteral("M")));
    QCOMPARE(connector.configuration(), text);
    QCOMPARE(connector.requiredDevices().size(), 1);
}

// The tests need an event loop but no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(tst_ConnectorIds)
#include "tst_connectorids.moc"
