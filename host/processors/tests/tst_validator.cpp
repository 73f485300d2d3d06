/*
 * Tests Validator, which drops datasets that break its rules with a warning and completes or
 * converts others with a debug note. run sends one dataset, from machine M1 by default, and
 * returns the emitted payload, or an invalid variant when the dataset was dropped. invalidLine and
 * modifiedLine build the exact log lines expected through LogCapture. The cases cover state
 * ranges, the order of notification checks, how peer-given names are written to the log, unit
 * codes derived from unit texts, and value conversion by datatypes learned per machine from
 * condition definitions, including the bound on remembered machines.
 */
#include "datasets/datasets.h"
#include "host/processors/tests/records.h"
#include "host/processors/validator.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Fixed time handed to processData; run checks that it comes back unchanged.
const QDateTime c_time = QDateTime::fromMSecsSinceEpoch(1700000000000);

// Expected warning for a dropped dataset from machine M1 and source src; the format appends ".
// Dropping it." after the reason.
QString invalidLine(const QString& type, const QString& reason)
{
    return LogCapture::quoted(
        QStringLiteral("Dataset %1 from M1(src) is invalid: %2. Dropping it.").arg(type, reason));
}

// Expected debug note for a dataset that passes in changed form.
QString modifiedLine(const QString& type, const QString& reason)
{
    return LogCapture::quoted(
        QStringLiteral("Dataset %1 from M1(src) was modified: %2.").arg(type, reason));
}

// The id is fixed at n1, so only time, message and code vary between notification rows.
NotificationsAddV1 added(const QDateTime& time, const QString& message, const QString& code)
{
    NotificationsAddV1 notification;
    notification.id = QStringLiteral("n1");
    notification.time = time;
    notification.message = message;
    notification.messageCode = code;
    return notification;
}

NotificationsRemoveV1 removed(const QString& id, const QDateTime& time)
{
    NotificationsRemoveV1 notification;
    notification.id = id;
    notification.time = time;
    return notification;
}

NotificationsRemoveAllV1 removedAll(const QDateTime& time)
{
    NotificationsRemoveAllV1 notification;
    notification.time = time;
    return notification;
}

// Id m1 and warning 5 are fixed; only unit and unitCode vary between rows.
MaintenanceDefinitionV1 maintenance(const QString& unit, const QString& unitCode)
{
    MaintenanceDefinitionV1 definition;
    definition.id = QStringLiteral("m1");
    definition.unit = unit;
    definition.unitCode = unitCode;
    definition.warning = 5;
    return definition;
}

} // namespace

class TestValidator : public QObject
{
    Q_OBJECT

private slots:
    void state_data();
    void state();
    void notification_data();
    void notification();
    void placeholdersInArgumentsStayLiteral();
    void unitCode_data();
    void unitCode();
    void unitCodeList();
    void conditionValue_data();
    void conditionValue();
    void conversionFollowsTheMachinesDefinition();
    void conditionValueList();
    void conditionTypesOfManyMachinesAreBounded();
    void otherRecordsPass();

private:
    // Runs one dataset; returns the emitted data, or an invalid variant when it was dropped.
    QVariant run(Validator& validator, const QVariant& data, const QString& machine = "M1");
};

// A second emission is warned about, but the first is still returned; no emission at all means the
// dataset was dropped.
QVariant TestValidator::run(Validator& validator, const QVariant& data, const QString& machine)
{
    QSignalSpy spy(&validator, &Validator::dataProcessed);
    validator.processData(c_time, machine, QStringLiteral("src"), data);
    if (spy.count() > 1) {
        qWarning("more than one emission");
    }
    if (spy.isEmpty()) {
        return QVariant();
    }
    if (spy.at(0).at(0).toDateTime() != c_time || spy.at(0).at(1).toString() != machine ||
        spy.at(0).at(2).toString() != QLatin1String("src")) {
        qWarning("timestamp, machine or source changed");
    }
    return spy.at(0).at(3);
}

void TestValidator::state_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("passes");

    // Only states 1 through 7 pass; 0, 8, 9 and -1 are dropped.
    QTest::newRow("1") << 1 << true;
    QTest::newRow("7") << 7 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("8") << 8 << false;
    QTest::newRow("9") << 9 << false;
    QTest::newRow("-1") << -1 << false;
}

