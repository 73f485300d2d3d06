/*
 * Tests the machine-message conversion. The convert rows cover each table with its edge cases and
 * check the success flag, the null error, the table, the serial, the record's type and value, and
 * the timestamp. The other tests check that unknown tables give an error and an empty result, that
 * absent or non-array data gives default records, that the name-to-enum mapping and serial lookup
 * behave, and that the QJsonObject overload matches the variant-map one on the same text.
 */
#include "datasets/datasets.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using Message = QMap<QString, QVariant>;

namespace {

// Aborts the run on a malformed fixture. Otherwise the empty object it would produce would make
// the row fail as an unknown table and hide the real mistake.
Message parse(const char* json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture: %s", qPrintable(error.errorString()));
    return document.object().toVariantMap();
}

// Builds the same map shape that parse gives, for the two rows whose data arrays (82 and 69 items)
// are assembled in loops.
Message message(const QString& table, const QJsonArray& data)
{
    return QJsonObject{{QStringLiteral("table"), table}, {QStringLiteral("data"), data}}
        .toVariantMap();
}

// All expected times lie on one fixed day in Qt::LocalTime, matching the row texts read as local
// time.
QDateTime local(int hour, int minute, int second, int ms = 0)
{
    return QDateTime(QDate(2024, 1, 5), QTime(hour, minute, second, ms), Qt::LocalTime);
}

// Expected records are wrapped as QVariants, the way the conversion returns them, so datasetsEqual
// can compare the two.
template <typename T> QVariant wrap(const T& record)
{
    return QVariant::fromValue(record);
}

} // namespace

class TestLwJsonConversion : public QObject
{
    Q_OBJECT

private slots:
    void convert_data();
    void convert();
    void unknownTable_data();
    void unknownTable();
    void missingData_data();
    void missingData();
    void tableNames();
    void parsedObjectConvertsAlike_data();
    void parsedObjectConvertsAlike();
};

