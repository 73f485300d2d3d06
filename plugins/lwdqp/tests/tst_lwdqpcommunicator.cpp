#include "lwdqponstandin.h"
#include "tests/support/testdeadline.h"

#include <QXmlStreamReader>

// LwDqp against the stand-in DQP communicator: the identity and subscriptions it registers,
// the requests to the machines that come up, events and answers from them, and a connection
// that goes away.
class TestLwDqpCommunicator : public QObject
{
    Q_OBJECT

    static QString machine() { return QLatin1String(LwDqpOnStandIn::c_machine); }

    // Gives the metatype name of each record in received order, so a test can compare the kind and
    // sequence of records without comparing their contents.
    static QStringList typeNames(const QVariantList& records)
    {
        QStringList names;
        for (const QVariant& record : records)
            names << QString::fromLatin1(record.typeName());
        return names;
    }

    // "TYPE#SUBTYPE" of every "Event" inside the element `list` of a packet's record.
    static QStringList events(const QString& record, const QString& list)
    {
        // A start tag of `list` sets `inside` and its end tag clears it, so only Event elements
        // within that list count; a missing SUBTYPE yields an empty part, as in "DEVICE_READY#".
        QStringList found;
        QXmlStreamReader reader(record);
        bool inside = false;
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement() && reader.name() == list)
                inside = true;
            else if (reader.isEndElement() && reader.name() == list)
                inside = false;
            else if (inside && reader.isStartElement() && reader.name() == QLatin1String("Event"))
                found << QStringLiteral("%1#%2").arg(
                    reader.attributes().value(QLatin1String("TYPE")).toString(),
                    reader.attributes().value(QLatin1String("SUBTYPE")).toString());
        }
        return found;
    }

    // Returns the text of the first element called `name` in document order at any depth, or an
    // empty string when there is none.
    static QString childText(const QString& record, const QString& name)
    {
        QXmlStreamReader reader(record);
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
                return reader.readElementText();
        }
        return QString();
    }

    // The four requests each machine gets when it announces itself or reports ready, in the order
    // they are sent; the tests compare them as ordered lists.
    static QStringList listRequests()
    {
        return {"NotificationList", "MaintenanceDefinitionList", "ConditionDefinitionList",
                "WwCapabilities"};
    }