void TestValidator::state()
{
    QFETCH(int, state);
    QFETCH(bool, passes);

    // A fresh Validator for each row, used through processData without a prior init call.
    Validator validator;
    QCOMPARE(validator.getPluginName(), QStringLiteral("Validator"));
    QCOMPARE(validator.getPriority(), 900u);
    StateV1 record;
    record.state = state;
    LogCapture log("validator");
    const QVariant out = run(validator, QVariant::fromValue(record));
    QCOMPARE(out.isValid(), passes);
    if (passes) {
        QCOMPARE(out.value<StateV1>().state, state);
        QVERIFY(log.lines(QtWarningMsg).isEmpty());
    } else {
        // The reason names the received state and the valid range of 1 to 7.
        QCOMPARE(log.lines(QtWarningMsg),
                 QStringList{invalidLine(
                     QStringLiteral("StateV1"),
                     QStringLiteral(
                         "received State %1. Only states between including 1 and 7 are valid!")
                         .arg(state))});
    }
}

void TestValidator::notification_data()
{
    QTest::addColumn<QVariant>("data");
    // Empty: the notification passes.
    QTest::addColumn<QString>("reason");

    const QString timestamp =
        QStringLiteral("The timestamp is invalid. A valid timestamp is mandatory.");
    const QString message =
        QStringLiteral("The message is missing or empty. A valid message is mandatory.");
    const QString code =
        QStringLiteral("The message code is empty or \"0\". A valid message code is mandatory.");
    const QString id = QStringLiteral(
        "ID is missing or empty. To acknowledge a specific notification. The ID is mandatory.");

    // Rows for added notifications fix the order of checks: with a bad time and an empty message
    // only the timestamp reason is logged, and with message and code both empty only the message
    // reason.
    QTest::newRow("add: time before message")
        << QVariant::fromValue(added(QDateTime(), "", "E1")) << timestamp;
    QTest::newRow("add: message before code")
        << QVariant::fromValue(added(c_time, "", "")) << message;
    QTest::newRow("add: code empty") << QVariant::fromValue(added(c_time, "m", "")) << code;
    // The code is rejected only when empty or exactly 0; 00 and a blank before 0 pass.
    QTest::newRow("add: code 0") << QVariant::fromValue(added(c_time, "m", "0")) << code;
    QTest::newRow("add: code 00") << QVariant::fromValue(added(c_time, "m", "00")) << QString();
    QTest::newRow("add: code blank 0")
        << QVariant::fromValue(added(c_time, "m", " 0")) << QString();
    // Removal checks the id before the time; remove all has no id and checks only the time.
    QTest::newRow("remove: id before time") << QVariant::fromValue(removed("", QDateTime())) << id;
    QTest::newRow("remove: time") << QVariant::fromValue(removed("n1", QDateTime())) << timestamp;
    QTest::newRow("remove: valid") << QVariant::fromValue(removed("n1", c_time)) << QString();
    QTest::newRow("remove all: time") << QVariant::fromValue(removedAll(QDateTime())) << timestamp;
    QTest::newRow("remove all: valid") << QVariant::fromValue(removedAll(c_time)) << QString();
}

void TestValidator::notification()
{
    QFETCH(QVariant, data);
    QFETCH(QString, reason);

    Validator validator;
    LogCapture log("validator");
    const QVariant out = run(validator, data);
    if (reason.isEmpty()) {
        // A passing notification must come out equal to what went in, with no warning.
        QVERIFY(datasetsEqual(out, data));
        QVERIFY(log.lines(QtWarningMsg).isEmpty());
    } else {
        QVERIFY(!out.isValid());
        QCOMPARE(log.lines(QtWarningMsg),
                 QStringList{invalidLine(QString::fromLatin1(data.typeName()), reason)});
    }
}

void TestValidator::placeholdersInArgumentsStayLiteral()
{
    Validator validator;
    LogCapture log("validator");
    StateV1 record;
    // Placeholder-like text in machine and source must appear verbatim in the log, not replaced by
    // other arguments of the message.
    validator.processData(c_time, QStringLiteral("M%1%4"), QStringLiteral("%2"),
                          QVariant::fromValue(record));
    // A machine name and a source from a peer are written up to their first 1,000 characters.
    const QString longName = QStringLiteral("%1") + QString(1200, QLatin1Char('m'));
    // The name is 1202 characters, two for %1 plus 1200, and the source 1001. Each is cut to its
    // first 1000 and followed by its full length in brackets.
    const QString longSource(1001, QLatin1Char('s'));
    validator.processData(c_time, longName, longSource, QVariant::fromValue(record));
    QCOMPARE(log.lines(QtWarningMsg),
             (QStringList{LogCapture::quoted(QStringLiteral(
                              "Dataset StateV1 from M%1%4(%2) is invalid: received State "
                              "0. Only states between including 1 and 7 are valid!. Dropping it.")),
                          LogCapture::quoted(
                              QStringLiteral("Dataset StateV1 from ") + longName.left(1000) +
                              QStringLiteral("... (1202 characters)(") + longSource.left(1000) +
                              QStringLiteral("... (1001 characters)) is invalid: received State "
                                             "0. Only states between including 1 and 7 are "
                                             "valid!. Dropping it."))}));
}

