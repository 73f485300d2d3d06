/*
 * Tests UnitOverwrite, which rescales values and replaces unit texts of maintenance and condition
 * datasets by entries in its unitOverwrite configuration section, keyed by machine, kind, item id
 * and setting. One processor member is initialised in initTestCase with a nested map built by
 * setValue and is then shared by every test. processed sends one dataset through processData and
 * returns the single emitted payload after checking that timestamp, machine and source pass
 * unchanged. The cases cover which entry applies, how numbers in text are rescaled and formatted,
 * how changed list elements are reordered, and which datasets pass untouched.
 */
#include "datasets/datasets.h"
#include "host/processors/tests/records.h"
#include "host/processors/unitoverwrite.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QtTest>

#include <limits>

namespace {

// Puts value into the nested configuration map under a slash-separated key, the way the
// configuration file's reader nests sections and keys.
void setValue(QVariantMap& map, const QString& key, const QVariant& value)
{
    // Recurses on the first slash: M7/MAINTENANCE/12/factor becomes
    // map[M7][MAINTENANCE][12][factor], creating any missing level.
    const int slash = key.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        map.insert(key, value);
        return;
    }
    // toMap returns a copy, empty when the key is absent or holds no map, so the changed child
    // must be inserted back or the change is lost.
    QVariantMap child = map.value(key.left(slash)).toMap();
    setValue(child, key.mid(slash + 1), value);
    map.insert(key.left(slash), child);
}

// Runs one dataset through the processor and returns what it emitted; exactly one emission.
QVariant processed(UnitOverwrite& processor, const QString& machine, const QVariant& data)
{
    QSignalSpy spy(&processor, &UnitOverwrite::dataProcessed);
    // A fixed timestamp lets the emitted one be compared exactly.
    const QDateTime timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000);
    processor.processData(timestamp, machine, QStringLiteral("src"), data);
    // Returning an invalid variant makes the caller's value<T>() yield a default dataset, so its
    // comparisons fail after this warning.
    if (spy.count() != 1) {
        qWarning("expected one emission, got %d", int(spy.count()));
        return QVariant();
    }
    const QList<QVariant> arguments = spy.at(0);
    if (arguments.at(0).toDateTime() != timestamp || arguments.at(1).toString() != machine ||
        arguments.at(2).toString() != QLatin1String("src")) {
        qWarning("timestamp, machine or source changed");
        return QVariant();
    }
    return arguments.at(3);
}

} // namespace

class TestUnitOverwrite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void maintenanceEntry_data();
    void maintenanceEntry();
    void conditionValue_data();
    void conditionValue();
    void rescaledText_data();
    void rescaledText();
    void definitionsGetUnitAndRescaledLimits();
    void unitTextWithCommaIsJoined();
    void changedElementsMoveToTheEnd();
    void passesOtherDatasetsUnchanged();

private:
    // Configured once in initTestCase, which QtTest runs before the other slots, so its entries
    // decide every expected value below.
    UnitOverwrite processor;
};