void TestLwJsonConversion::convert_data()
{
    QTest::addColumn<Message>("message");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("table");
    QTest::addColumn<QVariant>("record");
    // A null time stands for "the time of conversion".
    QTest::addColumn<QDateTime>("timestamp");

    // Items are read by position: item 0 is the serial and item 1 the state code.
    QTest::newRow("tmpstatus") << parse(R"({"table":"tmpstatus","data":["SN1",3]})") << "SN1"
                               << int(TargetTable::tmpstatus) << wrap(StateV1{3}) << QDateTime();

    // Item 3 is 4000000000, beyond the 32-bit signed range, and is kept unchanged. The last item
    // is the text "6.5" but is expected as the number 6.5.
    GeneralV1 general{1.5, 2.5, 4000000000u, 4.5, 5.5, 6.5};
    QTest::newRow("tmpopdata")
        << parse(R"({"table":"tmpopdata","data":["SN1",1.5,2.5,4000000000,4.5,5.5,"6.5"]})")
        << "SN1" << int(TargetTable::tmpopdata) << wrap(general) << QDateTime();

    GeneralV1 oddItems;
    oddItems.opPerfA = 1000;
    // A numeric serial arrives as its text. An object, an array, null, "x" and false all read as
    // 0, while the text "1e3" at item 5 reads as 1000, which lands in opPerfA.
    QTest::newRow("tmpopdata: numeric serial, items of other JSON types read as 0")
        << parse(R"({"table":"tmpopdata","data":[4711,{"h":1},[2],null,"x","1e3",false]})")
        << "4711" << int(TargetTable::tmpopdata) << wrap(oddItems) << QDateTime();

    // Keys other than "table" and "data", here "x", are ignored.
    QTest::newRow("tmpswver") << parse(R"({"table":"tmpswver","data":["SN1","V2.3"],"x":1})")
                              << "SN1" << int(TargetTable::tmpswver)
                              << wrap(SwVerV1{QStringLiteral("V2.3")}) << QDateTime();

    OrderV1 order;
    order.machineName = QStringLiteral("Planer");
    order.orderNumber = QStringLiteral("4711");
    order.description = QStringLiteral("Oak beams");
    order.runningMeters = 120.5;
    // Item 5 is 308 (0x134); the one-byte unit keeps only 0x34.
    order.unit = 0x34;
    order.totalUnits = 12;
    order.actualUnits = 3;
    order.reproductionUnits = 1;
    order.startTime = local(8, 0, 0);
    order.duration = 90;
    order.user = QStringLiteral("Anna");
    order.identification = QStringLiteral("badge 9");
    // Items 9 and 10 are skipped whatever they hold. The empty item 12 leaves endTime null, which
    // still equals the default.
    QTest::newRow("orderdata, no end, 9 and 10 ignored, unit low byte")
        << parse(R"({"table":"orderdata","data":["SN1","Planer","4711","Oak beams",120.5,
                    308,12.0,3,1,{"ignored":true},[1,2],"2024-01-05 08:00:00","",90,"Anna",
                    "badge 9"]})")
        << "SN1" << int(TargetTable::orderdata) << wrap(order) << QDateTime();

    // Both the expected and the actual record are invalid QVariants, so the type check in convert
    // compares two empty names.
    QTest::newRow("servicenotes: serial is item 1, no record")
        << parse(R"({"table":"servicenotes","data":["note","SN7","text"]})") << "SN7"
        << int(TargetTable::servicenotes) << QVariant() << QDateTime();

    // 82 items: the serial, figures 1 to 64 equal to their position, the texts C1 to C16, and -81
    // as the final integer. A shifted position would show up as a wrong value.
    QJsonArray description{QStringLiteral("SN1")};
    SensorDefinitionsV1 definitions;
    for (int n = 1; n <= 64; ++n) {
        description.append(double(n));
        definitions.values[n - 1] = n;
    }
    for (int n = 1; n <= 16; ++n) {
        description.append(QStringLiteral("C%1").arg(n));
        *sensorComponentId(definitions, n) = QStringLiteral("C%1").arg(n);
    }
    description.append(-81);
    definitions.item81 = -81;
    QTest::newRow("machinedescription")
        << message(QStringLiteral("machinedescription"), description) << "SN1"
        << int(TargetTable::machinedescription) << wrap(definitions) << QDateTime();

    // The serial, item1, item2 and the profile name, then 33 figures n + 0.5, 16 counts from -5 to
    // 10 and 16 configuration texts: 69 items in the member order of SensorDataV1.
    QJsonArray spindle{QStringLiteral("SN1"), 1.25, true, QStringLiteral("profile A")};
    SensorDataV1 sensorData;
    sensorData.item1 = 1.25;
    sensorData.item2 = true;
    sensorData.profileName = QStringLiteral("profile A");
    for (int n = 0; n < 33; ++n) {
        spindle.append(n + 0.5);
        sensorData.values[n] = n + 0.5;
    }
    for (int n = 0; n < 16; ++n) {
        spindle.append(n - 5);
        sensorData.integerValues[n] = n - 5;
    }
    for (int n = 1; n <= 16; ++n) {
        spindle.append(QStringLiteral("cfg%1").arg(n));
        *sensorComponentConfiguration(sensorData, n) = QStringLiteral("cfg%1").arg(n);
    }
    QTest::newRow("cmspindletemp with negative counts")
        << message(QStringLiteral("cmspindletemp"), spindle) << "SN1"
        << int(TargetTable::cmspindletemp) << wrap(sensorData) << QDateTime();

    NotificationsAddV1 added;
    added.id = QStringLiteral("17");
    added.time = local(10, 11, 12, 123);
    added.type = 2;
    added.messageCode = QStringLiteral("E-100");
    added.message = QStringLiteral("Door open");
    // Item 2 carries milliseconds after a third colon and reads as 10:11:12.123. Item 3 "0" means
    // no removal, so an add record results and its time becomes the result's timestamp.
    QTest::newRow("notification added")
        << parse(R"({"table":"notifications","data":["SN1","17","2024-01-05 10:11:12:123","0",
                    2,"E-100","Door open"]})")
        << "SN1" << int(TargetTable::notifications) << wrap(added) << added.time;
    NotificationsAddV1 noCode = added;
    noCode.messageCode = QString();
    // A message code of "0" gives a null messageCode, and an empty item 3 counts as no removal,
    // just like "0".
    QTest::newRow("notification added, code 0 and no removal item")
        << parse(R"({"table":"notifications","data":["SN1","17","2024-01-05 10:11:12:123","",
                    2,"0","Door open"]})")
        << "SN1" << int(TargetTable::notifications) << wrap(noCode) << added.time;
    NotificationsRemoveV1 removed{QStringLiteral("17"), local(11, 0, 0)};
    // A valid time in item 3 turns the row into a removal stamped with that time. The numeric id
    // 17 arrives as the text "17", and the time in item 2 is not kept.
    QTest::newRow("notification removed")
        << parse(R"({"table":"notifications","data":["SN1",17,"2024-01-05 10:11:12",
                    "2024-01-05 11:00:00"]})")
        << "SN1" << int(TargetTable::notifications) << wrap(removed) << removed.time;
    // Item 3 is present but not a time, so the row is still a removal, but with a null time. The
    // result then carries the time of conversion.
    QTest::newRow("notification removed at a time that is none")
        << parse(R"({"table":"notifications","data":["SN1","17","","later"]})") << "SN1"
        << int(TargetTable::notifications) << wrap(NotificationsRemoveV1{QStringLiteral("17"), {}})
        << QDateTime();
    NotificationsRemoveAllV1 removedAll{local(11, 0, 0)};
    // Id "0" combined with a removal time means that every notification went away.
    QTest::newRow("all notifications removed")
        << parse(R"({"table":"notifications","data":["SN1","0","","2024-01-05 11:00:00"]})")
        << "SN1" << int(TargetTable::notifications) << wrap(removedAll) << removedAll.time;

    MaintenanceDefinitionV1 maintenance;
    maintenance.id = QStringLiteral("m1");
    maintenance.time = local(9, 0, 0);
    maintenance.name = QStringLiteral("Chain");
    maintenance.unit = QStringLiteral("h");
    maintenance.warning = 450;
    maintenance.critical = 500;
    maintenance.code = QStringLiteral("C1");
    // Item 8 is 2, and 2 does not read as true, while the number 1 (item 9) and the text "1" (item
    // 11) do.
    maintenance.isUser = false;
    maintenance.once = true;
    maintenance.disabled = false;
    maintenance.warningRelative = true;
    maintenance.affectedMachineParts = QStringLiteral("feed");
    maintenance.instructions = QStringLiteral("grease");
    maintenance.operatingMaterials = QStringLiteral("oil");
    maintenance.comment = QStringLiteral("weekly");
    // Item 16 is 260; the one-byte pictogram keeps 260 - 256 = 4.
    maintenance.pictogram = 4;
    maintenance.msgCodeWarning = QStringLiteral("W1");
    maintenance.msgCodeCritical = QStringLiteral("K1");
    // Item 2 has a T between date and time. Its time stays in the record, while the result
    // timestamp is the time of conversion.
    QTest::newRow("maintenance_data: 2 is no flag, row time stays in the record")
        << parse(R"({"table":"maintenance_data","data":["SN1","m1","2024-01-05T09:00:00",
                    "Chain","h",450,"500","C1",2,1,0,"1","feed","grease","oil","weekly",260,
                    "W1","K1"]})")
        << "SN1" << int(TargetTable::maintenance_data) << wrap(maintenance) << QDateTime();
    MaintenanceDefinitionV1 noTime;
    noTime.id = QStringLiteral("m2");
    // An unreadable time leaves the record's time null. The row ends after the id, so every later
    // member keeps its default.
    QTest::newRow("maintenance_data with a time that is none")
        << parse(R"({"table":"maintenance_data","data":["SN1","m2","yesterday"]})") << "SN1"
        << int(TargetTable::maintenance_data) << wrap(noTime) << QDateTime();

    MaintenanceDatasV1 values;
    values.timestamp = local(9, 30, 0);
    values.values.append({QStringLiteral("m1"), 120, 0});
    // Item 2 becomes both the list timestamp and the result timestamp, and item 3 the actual
    // value. A total is read only when a fifth item exists.
    QTest::newRow("maintenance_actualvalues with four items keeps total 0")
        << parse(R"({"table":"maintenance_actualvalues","data":["SN1","m1",
                    "2024-01-05 09:30:00",120]})")
        << "SN1" << int(TargetTable::maintenance_actualvalues) << wrap(values) << values.timestamp;
    MaintenanceDatasV1 withTotal = values;
    withTotal.values[0].total = 500;
    QTest::newRow("maintenance_actualvalues with total")
        << parse(R"({"table":"maintenance_actualvalues","data":["SN1","m1",
                    "2024-01-05 09:30:00",120,500]})")
        << "SN1" << int(TargetTable::maintenance_actualvalues) << wrap(withTotal)
        << values.timestamp;

    ConditionDefinitionV2 condition;
    condition.id = QStringLiteral("c1");
    condition.name = QStringLiteral("Spindle temperature");
    condition.description = QStringLiteral("front bearing");
    condition.groupId = QStringLiteral("g1");
    condition.datatype = FLOAT;
    condition.unitCode = QStringLiteral("CEL");
    condition.unitString = QStringLiteral("°C");
    condition.reference = 40;
    condition.warning = QStringLiteral("5");
    condition.warningMsgId = QStringLiteral("W7");
    // Items 13 and 14 (1.5 and 7) are joined as "7:1.5", item 14 first. Items 10 and 11 are both
    // 5, and equal limits collapse to the single number "5".
    condition.critical = QStringLiteral("7:1.5");
    condition.criticalMsgId = QStringLiteral("K7");
    ConditionDefinitionsV2 conditions;
    conditions.timestamp = local(10, 0, 0);
    conditions.definitions.append(condition);
    QTest::newRow("condition_definitions: equal and unequal limits")
        << parse(R"({"table":"condition_definitions","data":["SN1","2024-01-05 10:00:00","c1",
                    "Spindle temperature","front bearing","g1","float","CEL","°C",40,5,5,"W7",
                    1.5,7,"K7"]})")
        << "SN1" << int(TargetTable::condition_definitions) << wrap(conditions)
        << conditions.timestamp;
    ConditionDefinitionV2 smallLimits;
    smallLimits.id = QStringLiteral("c2");
    smallLimits.datatype = STRING;
    smallLimits.warning = QStringLiteral("1.23457e+06:0.000123457");
    smallLimits.critical = QStringLiteral("0");
    ConditionDefinitionsV2 smallList;
    smallList.timestamp = conditions.timestamp;
    smallList.definitions.append(smallLimits);
    // Limits are written with six significant digits, so 1234567.8 becomes 1.23457e+06 and
    // 0.000123456789 becomes 0.000123457. The type text "text" gives STRING, and the missing
    // critical pair reads as 0 and 0, hence "0".
    QTest::newRow("condition_definitions: six significant digits, unknown type")
        << parse(R"({"table":"condition_definitions","data":["SN1","2024-01-05 10:00:00","c2",
                    null,null,null,"text",null,null,null,0.000123456789,1234567.8]})")
        << "SN1" << int(TargetTable::condition_definitions) << wrap(smallList)
        << conditions.timestamp;

    ConditionDefinitionV2 untimedDefinition;
    untimedDefinition.id = QStringLiteral("c3");
    untimedDefinition.warning = untimedDefinition.critical = QStringLiteral("0");
    // Here the time is item 1, before the id. An unparsable time leaves the list timestamp null,
    // and the result carries the time of conversion.
    QTest::newRow("condition_definitions with a time that is none")
        << parse(R"({"table":"condition_definitions","data":["SN1","never","c3"]})") << "SN1"
        << int(TargetTable::condition_definitions)
        << wrap(ConditionDefinitionsV2{{}, {untimedDefinition}}) << QDateTime();

    ConditionDatasV2 conditionValues;
    conditionValues.timestamp = local(10, 5, 0);
    // The value is kept as text: the number 41.5 is expected as the string "41.5", just as the
    // text form in the next row gives it.
    conditionValues.values.append({QStringLiteral("c1"), QVariant(QStringLiteral("41.5"))});
    QTest::newRow("condition_actualvalues")
        << parse(R"({"table":"condition_actualvalues","data":["SN1","2024-01-05 10:05:00","c1",
                    41.5]})")
        << "SN1" << int(TargetTable::condition_actualvalues) << wrap(conditionValues)
        << conditionValues.timestamp;
    ConditionDatasV2 untimed = conditionValues;
    untimed.timestamp = QDateTime();
    QTest::newRow("condition_actualvalues with a time that is none")
        << parse(R"({"table":"condition_actualvalues","data":["SN1","soon","c1","41.5"]})") << "SN1"
        << int(TargetTable::condition_actualvalues) << wrap(untimed) << QDateTime();
}