void TestValidator::unitCode_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("unitCode");
    QTest::addColumn<QString>("expected");

    // hours, Stunden and h give HUR; seconds, Sekunden and s give SEC; # gives NPT. sec, Std, min
    // and empty text get no code.
    QTest::newRow("hours") << "hours"
                           << ""
                           << "HUR";
    QTest::newRow("Stunden") << "Stunden"
                             << ""
                             << "HUR";
    QTest::newRow("h") << "h"
                       << ""
                       << "HUR";
    QTest::newRow("seconds") << "seconds"
                             << ""
                             << "SEC";
    QTest::newRow("Sekunden") << "Sekunden"
                              << ""
                              << "SEC";
    QTest::newRow("s") << "s"
                       << ""
                       << "SEC";
    QTest::newRow("#") << "#"
                       << ""
                       << "NPT";
    QTest::newRow("sec") << "sec"
                         << ""
                         << "";
    QTest::newRow("Std") << "Std"
                         << ""
                         << "";
    QTest::newRow("min") << "min"
                         << ""
                         << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
    // An existing unitCode is kept even when it does not match the unit.
    QTest::newRow("code kept even when it does not fit") << "hours"
                                                         << "SEC"
                                                         << "SEC";
}

void TestValidator::unitCode()
{
    QFETCH(QString, unit);
    QFETCH(QString, unitCode);
    QFETCH(QString, expected);

    Validator validator;
    LogCapture log("validator");
    const MaintenanceDefinitionV1 received = maintenance(unit, unitCode);
    MaintenanceDefinitionV1 wanted = received;
    wanted.unitCode = expected;
    QVERIFY(run(validator, QVariant::fromValue(received)).value<MaintenanceDefinitionV1>() ==
            wanted);
    // The debug note is expected only when a code was filled in where none was given.
    const bool added = unitCode.isEmpty() && !expected.isEmpty();
    QCOMPARE(log.lines(QtDebugMsg),
             added ? QStringList{modifiedLine(QStringLiteral("MaintenanceDefinitionV1"),
                                              QStringLiteral("Added unitcode to maintenance"))}
                   : QStringList());
}

void TestValidator::unitCodeList()
{
    Validator validator;
    LogCapture log("validator");

    MaintenanceDefinitionsV1 list;
    list.timestamp = c_time.addDays(-1);
    // An empty list and a list that needs no new code both pass unchanged without a debug note;
    // min stays without a code.
    QVERIFY(datasetsEqual(run(validator, QVariant::fromValue(list)), QVariant::fromValue(list)));
    list.definitions << maintenance("h", "HUR") << maintenance("min", "");
    QVERIFY(datasetsEqual(run(validator, QVariant::fromValue(list)), QVariant::fromValue(list)));
    QVERIFY(log.lines(QtDebugMsg).isEmpty());

    // Adding s and # fills in SEC and NPT, and one note with the list's own wording covers the
    // whole list.
    list.definitions << maintenance("s", "") << maintenance("#", "");
    const MaintenanceDefinitionsV1 out =
        run(validator, QVariant::fromValue(list)).value<MaintenanceDefinitionsV1>();
    // The list keeps its own timestamp, a day before c_time, rather than taking the processing
    // time.
    QCOMPARE(out.timestamp, list.timestamp);
    QStringList codes;
    for (const MaintenanceDefinitionV1& definition : out.definitions) {
        codes << definition.unitCode;
    }
    QCOMPARE(codes, (QStringList{"HUR", "", "SEC", "NPT"}));
    QCOMPARE(log.lines(QtDebugMsg),
             QStringList{modifiedLine(QStringLiteral("MaintenanceDefinitionsV1"),
                                      QStringLiteral("Added UnitCode"))});
}

