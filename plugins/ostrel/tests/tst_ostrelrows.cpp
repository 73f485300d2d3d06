#include "ostrel.h"
#include "tests/support/testdeadline.h"
#include "uploadqueue.h"

#include "datasets/datasets.h"
#include "standincloud.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// Local time whose rows read "2024-05-06 07:08:09.010", showing that milliseconds go out as three
// digits.
const QDateTime c_time(QDate(2024, 5, 6), QTime(7, 8, 9, 10), Qt::LocalTime);
// Time of whole lists; every row of a list carries this time, not the time of its own item.
const QDateTime c_listTime(QDate(2024, 6, 1), QTime(12, 0, 0, 500), Qt::LocalTime);
// A time in a zone of its own goes out as written, not converted.
const QDateTime c_offsetTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6), Qt::OffsetFromUTC, 5 * 3600);

// Builds a maintenance definition with every field set, so that maintenanceTail in rows_data can
// check the order and format of all of them at once.
MaintenanceDefinitionV1 maintenanceDefinition(const QString& id)
{
    MaintenanceDefinitionV1 d;
    d.id = id;
    d.time = c_time;
    d.name = "Oil";
    d.unit = "h";
    d.unitCode = "HUR";
    d.unitDisplay = "hours";
    d.warning = 90.5;
    d.critical = 100;
    d.code = "M1";
    d.isUser = true;
    d.once = false;
    d.disabled = true;
    d.warningRelative = false;
    d.affectedMachineParts = "spindle";
    d.instructions = "refill";
    d.operatingMaterials = "oil";
    d.comment = "monthly";
    d.pictogram = 255;
    d.msgCodeWarning = "W1";
    d.msgCodeCritical = "C1";
    return d;
}

// Builds a condition definition that differs only in id, range strings and datatype; unitDisplay
// is set to "not sent" and must not appear in any row.
ConditionDefinitionV2 conditionDefinition(const QString& id, const QString& warning,
                                          const QString& critical, int datatype)
{
    ConditionDefinitionV2 d;
    d.id = id;
    d.groupId = "g";
    d.name = "Temp";
    d.description = "Spindle";
    d.datatype = E_ConditionDatatypeV1(datatype);
    d.unitCode = "CEL";
    d.unitDisplay = "not sent";
    d.unitString = "°C";
    d.reference = 50;
    d.warning = warning;
    d.critical = critical;
    d.warningMsgId = "w";
    d.criticalMsgId = "c";
    d.referencePercentage = true;
    return d;
}

// Writes the array as compact JSON, the same form as the expected row strings used for the sensor
// records.
QString compact(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

// Each record type as the rows of its cloud table, checked on what the stand-in cloud receives.
class tst_OstrelRows : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rows_data();
    void rows();
    void singleMaintenanceValueCarriesTheTimeOfSending();

private:
    // Returns false after logging the step that failed; on success it appends each received body,
    // parsed as a JSON object, to rows and keeps the raw bodies in m_bodies.
    bool upload(const QVariant& record, int expectedRows, QList<QJsonObject>* rows);

    // Declared but not used by the tests shown; upload() makes its own cloud each time.
    std::unique_ptr<StandInCloud> m_cloud;
    // The bodies the cloud received in the last upload, as sent.
    QList<QByteArray> m_bodies;
};

void tst_OstrelRows::initTestCase()
{
    registerDatasetTypes();
    // Silences all debug output and the target's info messages, keeping only warnings such as
    // those written by upload().
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\nostrel.info=false"));
}

