/*
 * Data-driven Qt tests check how notification changes and notification list answers become
 * records. event() sends a NOTIFICATION_CHANGED event with subtype ADD, REMOVE or REMOVE_ALL to an
 * instance whose serial is preset to KNOWN. It then compares records, warnings, machines and
 * times, and a null expected time means the emission time must lie within the call. list() hands a
 * NotificationList response from dev-1 to a fresh instance and checks the records and the freshly
 * stamped remove-all. It then sends one more event to learn which serial the device keeps.
 */
#include "lwdqpundertest.h"

// Notifications that appear, go away or all go away, and the complete list a machine answers
// with. The device is known as "KNOWN" beforehand.
class TestLwDqpNotifications : public QObject
{
    Q_OBJECT

    static NotificationsAddV1 added(const QString& id, qint32 type, const QString& message)
    {
        // Sets id, t0() as the time, type and message. hidden, message code, context info and
        // family path stay at their defaults.
        NotificationsAddV1 record;
        record.id = id;
        record.time = t0();
        record.type = type;
        record.message = message;
        return record;
    }

private slots:
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    // Rows for all three subtypes. A row that expects no records gives an empty machine and a null
    // time, because both checks loop over emitted records.
    void event_data()
    {
        QTest::addColumn<QString>("subtype");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QString>("machine");
        // Null: the current local time.
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // HIDDEN="TRUE" sets hidden, and the Serial that follows the notification still becomes
        // the machine.
        NotificationsAddV1 full = added("N1", 2, "Door open");
        full.hidden = true;
        full.messageCode = "E-17";
        full.contextInfo = "front";
        full.familyPath = "Planer/Door";
        QTest::newRow("add")
            << "ADD"
            << "<Event><Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\" HIDDEN=\"TRUE\">"
               "<Message TYPE=\"2\" CODE=\"E-17\">Door open</Message><ContextInfo>front"
               "</ContextInfo><FamilyPath>Planer/Door</FamilyPath></Notification>"
               "<Serial>S1</Serial></Event>"
            << QVariantList{v(full)} << "S1" << t0() << QStringList();
        // A HIDDEN value other than the accepted words leaves hidden false without a warning. A
        // TIME with a space in place of the T is still expected to give t0().
        QTest::newRow("add, hidden not a word")
            << "ADD"
            << "<Event><Notification ID=\"N1\" TIME=\"2026-03-01 10:00:00\" HIDDEN=\"maybe\">"
               "<Message TYPE=\"1\">Hi</Message></Notification></Event>"
            << QVariantList{v(added("N1", 1, "Hi"))} << "KNOWN" << t0() << QStringList();
        // Without a Message element, type 0 and an empty message are accepted.
        QTest::newRow("add without message")
            << "ADD"
            << "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/>"
            << QVariantList{v(added("N1", 0, ""))} << "KNOWN" << t0() << QStringList();
        // A Message element that is present but empty refuses the notification.
        QTest::newRow("add, empty message")
            << "ADD"
            << "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"><Message TYPE=\"1\"/>"
               "</Notification>"
            << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification Message value is missing."};
        // A type that is not a number refuses the notification, and the warning ends with the text
        // given.
        QTest::newRow("add, type not a number")
            << "ADD"
            << "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"><Message TYPE=\"warn\">x"
               "</Message></Notification>"
            << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification Invalid Message Type: warn"};
        // An absent TYPE is refused the same way; the warning then ends with nothing after the
        // colon.
        QTest::newRow("add, type missing")
            << "ADD"
            << "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"><Message>x</Message>"
               "</Notification>"
            << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification Invalid Message Type: "};
        // An empty ID counts as missing.
        QTest::newRow("add, empty id")
            << "ADD"
            << "<Notification ID=\"\" TIME=\"2026-03-01T10:00:00\"/>" << QVariantList() << ""
            << QDateTime() << QStringList{src + ": Notification ID was missing."};
        QTest::newRow("add, invalid time")
            << "ADD"
            << "<Notification ID=\"N1\" TIME=\"soon\"/>" << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification TIME is invalid: soon"};
        // Without its element a change names no notification.
        QTest::newRow("add without notification")
            << "ADD"
            << "<Event><Serial>S1</Serial></Event>" << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification ID was missing."};
        // An empty Serial element logs a warning, but the add is still emitted, to KNOWN.
        QTest::newRow("add, empty serial")
            << "ADD"
            << "<Event><Serial/><Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/></Event>"
            << QVariantList{v(added("N1", 0, ""))} << "KNOWN" << t0()
            << QStringList{src + ": Serial is missing from notification."};

        // A removal record carries only the id and the time.
        QTest::newRow("remove") << "REMOVE"
                                << "<Event><Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/>"
                                   "<Serial>S1</Serial></Event>"
                                << QVariantList{QVariant::fromValue(
                                       NotificationsRemoveV1{"N1", t0()})}
                                << "S1" << t0() << QStringList();
        // A calendar date that does not exist is reported as an invalid TIME, quoting the text.
        QTest::newRow("remove, invalid time")
            << "REMOVE"
            << "<Notification ID=\"N1\" TIME=\"2026-02-30T10:00:00\"/>" << QVariantList() << ""
            << QDateTime()
            << QStringList{src + ": Notification TIME is invalid: 2026-02-30T10:00:00"};
        QTest::newRow("remove without id")
            << "REMOVE"
            << "<Notification TIME=\"2026-03-01T10:00:00\"/>" << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification ID was missing."};
        QTest::newRow("remove without notification")
            << "REMOVE"
            << "<Serial>S1</Serial>" << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification ID was missing."};
        // Same fallback to KNOWN as for an add, though the warning text is shorter.
        QTest::newRow("remove, empty serial")
            << "REMOVE"
            << "<Event><Serial/><Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/></Event>"
            << QVariantList{QVariant::fromValue(NotificationsRemoveV1{"N1", t0()})} << "KNOWN"
            << t0() << QStringList{src + ": Serial is missing"};

        // Remove-all takes its time from the Notification element when there is one.
        QTest::newRow("remove all")
            << "REMOVE_ALL"
            << "<Event><Notification TIME=\"2026-03-01T10:00:00\"/><Serial>S1</Serial></Event>"
            << QVariantList{QVariant::fromValue(NotificationsRemoveAllV1{t0()})} << "S1" << t0()
            << QStringList();
        // Without the element, remove-all is still emitted with a null time in the record. The
        // emission time is then checked against the call's bounds.
        QTest::newRow("remove all without notification")
            << "REMOVE_ALL"
            << "<Serial>S1</Serial>"
            << QVariantList{QVariant::fromValue(NotificationsRemoveAllV1{})} << "S1" << QDateTime()
            << QStringList();
        // An empty TIME attribute, unlike an absent element, refuses the remove-all.
        QTest::newRow("remove all, invalid time")
            << "REMOVE_ALL"
            << "<Notification TIME=\"\"/>" << QVariantList() << "" << QDateTime()
            << QStringList{src + ": Notification TIME is invalid: "};
    }