void TestUnitOverwrite::initTestCase()
{
    QVariantMap section;
    // Entries for item 12 and the wildcard * on the same machine check that the item's own entry
    // wins over *.
    setValue(section, QStringLiteral("M7/MAINTENANCE/12/unitText"), QStringLiteral("h"));
    setValue(section, QStringLiteral("M7/MAINTENANCE/12/factor"), QStringLiteral("0.5"));
    setValue(section, QStringLiteral("M7/MAINTENANCE/*/unitText"), QStringLiteral("min"));
    setValue(section, QStringLiteral("M7/MAINTENANCE/*/factor"), QStringLiteral("60"));
    setValue(section, QStringLiteral("M7/CONDITION/*/factor"), QStringLiteral("10"));
    setValue(section, QStringLiteral("M7/CONDITION/temp/unitText"), QStringLiteral("K"));
    setValue(section, QStringLiteral("M7/CONDITION/temp/factor"), QStringLiteral("2"));
    setValue(section, QStringLiteral("M7/CONDITION/one/factor"), QStringLiteral("1"));
    setValue(section, QStringLiteral("M7/CONDITION/big/factor"), QStringLiteral("1e3"));
    // The kind is written in lower case here; its factor 2 still applies, as maintenanceEntry
    // shows.
    setValue(section, QStringLiteral("M8/maintenance/1/factor"), QStringLiteral("2"));
    setValue(section, QStringLiteral("M8/SENSOR/1/factor"), QStringLiteral("3"));
    setValue(section, QStringLiteral("M8/SENSOR/1/unitText"), QStringLiteral("x"));
    setValue(section, QStringLiteral("M8/SENSOR/2/unitText"), QStringLiteral("x"));
    // The faulty entries: a unit text alone, and a decimal comma that the file reader splits.
    setValue(section, QStringLiteral("M9/MAINTENANCE/a/unitText"), QStringLiteral("h"));
    setValue(section, QStringLiteral("M9/MAINTENANCE/b/factor"),
             QStringList{QStringLiteral("0"), QStringLiteral("5")});
    // An explicit 0 is a valid factor and draws no warning, unlike the missing or split ones
    // above.
    setValue(section, QStringLiteral("M9/MAINTENANCE/c/factor"), QStringLiteral("0"));
    // M10 entries change only element A, for changedElementsMoveToTheEnd.
    setValue(section, QStringLiteral("M10/MAINTENANCE/A/factor"), QStringLiteral("2"));
    setValue(section, QStringLiteral("M10/MAINTENANCE/A/unitText"), QStringLiteral("s"));
    setValue(section, QStringLiteral("M10/CONDITION/A/factor"), QStringLiteral("2"));
    // A unit text with an unquoted comma, which the file reader splits.
    setValue(section, QStringLiteral("M11/CONDITION/c/unitText"),
             QStringList{QStringLiteral("m"), QStringLiteral("s")});
    setValue(section, QStringLiteral("M11/CONDITION/c/factor"), QStringLiteral("1"));
    // This unit text, split into 1 and 5 h, is expected back joined as 1,5 h with factor 1 leaving
    // the values alone.
    setValue(section, QStringLiteral("M11/MAINTENANCE/1/unitText"),
             QStringList{QStringLiteral("1"), QStringLiteral("5 h")});
    setValue(section, QStringLiteral("M11/MAINTENANCE/1/factor"), QStringLiteral("1"));
    QVariantMap configuration{{QStringLiteral("unitOverwrite"), section}};
    QVariantMap shared;

    LogCapture log("unitOverwrite");
    // init must succeed despite the faulty entries; the expected warnings name only M9 a and b,
    // whose factors fall back to 1, and nothing for the valid factor 0 of M9 c.
    QVERIFY(processor.init(&configuration, &shared));
    // Entries of kinds that are never consulted do not warn.
    QCOMPARE(
        log.lines(QtWarningMsg),
        (QStringList{
            LogCapture::quoted("factor of M9/MAINTENANCE/a is missing or not a number, using 1"),
            LogCapture::quoted("factor of M9/MAINTENANCE/b is missing or not a number, using 1")}));
    QCOMPARE(processor.getPluginName(), QStringLiteral("Unit Overwrite"));
    QCOMPARE(processor.getPriority(), 500u);
}

void TestUnitOverwrite::maintenanceEntry_data()
{
    QTest::addColumn<QString>("machine");
    QTest::addColumn<QString>("id");
    QTest::addColumn<double>("actual");
    QTest::addColumn<double>("total");

    // Every row starts from actual 720 and total 900. Item 12's own factor 0.5 gives 360 and 450;
    // the * factor 60 gives 43200 and 54000; machines or ids without an entry keep both values.
    QTest::newRow("own entry before *") << "M7"
                                        << "12" << 360.0 << 450.0;
    QTest::newRow("* for every other item") << "M7"
                                            << "13" << 43200.0 << 54000.0;
    QTest::newRow("machine without entries") << "M1"
                                             << "12" << 720.0 << 900.0;
    // Factor 2 applies through the lower-case kind, giving 1440 and 1800, while the machine name
    // m7 does not match M7.
    QTest::newRow("lower-case kind") << "M8"
                                     << "1" << 1440.0 << 1800.0;
    QTest::newRow("machine name is case-sensitive") << "m7"
                                                    << "12" << 720.0 << 900.0;
    // Both M9 rows fall back to factor 1, so the values stay; factor 0 turns both to 0.
    QTest::newRow("unit text only keeps the values") << "M9"
                                                     << "a" << 720.0 << 900.0;
    QTest::newRow("decimal comma keeps the values") << "M9"
                                                    << "b" << 720.0 << 900.0;
    QTest::newRow("explicit factor 0") << "M9"
                                       << "c" << 0.0 << 0.0;
}