bool tst_OstrelRows::upload(const QVariant& record, int expectedRows, QList<QJsonObject>* rows)
{
    // Each step says what went wrong, so a record that should send nothing cannot pass by
    // failing early.
    StandInCloud cloud;
    if (!cloud.start()) {
        qWarning("stand-in cloud did not start");
        return false;
    }
    Ostrel target;
    QVariantMap config{{"ostrel", QVariantMap{{"baseurl", cloud.baseUrl()},
                                              {"key", QString::fromUtf8(cloud.connectorKey())},
                                              {"timeout", "5"}}},
                       {"proxy", QVariantMap{{"useSystemProvided", "false"}}}};
    if (!target.init(&config, nullptr)) {
        qWarning("target did not start");
        return false;
    }
    // The record is handed over before permission is known; the rows are held until the answer
    // comes.
    target.processData(QDateTime::currentDateTime(), "M7", "test", record);
    // Waits until the permission request for "M7" has been answered with Allowed, up to the shared
    // test deadline.
    if (!QTest::qWaitFor([&] { return target.permission("M7") == Ostrel::Allowed; },
                         CorvaneTest::deadline())) {
        qWarning("the permission was not answered");
        return false;
    }
    // Every row is handed to the upload queue as the answer comes.
    const int started = target.uploadQueue()->running() + target.uploadQueue()->held();
    // The count is checked before waiting for the queue to drain, so a record that should send
    // nothing, with expectedRows 0, fails here if it queues anything.
    if (started != expectedRows) {
        qWarning("%d rows started, %d expected", started, expectedRows);
        return false;
    }
    if (!QTest::qWaitFor(
            [&] {
                return target.uploadQueue()->running() == 0 && target.uploadQueue()->held() == 0;
            },
            CorvaneTest::deadline())) {
        qWarning("uploads did not end");
        return false;
    }
    // Exactly one permission request must reach the cloud, even when the record sends no rows.
    if (cloud.count("GET") != 1) {
        qWarning("the permission was asked %d times", cloud.count("GET"));
        return false;
    }
    // Taken only after the queue is empty, so every body of this upload is included.
    m_bodies = cloud.rows();
    for (const QByteArray& body : m_bodies)
        rows->append(QJsonDocument::fromJson(body).object());
    return true;
}