void TestLwJsonConversion::convert()
{
    QFETCH(Message, message);
    QFETCH(QString, serial);
    QFETCH(int, table);
    QFETCH(QVariant, record);
    QFETCH(QDateTime, timestamp);

    // Bracketing the call lets a conversion-time stamp be checked as lying between before and
    // after.
    const QDateTime before = QDateTime::currentDateTime();
    bool ok = false;
    const MappedJsonData result = lwJsonToStruct(message, &ok);
    const QDateTime after = QDateTime::currentDateTime();

    QVERIFY(ok);
    QVERIFY(result.error.isNull());
    QCOMPARE(int(result.table), table);
    QCOMPARE(result.serial, serial);
    // Type names are compared first, so a record of the wrong type fails here and shows both
    // names, instead of failing inside datasetsEqual.
    QCOMPARE(QByteArray(result.data.typeName()), QByteArray(record.typeName()));
    QVERIFY2(datasetsEqual(result.data, record), "the record differs from the expected one");
    if (timestamp.isNull()) {
        QVERIFY2(result.timestamp >= before && result.timestamp <= after,
                 qPrintable(result.timestamp.toString(Qt::ISODateWithMs)));
    } else {
        QCOMPARE(result.timestamp, timestamp);
    }
}

void TestLwJsonConversion::unknownTable_data()
{
    QTest::addColumn<Message>("message");
    QTest::addColumn<QString>("error");

    QTest::newRow("upper case") << parse(R"({"table":"TMPSTATUS","data":["SN1",3]})")
                                << "Received lwJson with unknown table value: TMPSTATUS";
    QTest::newRow("upload-only table")
        << parse(R"({"table":"condition_groups","data":["SN1"]})")
        << "Received lwJson with unknown table value: condition_groups";
    // Without a "table" key the name reads as empty, so the error text ends right after the colon
    // and space.
    QTest::newRow("missing table")
        << parse(R"({"data":["SN1",3]})") << "Received lwJson with unknown table value: ";
    QTest::newRow("empty object") << Message() << "Received lwJson with unknown table value: ";
}