void TestUnitOverwrite::maintenanceEntry()
{
    QFETCH(QString, machine);
    QFETCH(QString, id);
    QFETCH(double, actual);
    QFETCH(double, total);

    const MaintenanceDataV1 out =
        processed(processor, machine, QVariant::fromValue(maintenanceData(id, 720, 900)))
            .value<MaintenanceDataV1>();
    QCOMPARE(out.id, id);
    QCOMPARE(out.actual, actual);
    QCOMPARE(out.total, total);
}

void TestUnitOverwrite::conditionValue_data()
{
    QTest::addColumn<QString>("machine");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("expected");

    // M7/temp has factor 2: text 12.5 becomes 25 and true counts as 1 and becomes 2. Every
    // rescaled result is text, even for integer input, as the userType check in conditionValue
    // requires.
    QTest::newRow("text") << "M7"
                          << "temp" << QVariant(QStringLiteral("12.5"))
                          << QVariant(QStringLiteral("25"));
    QTest::newRow("boolean") << "M7"
                             << "temp" << QVariant(true) << QVariant(QStringLiteral("2"));
    QTest::newRow("integer") << "M7"
                             << "one" << QVariant(7) << QVariant(QStringLiteral("7"));
    // 1500 * 1e3 = 1.5e6, written in %g style as 1.5e+06.
    QTest::newRow("double in %g form")
        << "M7"
        << "big" << QVariant(1500.0) << QVariant(QStringLiteral("1.5e+06"));
    QTest::newRow("no number stays")
        << "M7"
        << "temp" << QVariant(QStringLiteral("abc")) << QVariant(QStringLiteral("abc"));
    QTest::newRow("empty value stays") << "M7"
                                       << "temp" << QVariant() << QVariant();
    QTest::newRow("no wildcard for conditions")
        << "M7"
        << "other" << QVariant(QStringLiteral("3")) << QVariant(QStringLiteral("3"));
    QTest::newRow("id * matches itself")
        << "M7"
        << "*" << QVariant(QStringLiteral("3")) << QVariant(QStringLiteral("30"));
    // Non-finite values are no numbers here, as in the Validator's conversion.
    QTest::newRow("inf stays") << "M7"
                               << "temp" << QVariant(QStringLiteral("inf"))
                               << QVariant(QStringLiteral("inf"));
    QTest::newRow("nan stays") << "M7"
                               << "temp" << QVariant(QStringLiteral("nan"))
                               << QVariant(QStringLiteral("nan"));
    // A non-finite double keeps its double type, unlike rescaled numbers, which turn into text.
    QTest::newRow("infinite double stays")
        << "M7"
        << "temp" << QVariant(std::numeric_limits<double>::infinity())
        << QVariant(std::numeric_limits<double>::infinity());
    // 1e306 * 1e3 exceeds the double range, so the text is left unchanged.
    QTest::newRow("overflowing product stays")
        << "M7"
        << "big" << QVariant(QStringLiteral("1e306")) << QVariant(QStringLiteral("1e306"));
    // M8 has maintenance and SENSOR entries but none under CONDITION.
    QTest::newRow("other kinds have no effect")
        << "M8"
        << "1" << QVariant(QStringLiteral("3")) << QVariant(QStringLiteral("3"));
}

void TestUnitOverwrite::conditionValue()
{
    QFETCH(QString, machine);
    QFETCH(QString, id);
    QFETCH(QVariant, value);
    QFETCH(QVariant, expected);

    const ConditionDataV2 out =
        processed(processor, machine, QVariant::fromValue(conditionData(id, value)))
            .value<ConditionDataV2>();
    QCOMPARE(out.id, id);
    // The type is compared on its own, so the check does not rest on QVariant equality across
    // types.
    QCOMPARE(out.value.userType(), expected.userType());
    QCOMPARE(out.value, expected);
}