void tst_OstrelRows::rows_data()
{
    // Each row gives the record, the table name every body must carry, and the data arrays as
    // compact JSON text; an empty list means no upload at all.
    QTest::addColumn<QVariant>("record");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("state") << QVariant::fromValue(StateV1{3}) << "tmpstatus"
                           << QStringList{R"(["M7",3])"};
    QTest::newRow("software version")
        << QVariant::fromValue(SwVerV1{"1.2.3"}) << "tmpswver" << QStringList{R"(["M7","1.2.3"])"};
    // The count 4294967297 is 2^32 + 1 and goes out as 1, its low 32 bits.
    QTest::newRow("operating data")
        << QVariant::fromValue(GeneralV1{1.5, 2.25, 4294967297ull, 3.0, 0.1, -7}) << "tmpopdata"
        << QStringList{R"(["M7",1.5,2.25,1,3,0.1,-7])"};
    // NaN and infinity cannot be written in JSON and go out as null.
    QTest::newRow("operating data not finite")
        << QVariant::fromValue(GeneralV1{std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(), 0, 0, 0, 0})
        << "tmpopdata" << QStringList{R"(["M7",null,null,0,0,0,0])"};

    OrderV1 order;
    order.machineName = "Saw 1";
    order.orderNumber = "A-17";
    order.description = "Doors";
    order.runningMeters = 12.5;
    order.unit = 200;
    // Truncated to 4294967301 and reduced to its low 32 bits, this gives the 5 in the expected
    // row.
    order.totalUnits = 4294967301.9;
    order.actualUnits = 3;
    order.reproductionUnits = 1;
    order.startTime = c_time;
    order.duration = 60.5;
    order.user = "ann";
    order.identification = "id7";
    // An end time that is not set goes out as "0000-00-00 00:00:00".
    QTest::newRow("order without end")
        << QVariant::fromValue(order) << "orderdata"
        << QStringList{R"(["M7","Saw 1","A-17","Doors",12.5,200,5,3,1,0,0,)"
                       R"("2024-05-06 07:08:09.010","0000-00-00 00:00:00",60.5,"ann","id7"])"};
    // Reuses the order: without a start time the start column is an empty string, and the offset
    // end time is written as given.
    order.startTime = QDateTime();
    order.endTime = c_offsetTime;
    order.totalUnits = -1.5;
    // The total of -1.5 truncates to -1 and goes out as 4294967295, an unsigned 32-bit wrap.
    QTest::newRow("order without start")
        << QVariant::fromValue(order) << "orderdata"
        << QStringList{R"(["M7","Saw 1","A-17","Doors",12.5,200,4294967295,3,1,0,0,)"
                       R"("","2024-01-02 03:04:05.006",60.5,"ann","id7"])"};

    NotificationsAddV1 added{"n1", c_time, true, 2, "Door open", "E12", "", "Saw/Door"};
    // With no context the message is the text and the family path joined by a space.
    QTest::newRow("notification added")
        << QVariant::fromValue(added) << "notifications"
        << QStringList{R"(["M7","n1","2024-05-06 07:08:09.010","0000-00-00 00:00:00",2,"E12",)"
                       R"("Door open Saw/Door"])"};
    // With a context and an empty family path, the context is joined to the text instead.
    added.contextInfo = "left";
    added.familyPath = "";
    QTest::newRow("notification added with context")
        << QVariant::fromValue(added) << "notifications"
        << QStringList{R"(["M7","n1","2024-05-06 07:08:09.010","0000-00-00 00:00:00",2,"E12",)"
                       R"("Door open left"])"};
    // A removal carries only an id and time: the start column is zero, the type 0 and both texts
    // empty.
    QTest::newRow("notification removed")
        << QVariant::fromValue(NotificationsRemoveV1{"n1", c_time}) << "notifications"
        << QStringList{R"(["M7","n1","0000-00-00 00:00:00","2024-05-06 07:08:09.010",0,"",""])"};
    // Removing all notifications puts the number 0 where the id would be.
    QTest::newRow("all notifications removed")
        << QVariant::fromValue(NotificationsRemoveAllV1{c_time}) << "notifications"
        << QStringList{R"(["M7",0,"0000-00-00 00:00:00","2024-05-06 07:08:09.010",0,"",""])"};

    // Shared end of each maintenance row: the fields after id and time, in the order the cloud
    // table expects; unitCode and unitDisplay are not among them.
    const QString maintenanceTail =
        R"("Oil","h",90.5,100,"M1",true,false,true,false,"spindle","refill","oil","monthly",255,)"
        R"("W1","C1"])";
    QTest::newRow("maintenance definition")
        << QVariant::fromValue(maintenanceDefinition("m1")) << "maintenance_data"
        << QStringList{R"(["M7","m1","2024-05-06 07:08:09.010",)" + maintenanceTail};
    MaintenanceDefinitionsV1 definitions{
        c_listTime,
        {maintenanceDefinition("m1"), maintenanceDefinition("m2"), maintenanceDefinition("m3")}};
    // The second item has a time of its own, yet its row still carries the list's time.
    definitions.definitions[1].time = c_offsetTime;
    QTest::newRow("maintenance definitions take the list's time")
        << QVariant::fromValue(definitions) << "maintenance_data"
        << QStringList{R"(["M7","m1","2024-06-01 12:00:00.500",)" + maintenanceTail,
                       R"(["M7","m2","2024-06-01 12:00:00.500",)" + maintenanceTail,
                       R"(["M7","m3","2024-06-01 12:00:00.500",)" + maintenanceTail};
    // The third field of each value, 9, does not appear in the rows.
    QTest::newRow("maintenance values")
        << QVariant::fromValue(MaintenanceDatasV1{c_listTime, {{"m1", 1.5, 9}, {"m2", 2, 9}}})
        << "maintenance_actualvalues"
        << QStringList{R"(["M7","m1","2024-06-01 12:00:00.500",1.5])",
                       R"(["M7","m2","2024-06-01 12:00:00.500",2])"};
    // Each group row carries the list time before the group's fields, and a group with no parent
    // sends an empty string.
    QTest::newRow("condition groups")
        << QVariant::fromValue(ConditionGroupDefinitionsV1{
               c_listTime, {{"g1", "Drives", "All drives", ""}, {"g2", "Axis", "X", "g1"}}})
        << "condition_groups"
        << QStringList{R"(["M7","2024-06-01 12:00:00.500","g1","Drives","All drives",""])",
                       R"(["M7","2024-06-01 12:00:00.500","g2","Axis","X","g1"])"};

    const QString conditionHead = R"(["M7","2024-06-01 12:00:00.500",")";
    // Ranges are split on ';' or ':' into low and high: "10;20" gives 10 and 20, "5;" gives 5 and
    // 0, "1;2;3" keeps 1 and 2, "9:2" and "-4:-6" are put in order, and text that cannot be read
    // gives 0. A single value such as "0.1" fills both bounds, written with float precision. The
    // datatype goes out as its name, and the unknown value 7 as an empty string.
    QTest::newRow("condition definitions and their ranges")
        << QVariant::fromValue(
               ConditionDefinitionsV2{c_listTime,
                                      {conditionDefinition("semicolon", "10;20", "0.1", 0),
                                       conditionDefinition("open", "5;", "1;2;3", 1),
                                       conditionDefinition("s7 colon", "3:8", "x", 2),
                                       conditionDefinition("json colon", "9:2", "", 3),
                                       conditionDefinition("bad type", "a:b:c", "-4:-6", 7)}})
        << "condition_definitions"
        << QStringList{
               conditionHead + R"(semicolon","Temp","Spindle","g","String","CEL","°C",50,10,20,)"
                               R"("w",0.10000000149011612,0.10000000149011612,"c",true])",
               conditionHead + R"(open","Temp","Spindle","g","Integer","CEL","°C",50,5,0,"w",1,2,)"
                               R"("c",true])",
               conditionHead + R"(s7 colon","Temp","Spindle","g","Float","CEL","°C",50,3,8,"w",0,)"
                               R"(0,"c",true])",
               conditionHead + R"(json colon","Temp","Spindle","g","Boolean","CEL","°C",50,2,9,)"
                               R"("w",0,0,"c",true])",
               conditionHead + R"(bad type","Temp","Spindle","g","","CEL","°C",50,0,0,"w",-6,-4,)"
                               R"("c",true])"};

    // Each value keeps its type: a string stays quoted, a real and a 64-bit count stay numbers,
    // and an empty QVariant goes out as null.
    QTest::newRow("condition values as they are held")
        << QVariant::fromValue(ConditionDatasV2{c_listTime,
                                                {{"text", QString("12.5")},
                                                 {"real", 12.5},
                                                 {"flag", true},
                                                 {"empty", QVariant()},
                                                 {"count", QVariant::fromValue(quint64(5))}}})
        << "condition_actualvalues"
        << QStringList{conditionHead + R"(text","12.5"])", conditionHead + R"(real",12.5])",
                       conditionHead + R"(flag",true])", conditionHead + R"(empty",null])",
                       conditionHead + R"(count",5])"};

    // Whole numbers of 64 bits keep every digit; up to 2^53 a double holds them exactly too.
    QTest::newRow("condition values of 64 bits")
        << QVariant::fromValue(ConditionDatasV2{
               c_listTime,
               {{"most", QVariant::fromValue(std::numeric_limits<quint64>::max())},
                {"least", QVariant::fromValue(std::numeric_limits<qint64>::min())},
                {"largest signed", QVariant::fromValue(std::numeric_limits<qint64>::max())},
                {"beyond a double", QVariant::fromValue(qint64(9007199254740993ll))},
                {"still exact", QVariant::fromValue(quint64(9007199254740992ull))},
                {"real", 1e20}}})
        << "condition_actualvalues"
        << QStringList{conditionHead + R"(most",18446744073709551615])",
                       conditionHead + R"(least",-9223372036854775808])",
                       conditionHead + R"(largest signed",9223372036854775807])",
                       conditionHead + R"(beyond a double",9007199254740993])",
                       conditionHead + R"(still exact",9007199254740992])",
                       conditionHead + R"(real",1e+20])"};

    // The description row is "M7", then the 64 values, the 16 component ids and item81, 82 entries
    // in all.
    SensorDefinitionsV1 description;
    QJsonArray descriptionRow{"M7"};
    for (int i = 0; i < 64; ++i) {
        description.values[size_t(i)] = i * 0.5;
        descriptionRow.append(i * 0.5);
    }
    for (int number = 1; number <= 16; ++number) {
        *sensorComponentId(description, number) = QStringLiteral("c%1").arg(number);
        descriptionRow.append(QStringLiteral("c%1").arg(number));
    }
    description.item81 = -81;
    descriptionRow.append(-81);
    QTest::newRow("machine description") << QVariant::fromValue(description) << "machinedescription"
                                         << QStringList{compact(descriptionRow)};

    // The sensor row starts with "M7", item1, item2 and the profile name, so the 33 values fill
    // entries 4 to 36 and the 16 counts entries 37 to 52, ahead of the 16 configurations.
    SensorDataV1 sensors;
    sensors.item1 = 1.25;
    sensors.item2 = true;
    sensors.profileName = "P";
    QJsonArray sensorRow{"M7", 1.25, true, "P"};
    for (int i = 0; i < 33; ++i) {
        sensors.values[size_t(i)] = i + 4;
        sensorRow.append(i + 4);
    }
    for (int i = 0; i < 16; ++i) {
        sensors.integerValues[size_t(i)] = i;
        sensorRow.append(i);
    }
    // Counts go out as their low 32 bits, read as a signed number.
    sensors.integerValues[0] = 4294967298ll;
    // 4294967298 is 2^32 + 2, so its low 32 bits give 2.
    sensorRow[37] = 2;
    sensors.integerValues[1] = -1;
    // -1 survives unchanged, since its low 32 bits read as signed are still -1.
    sensorRow[38] = -1;
    for (int number = 1; number <= 16; ++number) {
        *sensorComponentConfiguration(sensors, number) = QStringLiteral("k%1").arg(number);
        sensorRow.append(QStringLiteral("k%1").arg(number));
    }
    QTest::newRow("spindle and component values")
        << QVariant::fromValue(sensors) << "cmspindletemp" << QStringList{compact(sensorRow)};

    // Empty lists and a single condition definition send no rows, so upload() expects none queued
    // while still requiring the one permission request.
    QTest::newRow("empty condition definitions")
        << QVariant::fromValue(ConditionDefinitionsV2{c_listTime, {}}) << "" << QStringList();
    QTest::newRow("empty maintenance definitions")
        << QVariant::fromValue(MaintenanceDefinitionsV1{c_listTime, {}}) << "" << QStringList();
    QTest::newRow("empty condition values")
        << QVariant::fromValue(ConditionDatasV2{c_listTime, {}}) << "" << QStringList();
    QTest::newRow("single condition definitions are not uploaded")
        << QVariant::fromValue(ConditionDefinitionV2()) << "" << QStringList();
}