void TestLwJsonConversion::unknownTable()
{
    QFETCH(Message, message);
    QFETCH(QString, error);

    // ok starts true, so the test only passes if the conversion actively sets it to false.
    bool ok = true;
    const MappedJsonData result = lwJsonToStruct(message, &ok);
    QVERIFY(!ok);
    QCOMPARE(result.error, error);
    QVERIFY(result.serial.isEmpty());
    QVERIFY(!result.data.isValid());
    // A failed conversion carries no time, unlike the successful ones checked elsewhere.
    QVERIFY(result.timestamp.isNull());
    // A caller that passes no flag still gets the error text.
    QCOMPARE(lwJsonToStruct(message, nullptr).error, error);
}

void TestLwJsonConversion::missingData_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QVariant>("record");

    QTest::newRow("tmpstatus") << "tmpstatus" << wrap(StateV1());
    QTest::newRow("tmpopdata") << "tmpopdata" << wrap(GeneralV1());
    QTest::newRow("tmpswver") << "tmpswver" << wrap(SwVerV1());
    QTest::newRow("orderdata") << "orderdata" << wrap(OrderV1());
    QTest::newRow("servicenotes") << "servicenotes" << QVariant();
    QTest::newRow("machinedescription") << "machinedescription" << wrap(SensorDefinitionsV1());
    QTest::newRow("cmspindletemp") << "cmspindletemp" << wrap(SensorDataV1());
    QTest::newRow("notifications") << "notifications" << wrap(NotificationsAddV1());
    QTest::newRow("maintenance_data") << "maintenance_data" << wrap(MaintenanceDefinitionV1());
    // Even with no data, this table yields a list holding one default item, not an empty list.
    QTest::newRow("maintenance_actualvalues")
        << "maintenance_actualvalues" << wrap(MaintenanceDatasV1{{}, {MaintenanceDataV1()}});
    // Both limit pairs read as 0 and 0, which is the one-number form.
    ConditionDefinitionV2 zeroLimits;
    zeroLimits.warning = zeroLimits.critical = QStringLiteral("0");
    QTest::newRow("condition_definitions")
        << "condition_definitions" << wrap(ConditionDefinitionsV2{{}, {zeroLimits}});
    // Likewise one item, with an empty id and a value that holds a null text.
    QTest::newRow("condition_actualvalues")
        << "condition_actualvalues" << wrap(ConditionDatasV2{{}, {ConditionDataV2{{}, QString()}}});
}