void TestUnitOverwrite::rescaledText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("factor");
    QTest::addColumn<QString>("expected");

    // Results use six significant digits in %g style: 0.1 * 3 is 0.30000000000000004 in binary but
    // prints 0.3, and 3.14159265 prints 3.14159.
    QTest::newRow("integral result") << "36" << 0.5 << "18";
    QTest::newRow("no binary noise") << "0.1" << 3.0 << "0.3";
    QTest::newRow("large exponent") << "1.5e6" << 1.0 << "1.5e+06";
    QTest::newRow("small exponent") << "0.00001234" << 1.0 << "1.234e-05";
    QTest::newRow("six digits") << "3.14159265" << 1.0 << "3.14159";
    // 2469130 * 0.5 = 1234565 exactly; at six digits the tie between 1.23456 and 1.23457 goes to
    // the even 1.23456e+06.
    QTest::newRow("a tie rounds to even") << "2469130" << 0.5 << "1.23456e+06";
    QTest::newRow("negative zero") << "-0" << 1.0 << "-0";
    // Surrounding blanks are trimmed, and 80 * 0.1 prints as 8 rather than with binary noise.
    QTest::newRow("blanks around") << " 80 " << 0.1 << "8";
    QTest::newRow("empty stays empty") << "" << 2.0 << "";
    // Text of the form a:b is scaled on each side, keeping the order of the sides and an empty
    // side.
    QTest::newRow("two-sided") << "10:20" << 2.0 << "20:40";
    QTest::newRow("two-sided, signs") << "-5:2.5" << 2.0 << "-10:5";
    QTest::newRow("two-sided, order kept") << "20:10" << 0.5 << "10:5";
    QTest::newRow("two-sided, open low side") << ":5" << 2.0 << ":10";
    QTest::newRow("no number stays") << "high" << 2.0 << "high";
    QTest::newRow("inf stays") << "inf" << 2.0 << "inf";
    // If any side overflows, the whole text stays as it came, with no partial result such as
    // 1e+10:1e300; text with three parts also stays.
    QTest::newRow("overflow stays") << "1e300" << 1e10 << "1e300";
    QTest::newRow("two-sided, overflow stays") << "1:1e300" << 1e10 << "1:1e300";
    QTest::newRow("three parts stay") << "1:2:3" << 2.0 << "1:2:3";
}

void TestUnitOverwrite::rescaledText()
{
    QFETCH(QString, text);
    QFETCH(double, factor);
    QFETCH(QString, expected);
    // rescaledText is static and needs no configuration.
    QCOMPARE(UnitOverwrite::rescaledText(text, factor), expected);
}

void TestUnitOverwrite::definitionsGetUnitAndRescaledLimits()
{
    ConditionDefinitionV2 condition;
    condition.id = QStringLiteral("temp");
    condition.name = QStringLiteral("Temperature");
    condition.datatype = FLOAT;
    condition.unitCode = QStringLiteral("CEL");
    condition.unitDisplay = QStringLiteral("C");
    condition.unitString = QStringLiteral("Celsius");
    condition.warning = QStringLiteral("40");
    condition.critical = QStringLiteral("10:47.5");
    condition.reference = 3;

    // Factor 2 and unit K on M7/temp: unitString is replaced and unitCode and unitDisplay are
    // cleared. Warning 40 becomes 80 and each side of 10:47.5 doubles to 20:95, while reference 3
    // and the other fields stay.
    ConditionDefinitionV2 expectedCondition = condition;
    expectedCondition.unitString = QStringLiteral("K");
    expectedCondition.unitCode = QString();
    expectedCondition.unitDisplay = QString();
    expectedCondition.warning = QStringLiteral("80");
    expectedCondition.critical = QStringLiteral("20:95");
    const ConditionDefinitionV2 outCondition =
        processed(processor, QStringLiteral("M7"), QVariant::fromValue(condition))
            .value<ConditionDefinitionV2>();
    QVERIFY(outCondition == expectedCondition);
    // QString equality treats null and empty alike, so this line separately requires an empty but
    // non-null unitCode.
    QVERIFY(!outCondition.unitCode.isNull());

    MaintenanceDefinitionV1 maintenance;
    maintenance.id = QStringLiteral("12");
    maintenance.name = QStringLiteral("Oil");
    maintenance.unit = QStringLiteral("min");
    maintenance.unitCode = QStringLiteral("MIN");
    maintenance.unitDisplay = QStringLiteral("min");
    maintenance.warning = 80;
    maintenance.critical = 95;
    maintenance.comment = QStringLiteral("keep");

    // M7/12 has factor 0.5 and unit h: warning 80 becomes 40 and critical 95 becomes 47.5, while
    // name and comment stay.
    MaintenanceDefinitionV1 expectedMaintenance = maintenance;
    expectedMaintenance.unit = QStringLiteral("h");
    expectedMaintenance.unitCode = QString();
    expectedMaintenance.unitDisplay = QString();
    expectedMaintenance.warning = 40;
    expectedMaintenance.critical = 47.5;
    const MaintenanceDefinitionV1 outMaintenance =
        processed(processor, QStringLiteral("M7"), QVariant::fromValue(maintenance))
            .value<MaintenanceDefinitionV1>();
    QVERIFY(outMaintenance == expectedMaintenance);
}

