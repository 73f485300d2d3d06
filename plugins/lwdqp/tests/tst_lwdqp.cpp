/*
 * Tests the LwDqp data-source plug-in as built, loaded through QPluginLoader and driven without a
 * real communicator. Each case builds its own LwDqpUnderTest, pushes events and answers into the
 * object's slots and then checks two things: the records caught by the dataReceived and dataParsed
 * spies, and the lines LogCapture took from the "lwdqp" category. Data-driven cases pair a _data
 * function that adds columns and rows with a case that reads them through QFETCH in the same
 * column order. Some cases lower the maxDevices or maxConditionTags properties and change the
 * logging filter rules, then set the rules back to empty at their end.
 */
#include "lwdqpundertest.h"

#include <QJsonObject>
#include <QLoggingCategory>

// The plug-in core: identity, settings, the event dispatch table, the answer dispatch by root
// element, the serial of each device and the time filled in for records without one.
class TestLwDqp : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every other case, so a plug-in that will not load fails here with the loader's
    // error already printed as a warning; QtTest then skips the rest rather than calling
    // metaObject() on a null instance.
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    void identity()
    {
        // A loader of its own, used only for the plug-in's embedded JSON metadata, which
        // metaData() reads without creating the instance.
        QPluginLoader loader(QDir(qEnvironmentVariable("CORVANE_BUILD_DIR") + "/plugins")
                                 .filePath(QStringLiteral("liblwdqp.so")));
        const QJsonObject meta = loader.metaData();
        // The interface id and class name sit at the top level of the metadata; the plug-in's own
        // keys, such as TYPE, sit under "MetaData".
        QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral("com.ostrel.lwdqp"));
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("LwDqp"));
        QCOMPARE(meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("TYPE")),
                 QJsonValue(QStringLiteral("DATASOURCE")));
        LwDqpUnderTest lwdqp;
        // The name the host sees begins with a lower-case letter, unlike the class name checked
        // above.
        QCOMPARE(lwdqp.datasource()->getPluginName(), QStringLiteral("lwDqp"));
    }

    // Each row is one configuration handed to init and whether init must accept it. Ports are
    // given as strings: 0 through 65535 are accepted, and 65536, -1, a word or an empty string are
    // refused. A missing section or a missing port is accepted.
    void settings_data()
    {
        QTest::addColumn<QVariantMap>("config");
        QTest::addColumn<bool>("result");

        // Wraps the given keys in the "dqp" section, the only section these rows vary.
        auto dqp = [](const QVariantMap& keys) {
            return QVariantMap{{QStringLiteral("dqp"), keys}};
        };
        QTest::newRow("no section") << QVariantMap() << true;
        QTest::newRow("host only") << dqp({{"host", "10.0.0.2"}}) << true;
        QTest::newRow("host and port") << dqp({{"host", "10.0.0.2"}, {"port", "4001"}}) << true;
        QTest::newRow("port 0") << dqp({{"port", "0"}}) << true;
        QTest::newRow("port 65535") << dqp({{"port", "65535"}}) << true;
        QTest::newRow("port 65536") << dqp({{"port", "65536"}}) << false;
        QTest::newRow("negative port") << dqp({{"port", "-1"}}) << false;
        QTest::newRow("port not a number") << dqp({{"port", "dqp"}}) << false;
        QTest::newRow("empty port") << dqp({{"port", ""}}) << false;
    }

    void settings()
    {
        QFETCH(QVariantMap, config);
        QFETCH(bool, result);
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        QVariantMap shared;
        // The constructor has already run init and start with its own settings, so this is a
        // second init on a running object and its result must depend on the row alone.
        QCOMPARE(lwdqp.datasource()->init(&config, &shared), result);
        // A refused port gives exactly one warning line and an accepted one gives none.
        QCOMPARE(log.lines(QtWarningMsg),
                 result ? QStringList() : quotedLines({"Invalid port configuration"}));
        // No row may write anything into the shared map.
        QVERIFY(shared.isEmpty());
    }

    // Starting says ok whether or not a communicator can be reached: the host only looks at the
    // flag, and the connector keeps trying on its own.
    void startReportsOk()
    {
        // The constructor's settings point at a loopback address where nothing listens; start is
        // called again here after an init with an empty config.
        LwDqpUnderTest lwdqp;
        QVariantMap config;
        QVariantMap shared;
        QVERIFY(lwdqp.datasource()->init(&config, &shared));
        // Set to false first, so a start that never writes the flag makes the check fail.
        bool ok = false;
        lwdqp.datasource()->start(&ok);
        QVERIFY(ok);
    }

    // Each row is an event type, its subtype and its content, plus the type name of the one record
    // expected; an empty name means no record at all.
    void dispatch_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("subtype");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("recordType");

        // The contents are shared across rows so that only type and subtype decide the outcome;
        // each carries serial S1 and, where the parser reads one, a fixed time.
        const QString state =
            QStringLiteral("<Event><SERIALNO>S1</SERIALNO><STATUS>3</STATUS></Event>");
        const QString notification = QStringLiteral(
            "<Event><Notification ID=\"7\" TIME=\"2026-03-01T10:00:00\"><Message TYPE=\"1\">"
            "Door open</Message></Notification><Serial>S1</Serial></Event>");
        const QString values = QStringLiteral(
            "<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"><ActualValue ID=\"c\">1"
            "</ActualValue></ActualValues>");
        // For LATHEWATCH_STATE the subtype is not looked at, whether it is "WHATEVER" or empty.
        QTest::newRow("state, any subtype") << "LATHEWATCH_STATE"
                                            << "WHATEVER" << state << "StateV1";
        QTest::newRow("state, empty subtype") << "LATHEWATCH_STATE"
                                              << "" << state << "StateV1";
        // The type is matched with its exact case: the lower-case spelling yields nothing.
        QTest::newRow("type is case-sensitive") << "lathewatch_state"
                                                << "" << state << "";
        // For NOTIFICATION_CHANGED the subtype picks the record type; only ADD, REMOVE and
        // REMOVE_ALL in upper case are known.
        QTest::newRow("notification ADD") << "NOTIFICATION_CHANGED"
                                          << "ADD" << notification << "NotificationsAddV1";
        QTest::newRow("notification REMOVE") << "NOTIFICATION_CHANGED"
                                             << "REMOVE" << notification << "NotificationsRemoveV1";
        QTest::newRow("notification REMOVE_ALL")
            << "NOTIFICATION_CHANGED"
            << "REMOVE_ALL" << notification << "NotificationsRemoveAllV1";
        QTest::newRow("notification, lower-case subtype") << "NOTIFICATION_CHANGED"
                                                          << "remove" << notification << "";
        QTest::newRow("notification, other subtype") << "NOTIFICATION_CHANGED"
                                                     << "FULL" << notification << "";
        // Condition values produce a record only for ADD.
        QTest::newRow("condition values ADD") << "CONDITION_ACTUALVALUES_CHANGED"
                                              << "ADD" << values << "ConditionDatasV2";
        QTest::newRow("condition values, other subtype") << "CONDITION_ACTUALVALUES_CHANGED"
                                                         << "REMOVE" << values << "";
        // The woodworking types, like the state, accept any subtype.
        const QString wwState =
            QStringLiteral("<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/>");
        QTest::newRow("woodworking state, any subtype") << "WW_STATE_CHANGED"
                                                        << "X" << wwState << "WwState";
        QTest::newRow("woodworking identification")
            << "WW_IDENTIFICATION_CHANGED"
            << ""
            << "<WwIdentification SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"en\">"
               "<ProductInstanceUri>u</ProductInstanceUri><Manufacturer>m</Manufacturer>"
               "<Model>p</Model><DeviceClass>d</DeviceClass><SerialNumber>1</SerialNumber>"
               "<YearOfConstruction>2020</YearOfConstruction></WwIdentification>"
            << "WwIdentification";
        // A type outside the table gives no record, even with content the state parser would
        // accept.
        QTest::newRow("unknown type") << "MACHINE_ON_FIRE"
                                      << "" << state << "";
    }

    void dispatch()
    {
        QFETCH(QString, type);
        QFETCH(QString, subtype);
        QFETCH(QString, content);
        QFETCH(QString, recordType);
        LwDqpUnderTest lwdqp;
        // Without a known serial the record would be dropped (see serialBookkeeping); knowSerial
        // also clears the spies, so the state event it sends does not count here.
        lwdqp.knowSerial(QStringLiteral("S1"));
        lwdqp.event(type, subtype, content);
        QStringList types;
        for (const QVariant& record : lwdqp.records())
            types << QString::fromLatin1(record.typeName());
        // Exactly one record of the row's type, or none at all.
        QCOMPARE(types, recordType.isEmpty() ? QStringList() : QStringList{recordType});
    }

    void eventsOnlyWhileRunning()
    {
        LwDqpUnderTest lwdqp;
        lwdqp.knowSerial(QStringLiteral("S1"));
        // Stopped after the serial is recorded; the event below carries its own serial anyway.
        lwdqp.datasource()->stop();
        LogCapture log("lwdqp");
        lwdqp.event(QStringLiteral("LATHEWATCH_STATE"), QString(),
                    QStringLiteral("<Event><SERIALNO>S1</SERIALNO><STATUS>3</STATUS></Event>"));
        // While stopped, an event gives no record and writes nothing to the log, not even the
        // debug line that eventIsLogged expects for every event.
        QCOMPARE(lwdqp.received.count(), 0);
        QVERIFY(log.entries().isEmpty());

        // Answers are still read while stopped.
        lwdqp.response(QStringLiteral("<NotificationList SERIAL=\"S1\"/>"));
        // The answer's record is the first one; after the restart, the event adds the second.
        QCOMPARE(lwdqp.received.count(), 1);

        bool ok = false;
        lwdqp.datasource()->start(&ok);
        lwdqp.event(QStringLiteral("LATHEWATCH_STATE"), QString(),
                    QStringLiteral("<Event><SERIALNO>S1</SERIALNO><STATUS>3</STATUS></Event>"));
        QCOMPARE(lwdqp.received.count(), 2);
    }

    void eventIsLogged()
    {
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        // Sent before any serial is known: the record will be dropped, yet the debug line is still
        // written.
        lwdqp.event(QStringLiteral("LATHEWATCH_SWVER"), QStringLiteral("X"),
                    QStringLiteral("<VERSION>1.2</VERSION>"));
        // value(0) returns an empty string when there are no debug lines, so a missing line fails
        // the comparison instead of going out of range. The line reads "Received Event <type>
        // <subtype> from <source>: <content>".
        QCOMPARE(log.lines(QtDebugMsg).value(0),
                 LogCapture::quoted(QStringLiteral("Received Event LATHEWATCH_SWVER X from "
                                                   "Plant.Lathewatch.M7: <VERSION>1.2</VERSION>")));
    }

    // The machine handed to the host is the serial recorded for the device; a record that
    // carries none goes out under the one recorded before, or not at all.
    void serialBookkeeping()
    {
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        const QString type = QStringLiteral("LATHEWATCH_SWVER");
        // No serial is known for the device yet, so this record is dropped with a warning that
        // names the device; machines() below therefore has five entries for six events.
        lwdqp.event(type, QString(), QStringLiteral("<VERSION>1.0</VERSION>"));
        QCOMPARE(lwdqp.received.count(), 0);
        QCOMPARE(log.lines(QtWarningMsg),
                 quotedLines({"Received data from a device without known serialno: "
                              "Plant.Lathewatch.M7"}));

        // The sequence traces the table: S1 is recorded, the 1.2 event goes out as S1, S2 replaces
        // S1, the 1.4 event goes out as S2, and M9 keeps S9 for itself.
        lwdqp.event(type, QString(),
                    QStringLiteral("<Event><SERIALNO>S1</SERIALNO><VERSION>1.1</VERSION></Event>"));
        lwdqp.event(type, QString(), QStringLiteral("<VERSION>1.2</VERSION>"));
        lwdqp.event(type, QString(),
                    QStringLiteral("<Event><SERIALNO>S2</SERIALNO><VERSION>1.3</VERSION></Event>"));
        lwdqp.event(type, QString(), QStringLiteral("<VERSION>1.4</VERSION>"));
        // Another device has its own serial.
        lwdqp.event(type, QString(),
                    QStringLiteral("<Event><SERIALNO>S9</SERIALNO><VERSION>9</VERSION></Event>"),
                    QStringLiteral("Plant.Lathewatch.M9"));
        QCOMPARE(lwdqp.machines(), QVariantList({"S1", "S1", "S2", "S2", "S9"}));
        QCOMPARE(lwdqp.sources(),
                 QVariantList({"Plant.Lathewatch.M7", "Plant.Lathewatch.M7", "Plant.Lathewatch.M7",
                               "Plant.Lathewatch.M7", "Plant.Lathewatch.M9"}));
        // The third dataParsed emission must have an empty string as its third argument; the
        // machine taken from the table appears only in dataReceived.
        QCOMPARE(lwdqp.parsed.at(2).at(2).toString(), QString());
    }

    // A list answer records the serial too, for the events that follow without one.
    void listAnswerRecordsSerial()
    {
        LwDqpUnderTest lwdqp;
        // The answer comes from the default device and carries SERIAL S5 with a time that is no
        // date; the serial is recorded all the same.
        lwdqp.response(QStringLiteral("<ConditionDefinitionList SERIAL=\"S5\" TIME=\"x\"/>"));
        // Only the event's record should be left to check.
        lwdqp.received.clear();
        lwdqp.event(QStringLiteral("LATHEWATCH_SWVER"), QString(),
                    QStringLiteral("<VERSION>1.0</VERSION>"));
        QCOMPARE(lwdqp.machines(), QVariantList({"S5"}));
    }

    void missingTimeBecomesLocalNow()
    {
        LwDqpUnderTest lwdqp;
        lwdqp.knowSerial(QStringLiteral("S1"));
        const QDateTime before = QDateTime::currentDateTime();
        // Content with a serial but no TIME; dataParsed then carries an invalid time, while
        // dataReceived gets the local clock's time.
        lwdqp.event(QStringLiteral("NOTIFICATION_CHANGED"), QStringLiteral("REMOVE_ALL"),
                    QStringLiteral("<Serial>S1</Serial>"));
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(lwdqp.received.count(), 1);
        QVERIFY(!lwdqp.parsed.at(0).at(1).toDateTime().isValid());
        const QDateTime time = lwdqp.times().at(0).toDateTime();
        // The filled-in time is local time, not UTC.
        QCOMPARE(time.timeSpec(), Qt::LocalTime);
        QVERIFY(isRecent(time, before, after));
    }

    // Device ids come from the communicator: one that makes up new ones without end must not
    // grow the table without end. The oldest device is forgotten first, with one warning when
    // that starts and one with the count once a serial is kept without forgetting again.
    void deviceSerialsAreBounded()
    {
        LwDqpUnderTest lwdqp;
        // The limit is a readable and writable Qt property with a default of 10000; it is lowered
        // to 3 so that a handful of devices overflow it.
        QCOMPARE(lwdqp.object->property("maxDevices").toInt(), 10000);
        lwdqp.object->setProperty("maxDevices", 3);
        // Turns off the category's debug output for this case; the empty rules at the end switch
        // it back on.
        QLoggingCategory::setFilterRules(QStringLiteral("lwdqp.debug=false"));
        LogCapture log("lwdqp");
        const QString type = QStringLiteral("LATHEWATCH_SWVER");
        auto announce = [&](int device, int serial) {
            lwdqp.event(
                type, QString(),
                QStringLiteral("<E><SERIALNO>S%1</SERIALNO><VERSION>1</VERSION></E>").arg(serial),
                QStringLiteral("dev-%1").arg(device));
        };
        // Devices dev-0 to dev-4 deliver S0 to S4. The fourth one goes past the limit of 3 and
        // causes the single warning; dev-0 and dev-1 are forgotten, which leaves dev-2, dev-3 and
        // dev-4.
        for (int i = 0; i <= 4; ++i)
            announce(i, i);
        QCOMPARE(log.lines(QtWarningMsg),
                 quotedLines({"More than 3 devices delivered a serial; forgetting the oldest "
                              "from now on"}));
        log.clear();
        // A known device delivering its serial again ends the flood; a new one starts the next.
        announce(4, 40);
        announce(5, 5);
        QCOMPARE(log.lines(QtWarningMsg),
                 quotedLines({"Forgot the serials of 2 devices",
                              "More than 3 devices delivered a serial; forgetting the oldest "
                              "from now on"}));
        lwdqp.received.clear();
        log.clear();
        for (const char* device : {"dev-2", "dev-3", "dev-4", "dev-5"})
            lwdqp.event(type, QString(), QStringLiteral("<VERSION>2</VERSION>"),
                        QLatin1String(device));
        // dev-2 was forgotten, so it gives no record and one warning; the other three go out under
        // S3, S40 and S5.
        QCOMPARE(lwdqp.machines(), QVariantList({"S3", "S40", "S5"}));
        QCOMPARE(log.lines(QtWarningMsg),
                 quotedLines({"Received data from a device without known serialno: dev-2"}));
        QLoggingCategory::setFilterRules(QString());
    }

    // Condition tags are kept per machine serial; serials and ids both come from the machines,
    // so the tags of all machines together are bounded, the oldest forgotten first.
    void conditionTagsAreBounded()
    {
        LwDqpUnderTest lwdqp;
        // The default of 100000 is lowered to 3 so that five tags overflow it.
        QCOMPARE(lwdqp.object->property("maxConditionTags").toInt(), 100000);
        lwdqp.object->setProperty("maxConditionTags", 3);
        QLoggingCategory::setFilterRules(QStringLiteral("lwdqp.debug=false"));
        LogCapture log("lwdqp");
        // Sends a FULL definitions event for one serial, with each id tagged "t" followed by the
        // id.
        auto define = [&](const char* serial, const QStringList& ids) {
            QString conditions;
            for (const QString& id : ids)
                conditions += QStringLiteral("<Condition ID=\"%1\" TAG=\"t%1\"/>").arg(id);
            lwdqp.event(QStringLiteral("CONDITION_DEFINITIONS_CHANGED"), QStringLiteral("FULL"),
                        QStringLiteral("<Conditions SERIAL=\"%1\" TIME=\"2026-03-01T10:00:00\">"
                                       "%2</Conditions>")
                            .arg(QLatin1String(serial), conditions));
        };
        // S1 holds a and b and S2 holds c, three tags in all, so no warning yet.
        define("S1", {"a", "b"});
        define("S2", {"c"});
        QVERIFY(log.lines(QtWarningMsg).isEmpty());
        // Over all machines: S3's two tags push out both of S1's.
        define("S3", {"d", "e"});
        QCOMPARE(log.lines(QtWarningMsg),
                 quotedLines({"More than 3 condition tags; forgetting the oldest from now on"}));
        log.clear();
        // A tag defined again keeps its place and forgets nothing, which ends the flood.
        define("S2", {"c"});
        QCOMPARE(log.lines(QtWarningMsg), quotedLines({"Forgot 2 condition tags"}));
        log.clear();
        // S1 comes back with a new tag: the oldest, S2's, goes.
        define("S1", {"f"});
        QCOMPARE(log.lines(QtWarningMsg),
                 quotedLines({"More than 3 condition tags; forgetting the oldest from now on"}));
        lwdqp.received.clear();
        // One ActualValue per event, so each record's first value shows how its id came out.
        const QList<QPair<const char*, const char*>> values = {
            {"S1", "a"}, {"S1", "f"}, {"S2", "c"}, {"S3", "d"}, {"S3", "e"}};
        for (const auto& value : values)
            lwdqp.event(QStringLiteral("CONDITION_ACTUALVALUES_CHANGED"), QStringLiteral("ADD"),
                        QStringLiteral("<ActualValues SERIAL=\"%1\" TIME=\"2026-03-01T10:00:00\">"
                                       "<ActualValue ID=\"%2\">1</ActualValue></ActualValues>")
                            .arg(QLatin1String(value.first), QLatin1String(value.second)));
        QStringList ids;
        for (const QVariant& record : lwdqp.records())
            ids << record.value<ConditionDatasV2>().values.value(0).id;
        // A value whose id has a known tag comes out as the tag ("tf", "td", "te"); the forgotten
        // ones, a and c, keep their raw id.
        QCOMPARE(ids, QStringList({"a", "tf", "c", "td", "te"}));
        QLoggingCategory::setFilterRules(QString());
    }

    // Each row is an answer and the type names of the records expected from it, in order.
    void answerRoots_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("recordTypes");

        QTest::newRow("no list root") << "<Answer><Something/></Answer>" << QStringList();
        QTest::newRow("root name is case-sensitive")
            << "<notificationlist SERIAL=\"S1\"/>" << QStringList();
        // A list root is found at any depth, not only as the document element. An empty
        // NotificationList yields a REMOVE_ALL record.
        QTest::newRow("nested root") << "<Answer><NotificationList SERIAL=\"S1\"/></Answer>"
                                     << QStringList{"NotificationsRemoveAllV1"};
        // Roots are handled in document order. A condition or maintenance definition list gives
        // two records, a versioned one and then one named after the list.
        QTest::newRow("several roots in document order")
            << "<Answer><ConditionDefinitionList SERIAL=\"S1\" TIME=\"x\"/>"
               "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"x\"/>"
               "<NotificationList SERIAL=\"S1\"/></Answer>"
            << QStringList{"ConditionDefinitionsV2", "ConditionDefinitionList",
                           "MaintenanceDefinitionsV1", "MaintenanceDefinitionList",
                           "NotificationsRemoveAllV1"};
        QTest::newRow("woodworking roots")
            << "<Answer><WwCapabilities SERIAL=\"S1\"/>"
               "<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/></Answer>"
            << QStringList{"WwCapabilities", "WwState"};
        // The mismatched tag stops the reading: the record from before it is kept and the root
        // after it is never reached.
        QTest::newRow("broken answer ends the scan")
            << "<Answer><NotificationList SERIAL=\"S1\"/><oops></Answer>"
               "<NotificationList SERIAL=\"S1\"/>"
            << QStringList{"NotificationsRemoveAllV1"};
    }

    void answerRoots()
    {
        QFETCH(QString, content);
        QFETCH(QStringList, recordTypes);
        LwDqpUnderTest lwdqp;
        // From a device with no known serial: the list roots carry SERIAL themselves, and every
        // record must keep "dev-1" as its source.
        lwdqp.response(content, QStringLiteral("dev-1"));
        QStringList types;
        for (const QVariant& record : lwdqp.records())
            types << QString::fromLatin1(record.typeName());
        QCOMPARE(types, recordTypes);
        for (const QVariant& source : lwdqp.sources())
            QCOMPARE(source.toString(), QStringLiteral("dev-1"));
    }

    // The warnings that the plug-in's helpers write for the parsers stand at the parser's own
    // place, so the host's log guard counts each apart: a device's flood of one never holds back
    // another.
    void warningsStandAtTheirOwnPlace()
    {
        // Both events come from dev-9 with an empty SERIALNO. The first, whose status is no
        // number, gives three warnings; the second gives the serial warning again and is then
        // dropped for the unknown serial.
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        // No serial, from a device whose serial is not known: first a state that is no number,
        // then a valid one.
        for (const char* status : {"x", "2"})
            lwdqp.event(QStringLiteral("LATHEWATCH_STATE"), QString(),
                        QStringLiteral("<Event><SERIALNO></SERIALNO><STATUS>%1</STATUS></Event>")
                            .arg(QLatin1String(status)),
                        QStringLiteral("dev-9"));
        QList<LogCapture::Entry> warnings;
        for (const LogCapture::Entry& entry : log.entries()) {
            if (entry.type == QtWarningMsg)
                warnings << entry;
        }
        // Exactly five warnings, in the order they were written.
        QCOMPARE(warnings.size(), 5);
        QVERIFY(warnings[0].message.contains("Serial is missing from state"));
        QVERIFY(warnings[1].message.contains("Invalid STATUS value"));
        QVERIFY(warnings[2].message.contains("STATUS seems to be empty or missing"));
        // The first event's three warnings each come from the parser's source file and each from a
        // different line, so the log guard sees three separate places.
        for (int n = 0; n < 3; ++n) {
            QVERIFY2(warnings[n].file.endsWith("plugins/lwdqp/lwdqpmachinedata.cpp"),
                     warnings[n].file.constData());
            for (int m = 0; m < n; ++m)
                QVERIFY(warnings[n].line != warnings[m].line);
        }
        // The same line of the same place again; then one of the datasets parsed, in the
        // plug-in itself.
        QCOMPARE(warnings[3].line, warnings[0].line);
        // The drop for the unknown serial is reported from the plug-in's main file, not from the
        // parser's.
        QVERIFY(warnings[4].message.contains("device without known serialno"));
        QVERIFY2(warnings[4].file.endsWith("plugins/lwdqp/lwdqp.cpp"),
                 warnings[4].file.constData());
        // A line that says a dataset was dropped is an account line; one about a value that is
        // left out of it is not.
        for (const int dropped : {2, 4})
            QCOMPARE(warnings[dropped].function, QByteArray("corvane account line"));
        for (const int kept : {0, 1, 3})
            QVERIFY(warnings[kept].function.isEmpty());
    }

    // The line with the count of a kind's warnings beyond its share stands at the place of those
    // warnings, an account line: the counts of two kinds are kinds of their own for the log
    // guard, so a flood of one never holds back the other.
    void countsStandAtTheirKindsPlace()
    {
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        // The block of an unknown element and a month that is no number, repeated 12 times, gives
        // 12 warnings of each kind, two past the share of ten.
        lwdqp.event(QStringLiteral("WW_IDENTIFICATION_CHANGED"), QString(),
                    "<WwIdentification SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" "
                    "LOCALE=\"de-DE\">" +
                        QStringLiteral("<Extra/><MonthOfConstruction>May</MonthOfConstruction>")
                            .repeated(12) +
                        "</WwIdentification>");
        // Each other warning is keyed by its first two words, which start with the stream's quote
        // mark; as long as every warning of a kind comes from one place, the map holds one place
        // per kind.
        QMap<QString, QPair<QByteArray, int>> places;
        QList<LogCapture::Entry> counts;
        for (const LogCapture::Entry& entry : log.entries()) {
            if (entry.type != QtWarningMsg)
                continue;
            if (entry.message.contains("more warnings"))
                counts << entry;
            else
                places.insert(entry.message.section(' ', 0, 1), {entry.file, entry.line});
        }
        // One count line per kind, and exactly two kinds of warning other than those lines.
        QCOMPARE(counts.size(), 2);
        QCOMPARE(places.size(), 2);
        QVERIFY(counts[0].line != counts[1].line);
        for (const LogCapture::Entry& count : counts) {
            QCOMPARE(count.function, QByteArray("corvane account line"));
            const QString kind = count.message.contains("Unknown element")
                                     ? QStringLiteral("\"Unknown element")
                                     : QStringLiteral("\"invalid monthOfConstruction:\"");
            // Each count line must stand at the same file and line as the warnings it counts.
            QCOMPARE(qMakePair(count.file, count.line), places.value(kind));
        }
    }

    // One event or answer writes at most ten warnings of a kind and then one line with the count
    // of the rest, each kind on its own; the next one starts afresh. Its records still come.
    void warningsOfOneContentAreBounded_data()
    {
        // Each row gives whether the content goes in as an answer or as an identification event,
        // the content, the number of records expected and the exact warning lines.
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("records");
        QTest::addColumn<QStringList>("warnings");

        const QString identificationStart =
            "<WwIdentification SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"de-DE\">";
        // All the mandatory elements, so that every row still gives its record.
        const QString mandatory =
            "<ProductInstanceUri>urn:m7</ProductInstanceUri><Manufacturer>H</Manufacturer>"
            "<Model>P</Model><DeviceClass>Planer</DeviceClass><SerialNumber>4711</SerialNumber>"
            "<YearOfConstruction>2024</YearOfConstruction>";
        auto unknown = [](int count, const QString& name) {
            QString elements;
            for (int i = 0; i < count; ++i)
                elements += QStringLiteral("<%1/>").arg(name);
            return elements;
        };
        auto unknownLines = [](int count, const QString& name) {
            QStringList lines;
            for (int i = 0; i < count; ++i)
                lines << QStringLiteral("Unknown element at line 1: %1").arg(name);
            return lines;
        };
        const QString source = QLatin1String(LwDqpUnderTest::c_source);
        // Put together, not filled in: the kind's own placeholders stand in the line.
        auto unknownRest = [](const QString& from, int count, const QString& what) {
            // The kind's pattern is written with its %1 and %2 left unfilled, exactly as the count
            // line shows it.
            return from + ": " + QString::number(count) +
                   " more warnings 'Unknown element at line %1: %2' of the same " + what +
                   " were not logged";
        };

        QTest::newRow("ten unknown elements")
            << false
            << identificationStart + unknown(10, "Extra") + mandatory + "</WwIdentification>" << 1
            << unknownLines(10, "Extra");
        QTest::newRow("eleven unknown elements")
            << false
            << identificationStart + unknown(11, "Extra") + mandatory + "</WwIdentification>" << 1
            << unknownLines(10, "Extra") + QStringList{unknownRest(source, 1, "event")};
        // 30000 unknown elements give the first ten lines and one count of 29990, showing the
        // bound holds for huge input.
        QTest::newRow("30,000 unknown elements")
            << false
            << identificationStart + unknown(30000, "Extra") + mandatory + "</WwIdentification>"
            << 1 << unknownLines(10, "Extra") + QStringList{unknownRest(source, 29990, "event")};
        // As the logging stream writes it: two texts, each quoted.
        const QString month = "\"invalid monthOfConstruction:\" \"May\"";
        // 15 pairs of an unknown element and a bad month, then 10 more unknown elements, give 25
        // and 15. The first ten of each alternate; then come the counts 25 − 10 = 15 and 15 − 10 =
        // 5, each in its own line.
        QStringList twoKinds;
        for (int i = 0; i < 10; ++i)
            twoKinds << unknownLines(1, "Extra") << month;
        twoKinds << unknownRest(source, 15, "event")
                 << source + ": 5 more warnings 'invalid monthOfConstruction:' of the same event "
                             "were not logged";
        QTest::newRow("two kinds, each counted")
            << false
            << identificationStart + mandatory +
                   QString(unknown(1, "Extra") + "<MonthOfConstruction>May</MonthOfConstruction>")
                       .repeated(15) +
                   unknown(10, "Extra") + "</WwIdentification>"
            << 1 << twoKinds;
        // As an answer, the count line names the device as "dev-1" and says "answer" in place of
        // "event".
        QTest::newRow("30,000 unknown elements in an answer")
            << true
            << identificationStart + unknown(30000, "Extra") + mandatory + "</WwIdentification>"
            << 1 << unknownLines(10, "Extra") + QStringList{unknownRest("dev-1", 29990, "answer")};
    }

    void warningsOfOneContentAreBounded()
    {
        QFETCH(bool, answer);
        QFETCH(QString, content);
        QFETCH(int, records);
        QFETCH(QStringList, warnings);

        LwDqpUnderTest lwdqp;
        // The same object reads the same content twice: the second round must write the same lines
        // as the first, which shows the share of ten starts afresh for each content, while the
        // records add up.
        for (int round = 0; round < 2; ++round) {
            LogCapture log("lwdqp");
            if (answer)
                lwdqp.response(content, QStringLiteral("dev-1"));
            else
                lwdqp.event(QStringLiteral("WW_IDENTIFICATION_CHANGED"), QString(), content);
            QStringList quoted;
            for (const QString& line : warnings)
                // A line streamed as two texts stands as the stream wrote it.
                quoted << (line.startsWith(QLatin1String("\"invalid ")) ? line
                                                                        : LogCapture::quoted(line));
            QCOMPARE(log.lines(QtWarningMsg), quoted);
            QCOMPARE(lwdqp.received.count(), records * (round + 1));
        }
    }
};

// Runs the cases under a QCoreApplication, with no GUI. The moc include below is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestLwDqp)
#include "tst_lwdqp.moc"