// No "data" at all: every member reads as its default and nothing breaks.
void TestLwJsonConversion::missingData()
{
    QFETCH(QString, table);
    QFETCH(QVariant, record);

    // Each table is run twice, once with "data" absent and once with "data" as a text instead of
    // an array. Both runs must give the same defaults.
    for (const Message& message : {Message{{QStringLiteral("table"), table}},
                                   Message{{QStringLiteral("table"), table},
                                           {QStringLiteral("data"), QStringLiteral("x")}}}) {
        bool ok = false;
        const MappedJsonData result = lwJsonToStruct(message, &ok);
        QVERIFY(ok);
        QVERIFY(result.serial.isEmpty());
        // Even without data, a successful result carries a valid time.
        QVERIFY(result.timestamp.isValid());
        QCOMPARE(QByteArray(result.data.typeName()), QByteArray(record.typeName()));
        QVERIFY(datasetsEqual(result.data, record));
    }
}

void TestLwJsonConversion::tableNames()
{
    const QStringList names = {QStringLiteral("tmpstatus"),
                               QStringLiteral("tmpopdata"),
                               QStringLiteral("tmpswver"),
                               QStringLiteral("orderdata"),
                               QStringLiteral("servicenotes"),
                               QStringLiteral("machinedescription"),
                               QStringLiteral("cmspindletemp"),
                               QStringLiteral("notifications"),
                               QStringLiteral("maintenance_data"),
                               QStringLiteral("maintenance_actualvalues"),
                               QStringLiteral("condition_definitions"),
                               QStringLiteral("condition_actualvalues")};
    // Position i in this list must give enum value i, which pins the enum order to the list.
    for (int i = 0; i < names.size(); ++i) {
        bool ok = false;
        QCOMPARE(int(TargetTable::FromQString(names.at(i), &ok)), i);
        QVERIFY(ok);
    }
    bool ok = true;
    // Case matters: "Tmpstatus" fails and still returns 0, the value of tmpstatus. Only ok tells a
    // failure apart from a real match.
    QCOMPARE(int(TargetTable::FromQString(QStringLiteral("Tmpstatus"), &ok)), 0);
    QVERIFY(!ok);
    // A null ok pointer is accepted.
    QCOMPARE(int(TargetTable::FromQString(QStringLiteral("nothing"), nullptr)), 0);

    // For servicenotes the serial is item 1; a one-item array has none, so the serial comes out
    // empty.
    QCOMPARE(
        getSerialNumberFromJsonData(TargetTable::servicenotes, parse(R"({"data":["a","SN2"]})")),
        QStringLiteral("SN2"));
    QVERIFY(getSerialNumberFromJsonData(TargetTable::servicenotes, parse(R"({"data":["a"]})"))
                .isEmpty());
}