    void event()
    {
        QFETCH(QString, subtype);
        QFETCH(QString, content);
        QFETCH(QVariantList, records);
        QFETCH(QString, machine);
        QFETCH(QDateTime, time);
        QFETCH(QStringList, warnings);

        LwDqpUnderTest lwdqp;
        lwdqp.knowSerial(QStringLiteral("KNOWN"));
        LogCapture log("lwdqp");
        // These two bounds let a row with a null expected time check that each emission time falls
        // within the call.
        const QDateTime before = QDateTime::currentDateTime();
        lwdqp.event(QStringLiteral("NOTIFICATION_CHANGED"), subtype, content);
        const QDateTime after = QDateTime::currentDateTime();

        COMPARE_RECORDS(lwdqp.records(), records);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
        for (const QVariant& name : lwdqp.machines())
            QCOMPARE(name.toString(), machine);
        for (const QVariant& emitted : lwdqp.times()) {
            if (time.isValid())
                QCOMPARE(emitted.toDateTime(), time);
            else
                QVERIFY(isRecent(emitted.toDateTime(), before, after));
        }
    }

    // Each list answer begins with a remove-all, then an add and a marker for each notification.
    // serialAfter is the serial the device is expected to keep afterwards.
    void list_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<QString>("serialAfter");

        // Compared with a null time, because list() blanks the real one, which is the moment of
        // emission.
        const QVariant removeAll = QVariant::fromValue(NotificationsRemoveAllV1{});
        const QVariant marker = QVariant::fromValue(NotificationList());
        NotificationsAddV1 full = added("N1", 3, "Saw blunt");
        full.hidden = true;
        full.messageCode = "M-9";
        full.contextInfo = "ctx";
        full.familyPath = "Saw";
        // HIDDEN="ja" counts as true in a list. The Extra child and the Notification nested in
        // Other are skipped.
        QTest::newRow("three notifications")
            << "<NotificationList SERIAL=\"S1\">"
               "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\" HIDDEN=\"ja\">"
               "<Message TYPE=\"3\" CODE=\"M-9\">Saw blunt</Message><ContextInfo>ctx</ContextInfo>"
               "<FamilyPath>Saw</FamilyPath><Extra><Deep/></Extra></Notification>"
               "<Other><Notification ID=\"X\" TIME=\"x\"/></Other>"
               "<Notification ID=\"N2\" TIME=\"2026-03-01T10:00:00\"><Message TYPE=\"1\">B"
               "</Message></Notification>"
               "<Notification ID=\"N3\" TIME=\"2026-03-01T10:00:00\"/>"
               "</NotificationList>"
            << QVariantList{removeAll, v(full),
                            marker,    v(added("N2", 1, "B")),
                            marker,    v(added("N3", 0, "")),
                            marker}
            << QStringList() << "S1";
        // An empty list emits only the remove-all.
        QTest::newRow("empty list") << "<NotificationList SERIAL=\"S1\"/>"
                                    << QVariantList{removeAll} << QStringList() << "S1";
        // The list takes every notification with id and time, whatever they hold.
        NotificationsAddV1 invalidTime = added("N1", 0, "");
        invalidTime.time = QDateTime();
        // Unlike an event, the list turns an unreadable time into a null time and keeps the empty
        // message.
        QTest::newRow("invalid time and empty message")
            << "<NotificationList SERIAL=\"S1\"><Notification ID=\"N1\" TIME=\"never\">"
               "<Message TYPE=\"0\"/></Notification></NotificationList>"
            << QVariantList{removeAll, v(invalidTime), marker} << QStringList() << "S1";
        QTest::newRow("bad message type")
            << "<NotificationList SERIAL=\"S1\">\n<Notification ID=\"N1\" "
               "TIME=\"2026-03-01T10:00:00\">\n<Message TYPE=\"x\" CODE=\"C\">text</Message>"
               "<FamilyPath>F</FamilyPath></Notification></NotificationList>"
            << QVariantList{removeAll, v([] {
                                NotificationsAddV1 r = added("N1", 0, "");
                                r.familyPath = "F";
                                return r;
                            }()),
                            marker}
            << QStringList{"dev-1: NotificationList Invalid Message Type at line 3"} << "S1";
        // A notification without id or time is passed over; the ones after it still arrive.
        QTest::newRow("second of three without id")
            << "<NotificationList SERIAL=\"S1\">\n"
               "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/>\n"
               "<Notification TIME=\"2026-03-01T10:00:00\"><Message TYPE=\"1\">x</Message>"
               "</Notification>\n"
               "<Notification ID=\"N3\" TIME=\"2026-03-01T10:00:00\"/></NotificationList>"
            << QVariantList{removeAll, v(added("N1", 0, "")), marker, v(added("N3", 0, "")), marker}
            << QStringList{"dev-1: NotificationList ID Attribute missing at line 3"} << "S1";
        QTest::newRow("second of three without time")
            << "<NotificationList SERIAL=\"S1\">"
               "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/>"
               "<Notification ID=\"N2\"><Notification ID=\"inner\" TIME=\"x\"/></Notification>"
               "<Notification ID=\"N3\" TIME=\"2026-03-01T10:00:00\"/></NotificationList>"
            << QVariantList{removeAll, v(added("N1", 0, "")), marker, v(added("N3", 0, "")), marker}
            << QStringList{"dev-1: NotificationList TIME Attribute missing at line 1"} << "S1";
        // Without SERIAL nothing is emitted and the device gets no serial, so the follow-up event
        // reaches no machine.
        QTest::newRow("without serial")
            << "<NotificationList><Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/>"
               "</NotificationList>"
            << QVariantList()
            << QStringList{"dev-1: NotificationList SERIAL Attribute missing at line 1"} << "";
        // An empty serial would send the device's later records to machine "".
        QTest::newRow("empty serial")
            << "<NotificationList SERIAL=\"\"/>" << QVariantList()
            << QStringList{"dev-1: NotificationList SERIAL Attribute missing at line 1"} << "";
        // Malformed XML in N2 ends the list after N1's marker, and no warning is logged.
        QTest::newRow("broken inside the second")
            << "<NotificationList SERIAL=\"S1\">"
               "<Notification ID=\"N1\" TIME=\"2026-03-01T10:00:00\"/>"
               "<Notification ID=\"N2\" TIME=\"2026-03-01T10:00:00\"><ContextInfo>a<b/>"
               "</ContextInfo></Notification></NotificationList>"
            << QVariantList{removeAll, v(added("N1", 0, "")), marker} << QStringList() << "S1";
    }

    void list()
    {
        QFETCH(QString, content);
        QFETCH(QVariantList, records);
        QFETCH(QStringList, warnings);
        QFETCH(QString, serialAfter);

        // No serial is preset here, so only the list can give the device one.
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        const QDateTime before = QDateTime::currentDateTime();
        lwdqp.response(content, QStringLiteral("dev-1"));
        const QDateTime after = QDateTime::currentDateTime();

        QVariantList actual = lwdqp.records();
        // The remove-all carries the time of its emission.
        if (!actual.isEmpty() && actual.at(0).canConvert<NotificationsRemoveAllV1>()) {
            const QDateTime time = actual.at(0).value<NotificationsRemoveAllV1>().time;
            QVERIFY(isRecent(time, before, after));
            // Blanked to match the expected row, so the rest can be compared exactly.
            actual[0] = QVariant::fromValue(NotificationsRemoveAllV1{});
        }
        COMPARE_RECORDS(actual, records);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
        // Every record of a list goes to the list's SERIAL, which is S1 in each row that emits
        // anything.
        for (const QVariant& name : lwdqp.machines())
            QCOMPARE(name.toString(), QStringLiteral("S1"));
        // The emission time of each list record lies within the call, whatever TIME its item
        // carried.
        for (const QVariant& time : lwdqp.times())
            QVERIFY(isRecent(time.toDateTime(), before, after));

        // The serial is recorded for the device once the list is read.
        lwdqp.received.clear();
        // This event from dev-1 carries no serial, so the machine it reaches is whatever serial
        // the list left for the device.
        lwdqp.event(QStringLiteral("LATHEWATCH_SWVER"), QString(),
                    QStringLiteral("<VERSION>1</VERSION>"), QStringLiteral("dev-1"));
        QCOMPARE(lwdqp.machines(),
                 serialAfter.isEmpty() ? QVariantList() : QVariantList{serialAfter});
    }
};

QTEST_GUILESS_MAIN(TestLwDqpNotifications)
#include "tst_lwdqpnotifications.moc"