void TestUnitOverwrite::unitTextWithCommaIsJoined()
{
    ConditionDefinitionV2 condition;
    condition.id = QStringLiteral("c");
    condition.unitString = QStringLiteral("mm/s");
    condition.unitCode = QStringLiteral("C16");
    const ConditionDefinitionV2 outCondition =
        processed(processor, QStringLiteral("M11"), QVariant::fromValue(condition))
            .value<ConditionDefinitionV2>();
    // The split parts m and s are joined with a comma, and the unit code is cleared as with any
    // replaced unit.
    QCOMPARE(outCondition.unitString, QStringLiteral("m,s"));
    QCOMPARE(outCondition.unitCode, QString());

    MaintenanceDefinitionV1 maintenance;
    maintenance.id = QStringLiteral("1");
    maintenance.unit = QStringLiteral("h");
    maintenance.warning = 8;
    const MaintenanceDefinitionV1 outMaintenance =
        processed(processor, QStringLiteral("M11"), QVariant::fromValue(maintenance))
            .value<MaintenanceDefinitionV1>();
    // The parts 1 and 5 h are joined to 1,5 h, and factor 1 leaves warning 8 as it is.
    QCOMPARE(outMaintenance.unit, QStringLiteral("1,5 h"));
    QCOMPARE(outMaintenance.warning, 8.0);
}

// Only A has entries on M10; changed elements are expected after the unchanged ones, which keep
// their relative order.
void TestUnitOverwrite::changedElementsMoveToTheEnd()
{
    MaintenanceDefinitionsV1 definitions;
    definitions.timestamp = QDateTime::fromMSecsSinceEpoch(1600000000000);
    for (const char* id : {"A", "B", "C"}) {
        MaintenanceDefinitionV1 definition;
        definition.id = QString::fromLatin1(id);
        definition.warning = 10;
        definitions.definitions << definition;
    }
    const MaintenanceDefinitionsV1 out =
        processed(processor, QStringLiteral("M10"), QVariant::fromValue(definitions))
            .value<MaintenanceDefinitionsV1>();
    QCOMPARE(out.timestamp, definitions.timestamp);
    QCOMPARE(out.definitions.size(), 3);
    QCOMPARE(out.definitions.at(0).id, QStringLiteral("B"));
    QCOMPARE(out.definitions.at(1).id, QStringLiteral("C"));
    QCOMPARE(out.definitions.at(2).id, QStringLiteral("A"));
    QCOMPARE(out.definitions.at(0).warning, 10.0);
    // A's warning becomes 10 * 2 = 20 and its unit s.
    QCOMPARE(out.definitions.at(2).warning, 20.0);
    QCOMPARE(out.definitions.at(2).unit, QStringLiteral("s"));

    // Conditions follow the same rule: changed A moves behind B, and its text 1 becomes 1 * 2 = 2.
    ConditionDatasV2 values;
    values.values << conditionData(QStringLiteral("A"), QStringLiteral("1"))
                  << conditionData(QStringLiteral("B"), QStringLiteral("1"));
    const ConditionDatasV2 outValues =
        processed(processor, QStringLiteral("M10"), QVariant::fromValue(values))
            .value<ConditionDatasV2>();
    QCOMPARE(outValues.values.size(), 2);
    QCOMPARE(outValues.values.at(0).id, QStringLiteral("B"));
    QCOMPARE(outValues.values.at(1).value, QVariant(QStringLiteral("2")));
}

void TestUnitOverwrite::passesOtherDatasetsUnchanged()
{
    // A dataset of a kind the processor does not handle passes with its content intact.
    StateV1 state;
    state.state = 3;
    QCOMPARE(processed(processor, QStringLiteral("M7"), QVariant::fromValue(state))
                 .value<StateV1>()
                 .state,
             3);

    // init with one empty map as both configuration and shared data succeeds; without a
    // unitOverwrite section nothing is rescaled, so actual stays 720.
    UnitOverwrite empty;
    QVariantMap configuration;
    QVERIFY(empty.init(&configuration, &configuration));
    const MaintenanceDataV1 out =
        processed(empty, QStringLiteral("M7"),
                  QVariant::fromValue(maintenanceData(QStringLiteral("12"), 720, 900)))
            .value<MaintenanceDataV1>();
    QCOMPARE(out.actual, 720.0);
}

QTEST_GUILESS_MAIN(TestUnitOverwrite)
#include "tst_unitoverwrite.moc"