void tst_OstrelRows::rows()
{
    QFETCH(QVariant, record);
    QFETCH(QString, table);
    QFETCH(QStringList, expected);

    QList<QJsonObject> received;
    // The row count is passed ahead so upload() can tell a missing row from a slow one.
    QVERIFY(upload(record, expected.size(), &received));
    QCOMPARE(received.size(), expected.size());
    QStringList rows;
    for (const QJsonObject& envelope : received)
        QCOMPARE(envelope.value("table").toString(), table);
    // The row as its bytes came: read back as JSON, a number would pass through a double.
    for (const QByteArray& body : qAsConst(m_bodies)) {
        // The body must begin with the data array, which starts at byte 8, the length of {"data":.
        QVERIFY(body.startsWith("{\"data\":"));
        // The last ",\"key\":" ends the array; lastIndexOf keeps a matching text inside the row
        // from cutting it short.
        const int end = body.lastIndexOf(",\"key\":");
        QVERIFY(end > 0);
        rows.append(QString::fromUtf8(body.mid(8, end - 8)));
    }
    // Rows of a list go out side by side, so they may arrive in any order.
    rows.sort();
    // Both sides are sorted the same way, so only the set of rows is compared.
    expected.sort();
    QCOMPARE(rows, expected);
}

void tst_OstrelRows::singleMaintenanceValueCarriesTheTimeOfSending()
{
    // Taken before the upload and backed off by a millisecond, giving a lower bound for the time
    // written into the row.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    QList<QJsonObject> received;
    // The third field, 99, is not part of the row, which holds only machine, id, time and value.
    QVERIFY(upload(QVariant::fromValue(MaintenanceDataV1{"m1", 7.5, 99}), 1, &received));
    QCOMPARE(received.size(), 1);
    const QJsonArray row = received.at(0).value("data").toArray();
    QCOMPARE(received.at(0).value("table").toString(), QString("maintenance_actualvalues"));
    QCOMPARE(row.size(), 4);
    QCOMPARE(row.at(1).toString(), QString("m1"));
    QCOMPARE(row.at(3).toDouble(), 7.5);
    // The time is read back with the target's own format, so the check fails if the column cannot
    // be parsed.
    const QDateTime sent = QDateTime::fromString(row.at(2).toString(), Ostrel::c_datetimeFormat);
    QVERIFY2(sent >= before && sent <= QDateTime::currentDateTime(),
             qPrintable(row.at(2).toString()));
}

QTEST_GUILESS_MAIN(tst_OstrelRows)
#include "tst_ostrelrows.moc"