void TestValidator::conditionValue_data()
{
    QTest::addColumn<int>("datatype");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("expected");
    // Empty when the conversion works or is not tried.
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("reason");

    const QString toInt = QStringLiteral("Changed Variant Datatype from String to Int");
    const QString toDouble = QStringLiteral("Changed Variant Datatype from String to Double");
    const QString toBool = QStringLiteral("Changed Variant Datatype from String to Bool");

    // Each row first defines c1 with its datatype, then sends the value as text. 42 becomes int
    // 42, while 4.2 is no integer and stays text with a warning.
    QTest::newRow("integer") << int(INTEGER) << QVariant("42") << QVariant(42) << "" << toInt;
    QTest::newRow("integer from 4.2") << int(INTEGER) << QVariant("4.2") << QVariant("4.2")
                                      << "Couldn't interpret 4.2 from M1 as Integer"
                                      << "";
    QTest::newRow("double") << int(FLOAT) << QVariant("4.5") << QVariant(4.5) << "" << toDouble;
    // A decimal comma is not accepted for Double.
    QTest::newRow("double with comma") << int(FLOAT) << QVariant("4,2") << QVariant("4,2")
                                       << "Couldn't interpret 4,2 from M1 as Double"
                                       << "";
    // Not measured values; a NaN would also never equal itself further down the chain.
    for (const char* text : {"inf", "-inf", "nan", "1e999"}) {
        // Each of inf, -inf, nan and 1e999 stays as text with a warning; 1e999 lies beyond the
        // double range.
        QTest::newRow(qPrintable(QStringLiteral("double %1").arg(text)))
            << int(FLOAT) << QVariant(text) << QVariant(text)
            << QStringLiteral("Couldn't interpret %1 from M1 as Double").arg(text) << "";
    }
    // A peer's text is written up to its first 1,000 characters.
    const QString huge(1500, QLatin1Char('x'));
    // The 1500-character text is cut to 1000 in the warning and followed by its full length.
    QTest::newRow("long text written in part")
        << int(INTEGER) << QVariant(huge) << QVariant(huge)
        << QStringLiteral("Couldn't interpret %1... (1500 characters) from M1 as Integer")
               .arg(huge.left(1000))
        << "";
    // ja and NEIN convert to true and false, the second written in capitals; vielleicht is no
    // boolean word.
    QTest::newRow("ja") << int(BOOLEAN) << QVariant("ja") << QVariant(true) << "" << toBool;
    QTest::newRow("NEIN") << int(BOOLEAN) << QVariant("NEIN") << QVariant(false) << "" << toBool;
    QTest::newRow("no boolean word")
        << int(BOOLEAN) << QVariant("vielleicht") << QVariant("vielleicht")
        << "Couldn't interpret vielleicht from M1 as Bool"
        << "";
    // A STRING definition leaves text as it is, and a non-text value such as int 5 is not
    // converted even under BOOLEAN; neither logs anything.
    QTest::newRow("string stays text") << int(STRING) << QVariant("42") << QVariant("42") << ""
                                       << "";
    QTest::newRow("number stays number") << int(BOOLEAN) << QVariant(5) << QVariant(5) << ""
                                         << "";
}

void TestValidator::conditionValue()
{
    QFETCH(int, datatype);
    QFETCH(QVariant, value);
    QFETCH(QVariant, expected);
    QFETCH(QString, warning);
    QFETCH(QString, reason);

    Validator validator;
    // The definition goes through the same validator first, so c1's datatype on M1 is known when
    // the value follows.
    run(validator, QVariant::fromValue(conditionDefinition(
                       QStringLiteral("c1"), static_cast<E_ConditionDatatypeV1>(datatype))));
    LogCapture log("validator");
    const ConditionDataV2 out =
        run(validator, QVariant::fromValue(conditionData(QStringLiteral("c1"), value)))
            .value<ConditionDataV2>();
    QCOMPARE(out.id, QStringLiteral("c1"));
    // The type is compared on its own, so a converted value and its unconverted text cannot be
    // mistaken for each other.
    QCOMPARE(out.value.userType(), expected.userType());
    QCOMPARE(out.value, expected);
    QCOMPARE(log.lines(QtWarningMsg),
             warning.isEmpty() ? QStringList() : QStringList{LogCapture::quoted(warning)});
    QCOMPARE(log.lines(QtDebugMsg),
             reason.isEmpty()
                 ? QStringList()
                 : QStringList{modifiedLine(QStringLiteral("ConditionDataV2"), reason)});
}

void TestValidator::conversionFollowsTheMachinesDefinition()
{
    Validator validator;
    // Each call sends the text 1 for c1 from M1, the default machine of run.
    const QVariant value = QVariant::fromValue(conditionData(QStringLiteral("c1"), "1"));
    const auto outValue = [&]() { return run(validator, value).value<ConditionDataV2>().value; };

    // With no definition known yet, the text stays 1.
    QCOMPARE(outValue(), QVariant("1"));
    // A definition from M2 does not apply to M1, since datatypes are held per machine.
    run(validator, QVariant::fromValue(conditionDefinition(QStringLiteral("c1"), INTEGER)),
        QStringLiteral("M2"));
    QCOMPARE(outValue(), QVariant("1"));

    ConditionDefinitionsV2 definitions;
    // Within one list the later definition of c1 wins, so FLOAT turns 1 into 1.0.
    definitions.definitions << conditionDefinition(QStringLiteral("c1"), INTEGER)
                            << conditionDefinition(QStringLiteral("c1"), FLOAT);
    run(validator, QVariant::fromValue(definitions));
    QCOMPARE(outValue(), QVariant(1.0));

    // A later single definition replaces the type from the list: BOOLEAN turns 1 into true.
    run(validator, QVariant::fromValue(conditionDefinition(QStringLiteral("c1"), BOOLEAN)));
    QCOMPARE(outValue(), QVariant(true));
}