// The conversion straight from the parsed object gives what the variant map of the same text
// gives: the items it reads convert alike, short rows read as defaults, long rows keep their
// length and the last item a table reads is still read.
void TestLwJsonConversion::parsedObjectConvertsAlike_data()
{
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("state") << QByteArray(R"({"table":"tmpstatus","data":["SN1",3]})");
    QTest::newRow("operating data, numbers as texts")
        << QByteArray(R"({"table":"tmpopdata","data":["SN1","1.5",2,"7",null,true,-3e2]})");
    // 12345678901234567 and 9007199254740993 both exceed 2^53, where doubles no longer hold every
    // integer, so the two paths must agree on what they become.
    QTest::newRow("order, integer beyond a double's precision")
        << QByteArray(R"({"table":"orderdata","data":["SN1",12345678901234567,"A-1","d",1.25,)"
                      R"(300,40,12,1,0,0,"2024-01-05 10:00:00",null,3.5,"Mia",9007199254740993]})");
    QTest::newRow("service notes") << QByteArray(R"({"table":"servicenotes","data":[1,"SN2"]})");
    QByteArray definitions = R"({"table":"machinedescription","data":["SN1")";
    // Items 1 to 64 and 81 are the numbers item * 1.5, and items 65 to 80 are texts. Item 81, the
    // integer member, is therefore 121.5, and both paths must read it alike.
    for (int item = 1; item <= 81; ++item)
        definitions += item > 64 && item <= 80 ? ",\"c" + QByteArray::number(item) + '"'
                                               : ',' + QByteArray::number(item * 1.5);
    QTest::newRow("sensor definitions, the last item read") << definitions + "]}";
    QTest::newRow("sensor definitions, short") << QByteArray(R"({"table":"machinedescription",)"
                                                             R"("data":["SN1",1,2]})");
    QTest::newRow("maintenance values without total")
        << QByteArray(R"({"table":"maintenance_actualvalues","data":["SN1","m1",)"
                      R"("2024-01-05 10:00:00",5]})");
    QTest::newRow("maintenance values with total")
        << QByteArray(R"({"table":"maintenance_actualvalues","data":["SN1","m1",)"
                      R"("2024-01-05 10:00:00",5,9]})");
    QByteArray values = R"({"table":"condition_actualvalues","data":["SN1",)"
                        R"("2024-01-05 10:00:00","c1","41.5")";
    // The value is item 3; 10000 more items follow that neither path reads, and the two records
    // must still match.
    values += QByteArray(",12.5").repeated(10000);
    QTest::newRow("condition value with many more items") << values + "]}";
    QTest::newRow("notification with an object item")
        << QByteArray(R"({"table":"notifications","data":["SN1",{"a":1},"2024-01-05 10:00:00",)"
                      R"("0",2,"M7","text"]})");
    // Rows with non-array data, no data, an unknown table or a non-text table must fail or default
    // identically on both paths.
    QTest::newRow("data not an array") << QByteArray(R"({"table":"tmpswver","data":"2.0"})");
    QTest::newRow("no data") << QByteArray(R"({"table":"tmpswver"})");
    QTest::newRow("unknown table") << QByteArray(R"({"table":"weather","data":["SN1"]})");
    QTest::newRow("table not a text") << QByteArray(R"({"table":["tmpstatus"],"data":["SN1"]})");
}