private slots:
    // Fails the whole run at once if the plugin cannot be loaded, instead of in every test.
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    void registersIdentityAndSubscriptions()
    {
        // Created before the fixture, so the "connected" line logged while connecting is captured.
        LogCapture log("lwdqp");
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.registered());
        const auto identification =
            dqp.communicator.packets(QStringLiteral("Request"), QStringLiteral("Identification"));
        QCOMPARE(identification.size(), 1);
        QCOMPARE(childText(identification.first().record, "DeviceType"), QStringLiteral("Corvane"));
        QCOMPARE(childText(identification.first().record, "DeviceName"),
                 QStringLiteral("Lathewatch_DQP"));
        QCOMPARE(childText(identification.first().record, "Version"), QStringLiteral("dev"));
        // The device type and name sent in the identification are expected to be the last two
        // segments of the client path.
        QCOMPARE(dqp.communicator.clientPath(), QStringLiteral("Plant.Corvane.Lathewatch_DQP"));

        const auto registration =
            dqp.communicator.packets(QStringLiteral("Request"), QStringLiteral("SubscribedEvents"));
        QCOMPARE(registration.size(), 1);
        // The plugin publishes no events; it only subscribes.
        QCOMPARE(events(registration.first().record, "PublishedEvents"), QStringList());
        // The comparison is ordered; events registered without a subtype show an empty part after
        // "#".
        QCOMPARE(events(registration.first().record, "SubscribedEvents"),
                 QStringList({"DEVICE_READY#",
                              "LATHEWATCH_STATE#",
                              "LATHEWATCH_OPDATA#",
                              "LATHEWATCH_SWVER#",
                              "LATHEWATCH_ORDERDATA#",
                              "LATHEWATCH_RAWDATA#",
                              "NOTIFICATION_CHANGED#ADD",
                              "NOTIFICATION_CHANGED#REMOVE",
                              "NOTIFICATION_CHANGED#REMOVE_ALL",
                              "MAINTENANCE_CHANGED#",
                              "MAINTENANCE_ACTUALVALUES_CHANGED#",
                              "CONDITION_GROUPS_CHANGED#FULL",
                              "CONDITION_DEFINITIONS_CHANGED#FULL",
                              "WW_IDENTIFICATION_CHANGED#",
                              "WW_STATE_CHANGED#",
                              "CONDITION_ACTUALVALUES_CHANGED#ADD",
                              "WORKPIECE_CHANGED#",
                              "DEVICE_CONNECT#",
                              "DEVICE_DISCONNECT#",
                              "SHUTDOWN#"}));
        // The connected message has to appear exactly once for a single connection.
        CORVANE_TRY_COMPARE(
            log.lines(QtInfoMsg).count(LogCapture::quoted("connected to DQP communicator")), 1);
    }

    void announcedMachineIsAskedForItsLists()
    {
        LogCapture log("lwdqp");
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.registered());
        // The marker is announced before the machine; the expected list holds only the machine's
        // requests, so whatever the marker is asked for does not show in deviceRequests.
        QVERIFY(dqp.announce(QLatin1String(LwDqpOnStandIn::c_marker)));
        QVERIFY(dqp.announce(machine()));
        QVERIFY(dqp.sync());
        QStringList expected;
        for (const QString& list : listRequests())
            expected << QStringLiteral("%1 %2 Get").arg(machine(), list);
        QCOMPARE(dqp.deviceRequests(), expected);
        // The debug line names only the three list requests; WwCapabilities is sent too but is not
        // mentioned in it.
        QVERIFY(log.lines(QtDebugMsg)
                    .contains(LogCapture::quoted(
                        "Requesting NotificationList, MaintenanceDefinitionList and "
                        "ConditionDefinitionList from Plant.Lathewatch.M7")));
    }

    // A machine that says it is ready is asked for its lists again, and its serial is kept for
    // the records that follow without one.
    void deviceReady_data()
    {
        QTest::addColumn<QString>("content");
        // A row whose serial ends up empty expects the missing-serial warning and the later record
        // to be dropped.
        QTest::addColumn<QString>("serial"); // empty: none recorded, with the warning

        QTest::newRow("with serial") << "<DeviceReady SERIAL=\"S5\"/>"
                                     << "S5";
        // With several DeviceReady elements the serial of the last one is kept: S4 then S5 leaves
        // S5.
        QTest::newRow("nested, last one counts")
            << "<Ready><DeviceReady SERIAL=\"S4\"/><DeviceReady SERIAL=\"S5\"/></Ready>"
            << "S5";
        QTest::newRow("without serial") << "<DeviceReady/>" << QString();
        // An empty serial would file the machine's later records under machine "".
        QTest::newRow("empty serial") << "<DeviceReady SERIAL=\"\"/>" << QString();
    }

    // Checks both that a ready machine is asked for its lists again and that its serial is used
    // for a record that carries none.
    void deviceReady()
    {
        QFETCH(QString, content);
        QFETCH(QString, serial);
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        // Created after the fixture is ready, so startup lines do not enter the exact warning
        // comparison.
        LogCapture log("lwdqp");
        dqp.communicator.raiseDeviceEvent(machine(), "DEVICE_READY", QString(), content);
        CORVANE_TRY_COMPARE(dqp.requestsTo(machine()), listRequests());
        // An empty SERIAL attribute gets the same warning as a missing one.
        QCOMPARE(log.lines(QtWarningMsg),
                 serial.isEmpty() ? quotedLines({"Received DeviceReady from Plant.Lathewatch.M7, "
                                                 "but SERIAL attribute is missing."})
                                  : QStringList());

        log.clear();
        // The software-version record carries no SERIALNO, so it can only be filed under the
        // serial kept from DeviceReady.
        dqp.communicator.raiseDeviceEvent(machine(), "LATHEWATCH_SWVER", QString(),
                                          "<VERSION>1.0</VERSION>");
        if (serial.isEmpty()) {
            CORVANE_TRY_COMPARE(log.lines(QtWarningMsg),
                                quotedLines({"Received data from a device without known serialno: "
                                             "Plant.Lathewatch.M7"}));
            // Without a known serial the record is dropped rather than delivered with an empty
            // machine.
            QCOMPARE(dqp.lwdqp.received.count(), 0);
        } else {
            CORVANE_TRY_COMPARE(dqp.lwdqp.received.count(), 1);
            // machines() holds one entry, the serial taken from the ready event.
            QCOMPARE(dqp.lwdqp.machines(), QVariantList{serial});
        }
    }

    // A sender without a complete path has no device id: the requests meant for it must not go
    // to the communicator itself, neither when it says it is ready nor when a target asks for
    // the lists of every machine.
    void noRequestsWithoutDevice()
    {
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        LogCapture log("lwdqp");
        // The path's middle segment is empty, so no device id can be formed from it.
        dqp.communicator.raiseDeviceEvent("Plant..M9", "DEVICE_READY", QString(),
                                          "<DeviceReady SERIAL=\"S9\"/>");
        // The four refusals caused by the ready event are logged before the direct request below,
        // which keeps the order of the five expected warnings fixed.
        CORVANE_TRY_VERIFY(!log.lines(QtWarningMsg).isEmpty());
        // A null QVariant as the target lets machineRequest address every machine, including the
        // sender without a device id.
        QMetaObject::invokeMethod(dqp.lwdqp.object.get(), "machineRequest", Qt::DirectConnection,
                                  Q_ARG(QString, QStringLiteral("NotificationList")),
                                  Q_ARG(QVariant, QVariant()));
        QVERIFY(dqp.sync());
        QCOMPARE(
            dqp.communicator.packets(QStringLiteral("Request"), QStringLiteral("NotificationList"))
                .size(),
            1); // the marker's
        // Four warnings come from the ready event, in listRequests order, and the fifth from the
        // direct NotificationList request.
        QCOMPARE(
            log.lines(QtWarningMsg),
            quotedLines({"Not requesting <NotificationList/> from a device without id",
                         "Not requesting <MaintenanceDefinitionList/> from a device without id",
                         "Not requesting <ConditionDefinitionList/> from a device without id",
                         "Not requesting <WwCapabilities/> from a device without id",
                         "Not requesting <NotificationList/> from a device without id"}));
    }

    void eventReachesTheHost()
    {
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        // The machine in the record comes from SERIALNO in the content, while the source is the
        // sender's path.
        dqp.communicator.raiseDeviceEvent(machine(), "LATHEWATCH_STATE", "ANY",
                                          "<SERIALNO>S1</SERIALNO><STATUS>3</STATUS>");
        CORVANE_TRY_COMPARE(dqp.lwdqp.received.count(), 1);
        QCOMPARE(dqp.lwdqp.machines(), QVariantList{"S1"});
        QCOMPARE(dqp.lwdqp.sources(), QVariantList{machine()});
        // STATUS 3 ends up as the state field of the StateV1 record.
        QCOMPARE(dqp.lwdqp.records().first().value<StateV1>().state, 3);

        // Stopped, it gives the connection up and does not come back.
        dqp.lwdqp.datasource()->stop();
        // Stopping closes the connection; the wait below then shows that no new connection is
        // made, since connectionCount counts every connection opened so far.
        CORVANE_TRY_COMPARE(dqp.communicator.openConnections(), 0);
        QTest::qWait(1500);
        QCOMPARE(dqp.communicator.connectionCount(), 1);
    }

    void listAnswersBecomeRecords()
    {
        LwDqpOnStandIn dqp;
        dqp.answer("NotificationList", "<NotificationList SERIAL=\"S1\"/>");
        dqp.answer("MaintenanceDefinitionList",
                   "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/>");
        dqp.answer("ConditionDefinitionList",
                   "<ConditionDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/>");
        QVERIFY(dqp.registered());
        QVERIFY(dqp.announce(machine()));
        // Three answers give five records: the notification list only becomes a remove-all record,
        // while the maintenance and condition lists each give a definitions record followed by a
        // list record; WwCapabilities has no answer and gives none.
        CORVANE_TRY_COMPARE(dqp.lwdqp.received.count(), 5);
        QCOMPARE(typeNames(dqp.lwdqp.records()),
                 QStringList({"NotificationsRemoveAllV1", "MaintenanceDefinitionsV1",
                              "MaintenanceDefinitionList", "ConditionDefinitionsV2",
                              "ConditionDefinitionList"}));
        for (const QVariant& name : dqp.lwdqp.machines())
            QCOMPARE(name.toString(), QStringLiteral("S1"));
        for (const QVariant& source : dqp.lwdqp.sources())
            QCOMPARE(source.toString(), machine());
    }

    // The capabilities answer asks for what the machine announced, identification first, and
    // the answers to those requests become records.
    void capabilitiesLeadToFollowUps()
    {
        LwDqpOnStandIn dqp;
        // The capabilities answer announces State and Identification; the follow-up requests below
        // depend on these two elements.
        dqp.answer("WwCapabilities", "<WwCapabilities SERIAL=\"S1\"><State>1</State>"
                                     "<Identification>1</Identification></WwCapabilities>");
        dqp.answer("WwIdentification",
                   "<WwIdentification SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"en\">"
                   "<ProductInstanceUri>u</ProductInstanceUri><Manufacturer>m</Manufacturer>"
                   "<Model>p</Model><DeviceClass>d</DeviceClass><SerialNumber>1</SerialNumber>"
                   "<YearOfConstruction>2020</YearOfConstruction></WwIdentification>");
        dqp.answer("WwState", "<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/>");
        QVERIFY(dqp.registered());
        QVERIFY(dqp.announce(machine()));
        CORVANE_TRY_COMPARE(typeNames(dqp.lwdqp.records()),
                            QStringList({"WwCapabilities", "WwIdentification", "WwState"}));
        QStringList expected = listRequests();
        // The follow-ups come after the four list requests, identification before state, although
        // State comes first in the answer.
        expected << "WwIdentification"
                 << "WwState";
        QCOMPARE(dqp.requestsTo(machine()), expected);
        // The two announced capabilities are expected to yield flags 3 in the capabilities record.
        QCOMPARE(dqp.lwdqp.records().first().value<WwCapabilities>().flags, quint32(3));
        for (const QVariant& source : dqp.lwdqp.sources())
            QCOMPARE(source.toString(), machine());
    }

    // A target asks for a list again: every machine with a known serial, in the order of their
    // device ids; what is no list asks nobody.
    void machineRequest_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("body");

        QTest::newRow("notifications") << "NotificationList"
                                       << "NotificationList";
        QTest::newRow("maintenance") << "MaintenanceDefinitionList"
                                     << "MaintenanceDefinitionList";
        QTest::newRow("conditions") << "ConditionDefinitionList"
                                    << "ConditionDefinitionList";
        // WwCapabilities is sent on announce, but machineRequest does not treat it as a list and
        // asks nobody.
        QTest::newRow("capabilities are no list") << "WwCapabilities" << QString();
        // The request name is matched case-sensitively, so a lower-case name asks nobody.
        QTest::newRow("case matters") << "notificationlist" << QString();
    }

    void machineRequest()
    {
        QFETCH(QString, request);
        QFETCH(QString, body);
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        // "other" gets a serial from its software-version event below; "silent" never sends one
        // and so must not be asked.
        const QString other = QStringLiteral("Plant.Lathewatch.A1");
        const QString silent = QStringLiteral("Plant.Lathewatch.B1");
        QVERIFY(dqp.announce(other));
        QVERIFY(dqp.announce(silent));
        dqp.communicator.raiseDeviceEvent(machine(), "LATHEWATCH_SWVER", QString(),
                                          "<SERIALNO>S7</SERIALNO><VERSION>1</VERSION>");
        dqp.communicator.raiseDeviceEvent(other, "LATHEWATCH_SWVER", QString(),
                                          "<SERIALNO>S1</SERIALNO><VERSION>1</VERSION>");
        // Both records have to arrive before the request, since only machines with a known serial
        // are asked.
        CORVANE_TRY_COMPARE(dqp.lwdqp.received.count(), 2);
        // Drops the requests made while announcing so only those caused by machineRequest are
        // compared.
        dqp.communicator.clearPackets();

        QMetaObject::invokeMethod(dqp.lwdqp.object.get(), "machineRequest", Qt::DirectConnection,
                                  Q_ARG(QString, request), Q_ARG(QVariant, QVariant()));
        QVERIFY(dqp.sync());
        // A1 comes before M7, matching the device-id order in which machines are asked.
        const QStringList expected =
            body.isEmpty() ? QStringList()
                           : QStringList{QStringLiteral("%1 %2 Get").arg(other, body),
                                         QStringLiteral("%1 %2 Get").arg(machine(), body)};
        QCOMPARE(dqp.deviceRequests(), expected);
    }

    // The connector connects again after the communicator went away; the change is logged once
    // each way, and machines announced on the new connection are asked again.
    void reconnectsAfterTheCommunicatorWentAway()
    {
        LogCapture log("lwdqp");
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        // Closing the connections from the communicator's side makes the plugin see a disconnect
        // and connect again.
        dqp.communicator.closeConnections();
        // A count of 2 means exactly one reconnection since the fixture was built.
        CORVANE_TRY_COMPARE(dqp.communicator.connectionCount(), 2);
        CORVANE_TRY_COMPARE(
            dqp.communicator.packets(QStringLiteral("Request"), QStringLiteral("SubscribedEvents"))
                .size(),
            1);
        // The connected line is logged on each connection and the disconnect warning once for the
        // single drop.
        CORVANE_TRY_COMPARE(
            log.lines(QtInfoMsg).count(LogCapture::quoted("connected to DQP communicator")), 2);
        QCOMPARE(
            log.lines(QtWarningMsg).count(LogCapture::quoted("disconnected from DQP communicator")),
            1);
        // After reconnecting, a newly announced machine is again asked for all four lists.
        QVERIFY(dqp.announce(machine()));
        QCOMPARE(dqp.requestsTo(machine()), listRequests());
    }
};

// Creates a QCoreApplication, so the tests run without a GUI.
QTEST_GUILESS_MAIN(TestLwDqpCommunicator)
#include "tst_lwdqpcommunicator.moc"