void TestValidator::conditionTypesOfManyMachinesAreBounded()
{
    LogCapture log("validator");
    {
        Validator validator;
        // Machines M0 to M10000, 10001 in all, each define c1 as INTEGER, one more than the 10000
        // remembered.
        for (int i = 0; i < 10001; ++i) {
            run(validator, QVariant::fromValue(conditionDefinition(QStringLiteral("c1"), INTEGER)),
                QStringLiteral("M%1").arg(i));
        }
        // M0 was seen least recently and is forgotten: its value passes as it came.
        const QVariant value = QVariant::fromValue(conditionData(QStringLiteral("c1"), "1"));
        QCOMPARE(run(validator, value, QStringLiteral("M0")).value<ConditionDataV2>().value,
                 QVariant("1"));
        // M1, seen right after M0, is still remembered and converts 1 to int 1.
        QCOMPARE(run(validator, value, QStringLiteral("M1")).value<ConditionDataV2>().value,
                 QVariant(1));
        // The warning about passing 10000 machines is logged once.
        QCOMPARE(log.count(QtWarningMsg, "More than 10000 machines seen; forgetting the condition "
                                         "types of those seen least recently, first "),
                 1);
    }
    // After destruction, one line reports the single forgotten machine.
    QCOMPARE(log.count(QtWarningMsg, "Forgot the condition types of 1 machines"), 1);
}

void TestValidator::conditionValueList()
{
    Validator validator;
    ConditionDefinitionsV2 definitions;
    definitions.definitions << conditionDefinition(QStringLiteral("a"), INTEGER)
                            << conditionDefinition(QStringLiteral("b"), INTEGER)
                            << conditionDefinition(QStringLiteral("c"), BOOLEAN);
    // On M1, a and b become INTEGER and c BOOLEAN.
    run(validator, QVariant::fromValue(definitions));

    ConditionDatasV2 values;
    values.timestamp = c_time.addSecs(-5);
    values.values << conditionData(QStringLiteral("a"), "1")
                  << conditionData(QStringLiteral("b"), "x")
                  << conditionData(QStringLiteral("c"), "yes");
    LogCapture log("validator");
    const ConditionDatasV2 out =
        run(validator, QVariant::fromValue(values)).value<ConditionDatasV2>();
    // The list keeps its own timestamp, five seconds before c_time.
    QCOMPARE(out.timestamp, values.timestamp);
    QCOMPARE(out.values.size(), 3);
    QCOMPARE(out.values.at(0).value, QVariant(1));
    // A failed conversion leaves x as text and drops neither it nor the list; the other elements
    // still convert, yes to true.
    QCOMPARE(out.values.at(1).value, QVariant("x"));
    QCOMPARE(out.values.at(2).value, QVariant(true));
    QCOMPARE(
        log.lines(QtWarningMsg),
        QStringList{LogCapture::quoted(QStringLiteral("Couldn't interpret x from M1 as Integer"))});
    // The list gets one debug note whose reasons, one per converted element, are joined by a
    // newline.
    QCOMPARE(
        log.lines(QtDebugMsg),
        QStringList{modifiedLine(QStringLiteral("ConditionDatasV2"),
                                 QStringLiteral("Changed Variant Datatype from String to Int\n"
                                                "Changed Variant Datatype from String to Bool"))});
}

void TestValidator::otherRecordsPass()
{
    Validator validator;
    QVariantMap configuration;
    // init with one empty map as both configuration and shared data succeeds.
    QVERIFY(validator.init(&configuration, &configuration));
    GeneralV1 general;
    general.opHours = 12;
    // A GeneralV1 passes with opHours 12 unchanged.
    QCOMPARE(run(validator, QVariant::fromValue(general)).value<GeneralV1>().opHours, 12.0);
    // An invalid variant sent in yields an invalid variant from run.
    QCOMPARE(run(validator, QVariant()), QVariant());
}

QTEST_GUILESS_MAIN(TestValidator)
#include "tst_validator.moc"