void TestLwJsonConversion::parsedObjectConvertsAlike()
{
    QFETCH(QByteArray, json);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);

    const QDateTime before = QDateTime::currentDateTime();
    bool mappedOk = false;
    const MappedJsonData mapped = lwJsonToStruct(object.toVariantMap(), &mappedOk);
    // parsedOk starts as the opposite of mappedOk, so the comparison below fails if the second
    // call leaves the flag untouched.
    bool parsedOk = !mappedOk;
    const MappedJsonData parsed = lwJsonToStruct(object, &parsedOk);
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(parsedOk, mappedOk);
    QCOMPARE(parsed.error, mapped.error);
    QCOMPARE(int(parsed.table), int(mapped.table));
    QCOMPARE(parsed.serial, mapped.serial);
    QCOMPARE(QByteArray(parsed.data.typeName()), QByteArray(mapped.data.typeName()));
    QVERIFY2(datasetsEqual(parsed.data, mapped.data), "the records differ");
    // A time of conversion differs by the moment; a time from the row does not.
    if (mapped.timestamp >= before && mapped.timestamp <= after)
        QVERIFY(parsed.timestamp >= before && parsed.timestamp <= after);
    else
        QCOMPARE(parsed.timestamp, mapped.timestamp);
}

// Runs with a QCoreApplication but no GUI.
QTEST_GUILESS_MAIN(TestLwJsonConversion)
#include "tst_lwjsonconversion.moc"
