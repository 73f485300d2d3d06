/*
 * Tests wwStateConditions and wwIdentificationConditions, which turn a woodworking machine's state
 * or identification record into a list of conditions, each a definition (id, name, datatype, unit
 * code) with a value. Three tables list the expected items in the exact order those lists carry
 * them. fullState fills every flag with false and every value with its own number, and records the
 * expected values in the same order, so one index reaches both the condition list and the expected
 * list. Data-driven tests run one row per item, and further tests check which items appear when
 * blocks or members are absent, how InitialOperationDate becomes text, and how an empty machine
 * name shapes the ids.
 */
#include "host/opcua/wwconditions.h"

#include <QTest>

namespace {

// The state items in the order the machines' condition lists carry them. Each flag setter sets
// one flag; each value setter gives its member a number that no other member holds and returns
// the variant the condition must carry.
struct FlagItem
{
    // Serves as the QTest row name, the definition's name and the last segment of the condition
    // id.
    const char* name;
    // The eight false entries are exactly the ids statePresence_data expects when a fresh flags
    // block is given; the table itself never reads this field.
    bool optional;
    // fullState calls this with false for every item, and stateItems calls it with true for a
    // single index.
    void (*set)(WwFlags&, bool);
};

// The captureless lambda converts to the plain function pointer the item holds.
#define PLAIN(Name, m)                                                                             \
    {                                                                                              \
        Name, false, [](WwFlags& f, bool on) { f.m = on; }                                         \
    }
#define OPTIONAL(Name, m)                                                                          \
    {                                                                                              \
        Name, true, [](WwFlags& f, bool on) { f.m = on; }                                          \
    }

// Position matters: entry i must be the i-th condition wwStateConditions returns, so reordering
// this table breaks stateItems even when the mapper is right.
const FlagItem c_flags[] = {
    PLAIN("MachineOn", machineOn),
    PLAIN("MachineInitialized", machineInitialized),
    PLAIN("PowerPresent", powerPresent),
    OPTIONAL("AirPresent", airPresent),
    OPTIONAL("DustChipSuction", dustChipSuction),
    PLAIN("Emergency", emergency),
    OPTIONAL("Safety", safety),
    PLAIN("Calibrated", calibrated),
    OPTIONAL("Remote", remote),
    OPTIONAL("WorkpiecePresent", workpiecePresent),
    OPTIONAL("Moving", moving),
    OPTIONAL("LoadingEnabled", loadingEnabled),
    PLAIN("Alarm", alarm),
    PLAIN("Warning", warning),
    PLAIN("Error", error),
    OPTIONAL("Hold", hold),
    OPTIONAL("RecipeInRun", recipeInRun),
    OPTIONAL("RecipeInSetup", recipeInSetup),
    OPTIONAL("RecipeInHold", recipeInHold),
    OPTIONAL("ManualActivityRequired", manualActivityRequired),
    OPTIONAL("WaitUnload", waitUnload),
    OPTIONAL("WaitLoad", waitLoad),
    OPTIONAL("EnergySaving", energySaving),
    OPTIONAL("ExternalEmergency", externalEmergency),
    OPTIONAL("MaintenanceRequired", maintenanceRequired),
    OPTIONAL("FeedRuns", feedRuns),
};

#undef PLAIN
#undef OPTIONAL

// One state value: its expected datatype and unit code, and the QMetaType the condition's value
// must carry.
struct ValueItem
{
    const char* name;
    E_ConditionDatatypeV1 datatype;
    const char* unitCode;
    int variantType;
    // Writes one member of WwValues and returns the variant the condition must then hold; the
    // index keeps every member's number different, so a condition reading the wrong member fails
    // the comparison.
    QVariant (*set)(WwValues&, int index);
};

// Index 0 (AxisOverride) gets 100 and index 1 (SpindleOverride) gets 101.
#define U32(Name, m, unit)                                                                         \
    {                                                                                              \
        Name, INTEGER, unit, QMetaType::UInt, [](WwValues& v, int i) {                             \
            v.m = quint32(100 + i);                                                                \
            return QVariant::fromValue<quint32>(quint32(100 + i));                                 \
        }                                                                                          \
    }
// FeedSpeed at index 2 gets 2.25; a quarter is exact in binary, so the double comparison is exact.
#define DBL(Name, m, unit)                                                                         \
    {                                                                                              \
        Name, FLOAT, unit, QMetaType::Double, [](WwValues& v, int i) {                             \
            v.m = i + 0.25;                                                                        \
            return QVariant(i + 0.25);                                                             \
        }                                                                                          \
    }
// Above 32 bits, so a counter cut to 32 bits shows.
#define U64(Name, m, unit)                                                                         \
    {                                                                                              \
        Name, INTEGER, unit, QMetaType::ULong, [](WwValues& v, int i) {                            \
            v.m = (quint64(1) << 40) + quint64(i);                                                 \
            return QVariant::fromValue<unsigned long>((1UL << 40) + ulong(i));                     \
        }                                                                                          \
    }

// Value conditions follow the 26 flag conditions, so the entry at table index k sits at list
// position 26 + k; AxisOverride is at 26.
const ValueItem c_values[] = {
    U32("AxisOverride", axisOverride, "P1"),
    U32("SpindleOverride", spindleOverride, "P1"),
    DBL("FeedSpeed", feedSpeed, "2X"),
    DBL("ActualCycle", actualCycle, "B7"),
    U64("AbsoluteMachineOffTime", absoluteMachineOffTime, "C26"),
    U64("AbsoluteStandbyTime", absoluteStandbyTime, "C26"),
    U64("RelativeStandbyTime", relativeStandbyTime, "C26"),
    U64("AbsoluteReadyTime", absoluteReadyTime, "C26"),
    U64("RelativeReadyTime", relativeReadyTime, "C26"),
    U64("AbsoluteWorkingTime", absoluteWorkingTime, "C26"),
    U64("RelativeWorkingTime", relativeWorkingTime, "C26"),
    U64("AbsoluteErrorTime", absoluteErrorTime, "C26"),
    U64("RelativeErrorTime", relativeErrorTime, "C26"),
    U64("AbsoluteMachineOnTime", absoluteMachineOnTime, "C26"),
    U64("RelativeMachineOnTime", relativeMachineOnTime, "C26"),
    U64("AbsolutePowerPresentTime", absolutePowerPresentTime, "C26"),
    U64("RelativePowerPresentTime", relativePowerPresentTime, "C26"),
    U64("AbsoluteProductionTime", absoluteProductionTime, "C26"),
    U64("RelativeProductionTime", relativeProductionTime, "C26"),
    U64("AbsoluteProductionWithoutWorkpieceTime", absoluteProductionWithoutWorkpieceTime, "C26"),
    U64("RelativeProductionWithoutWorkpieceTime", relativeProductionWithoutWorkpieceTime, "C26"),
    U64("AbsoluteProductionWaitWorkpieceTime", absoluteProductionWaitWorkpieceTime, "C26"),
    U64("RelativeProductionWaitWorkpieceTime", relativeProductionWaitWorkpieceTime, "C26"),
    U64("AbsoluteRunsGood", absoluteRunsGood, "RU"),
    U64("RelativeRunsGood", relativeRunsGood, "RU"),
    U64("AbsoluteRunsTotal", absoluteRunsTotal, "RU"),
    U64("RelativeRunsTotal", relativeRunsTotal, "RU"),
    U64("AbsoluteRunsAborted", absoluteRunsAborted, "RU"),
    U64("RelativeRunsAborted", relativeRunsAborted, "RU"),
    U64("AbsoluteLength", absoluteLength, "MMT"),
    U64("RelativeLength", relativeLength, "MMT"),
    U64("AbsolutePiecesIn", absolutePiecesIn, "NPT"),
    U64("RelativePiecesIn", relativePiecesIn, "NPT"),
    U64("AbsolutePiecesOut", absolutePiecesOut, "NPT"),
    U64("RelativePiecesOut", relativePiecesOut, "NPT"),
};

#undef U32
#undef DBL
#undef U64

// Derived from the arrays, so a row added or dropped shows up in tablesHoldEveryItem.
constexpr int c_flagCount = int(sizeof(c_flags) / sizeof(c_flags[0]));
constexpr int c_valueCount = int(sizeof(c_values) / sizeof(c_values[0]));

// Every flag present and false, every value present; the expected values in item order.
WwBaseState fullState(QVariantList* expectedValues)
{
    WwBaseState state;
    // The state number has no effect on which items are listed, as the state 0 row of
    // statePresence_data shows.
    state.currentState = 2;
    WwFlags flags;
    for (const FlagItem& item : c_flags) {
        // Flags go into the expected list first, then the values below, matching the mapper's
        // order.
        item.set(flags, false);
        *expectedValues << false;
    }
    // The block is filled locally and then assigned, so every flag member is present.
    state.flags = flags;
    WwValues values;
    // Passing i gives each value the number its table position implies, e.g.
    // AbsoluteMachineOffTime at index 4 gets 2^40 + 4.
    for (int i = 0; i < c_valueCount; ++i)
        *expectedValues << c_values[i].set(values, i);
    state.values = values;
    return state;
}

// One identification item; the setters store fixed values, so the expected variant is held
// directly rather than returned.
struct IdentificationItem
{
    const char* name;
    bool optional;
    E_ConditionDatatypeV1 datatype;
    int variantType;
    void (*set)(WwIdentification&);
    QVariant expected;
};

// Adjacent string literals join at compile time, so the stored text and the expected text are the
// same "text of <Name>".
#define TEXT(Name, m, optional)                                                                    \
    {                                                                                              \
        Name, optional, STRING, QMetaType::QString,                                                \
            [](WwIdentification& i) { i.m = QStringLiteral("text of " Name); },                    \
            QVariant(QStringLiteral("text of " Name))                                              \
    }

// Order again gives list positions. Year 65535 and month 13 are outside any calendar range and
// must come back unchanged.
const IdentificationItem c_identification[] = {
    TEXT("ProductInstanceUri", productInstanceUri, false),
    TEXT("Manufacturer", manufacturer, false),
    TEXT("ManufacturerUri", manufacturerUri, true),
    TEXT("Model", model, false),
    TEXT("ProductCode", productCode, true),
    TEXT("HardwareRevision", hardwareRevision, true),
    TEXT("SoftwareRevision", softwareRevision, true),
    TEXT("DeviceClass", deviceClass, false),
    TEXT("SerialNumber", serialNumber, false),
    {"YearOfConstruction", false, INTEGER, QMetaType::Int,
     [](WwIdentification& i) { i.yearOfConstruction = 65535; }, QVariant(65535)},
    {"MonthOfConstruction", true, INTEGER, QMetaType::Int,
     [](WwIdentification& i) { i.monthOfConstruction = quint8(13); }, QVariant(13)},
    {"InitialOperationDate", true, STRING, QMetaType::QString,
     [](WwIdentification& i) {
         // The 123 milliseconds do not appear in the expected text, which ends at whole seconds
         // with Z for UTC.
         i.initialOperationDate = QDateTime(QDate(2024, 3, 5), QTime(6, 7, 8, 123), Qt::UTC);
     },
     QVariant(QStringLiteral("2024-03-05T06:07:08Z"))},
    TEXT("AssetId", assetId, true),
    TEXT("ComponentName", componentName, true),
    TEXT("Location", location, true),
    TEXT("LocationPlant", locationPlant, true),
    TEXT("LocationGPS", locationGPS, true),
    TEXT("CustomerCompanyName", customerCompanyName, true),
};

#undef TEXT

constexpr int c_identificationCount = int(sizeof(c_identification) / sizeof(c_identification[0]));

// Keeps the mapper's order, so presence tests check order as well as membership.
QStringList idsOf(const QList<WwCondition>& conditions)
{
    QStringList ids;
    for (const WwCondition& condition : conditions)
        ids << condition.definition.id;
    return ids;
}

// QCOMPARE returns from this helper only, so the caller's test goes on after a failed check but is
// still marked failed.
void checkDefinition(const ConditionDefinitionV2& definition, const QString& id,
                     const QString& name, E_ConditionDatatypeV1 datatype, const QString& unitCode)
{
    QCOMPARE(definition.id, id);
    QCOMPARE(definition.name, name);
    QCOMPARE(definition.datatype, datatype);
    QCOMPARE(definition.unitCode, unitCode);
    // Nothing else is known of a woodworking item.
    ConditionDefinitionV2 rest = definition;
    // Clearing the four checked fields and setting datatype to STRING leaves a copy equal to a
    // default definition only if no other field was filled.
    rest.id.clear();
    rest.name.clear();
    rest.datatype = STRING;
    rest.unitCode.clear();
    QVERIFY(rest == ConditionDefinitionV2());
}

} // namespace

// Each slot calls the mapper functions directly; no chain or host is involved.
class TestWwConditions : public QObject
{
    Q_OBJECT

private slots:
    // The tables below and the mapper both hold every item: 26 flags, 35 values and 18
    // identification items.
    void tablesHoldEveryItem()
    {
        QCOMPARE(c_flagCount, 26);
        QCOMPARE(c_valueCount, 35);
        QCOMPARE(c_identificationCount, 18);
        QVariantList expected;
        // 26 flags plus 35 values make 61; identification items are not part of the state list.
        QCOMPARE(wwStateConditions(QStringLiteral("M7"), fullState(&expected)).size(), 61);
    }

    void stateItems_data()
    {
        QTest::addColumn<int>("index");
        // Rows span flags then values; row 26 is named AxisOverride and row 0 MachineOn.
        for (int i = 0; i < c_flagCount + c_valueCount; ++i)
            QTest::newRow(i < c_flagCount ? c_flags[i].name : c_values[i - c_flagCount].name) << i;
    }

    // Every item at its place, with its id, definition and typed value; a flag set alone shows
    // that each item reads its own member.
    void stateItems()
    {
        QFETCH(int, index);
        QVariantList expected;
        WwBaseState state = fullState(&expected);
        // Only a flag is flipped, since values already differ by index; one true among 25 false
        // ones shows each flag reads its own member.
        if (index < c_flagCount) {
            c_flags[index].set(*state.flags, true);
            expected[index] = true;
        }

        const QList<WwCondition> conditions = wwStateConditions(QStringLiteral("M7"), state);
        QCOMPARE(conditions.size(), c_flagCount + c_valueCount);
        // The item's position in the list must equal its table position.
        const WwCondition& condition = conditions.at(index);
        if (index < c_flagCount) {
            const QString name = QLatin1String(c_flags[index].name);
            checkDefinition(condition.definition, "M7/State/Machine/Flags/" + name, name, BOOLEAN,
                            QString());
            // A flag must carry a real bool, not a number or text.
            QCOMPARE(condition.value.userType(), int(QMetaType::Bool));
        } else {
            const ValueItem& item = c_values[index - c_flagCount];
            const QString name = QLatin1String(item.name);
            checkDefinition(condition.definition, "M7/State/Machine/Values/" + name, name,
                            item.datatype, QLatin1String(item.unitCode));
            QCOMPARE(condition.value.userType(), item.variantType);
        }
        // Comparing every value, not just the chosen one, catches a flipped flag reported at
        // another position.
        for (int i = 0; i < conditions.size(); ++i)
            QCOMPARE(conditions.at(i).value, expected.at(i));
    }

    void statePresence_data()
    {
        // A custom type as a column requires WwState to be known to Qt's meta-type system.
        QTest::addColumn<WwState>("record");
        QTest::addColumn<QStringList>("ids");

        const QString flags = QStringLiteral("M7/State/Machine/Flags/");
        const QString values = QStringLiteral("M7/State/Machine/Values/");
        const QStringList plain = {flags + "MachineOn",    flags + "MachineInitialized",
                                   flags + "PowerPresent", flags + "Emergency",
                                   flags + "Calibrated",   flags + "Alarm",
                                   flags + "Warning",      flags + "Error"};
        WwState record;
        record.machine.currentState = 2;
        // With neither block present the list is empty.
        QTest::newRow("neither block") << record << QStringList();

        record.machine.flags = WwFlags();
        // A fresh flags block yields only the eight plain flags; the optional flags stay absent
        // until assigned.
        QTest::newRow("plain flags only") << record << plain;

        // Assigning false is enough to list WaitLoad, so presence, not the value, decides.
        record.machine.flags->waitLoad = false;
        QStringList withWaitLoad = plain;
        // WaitLoad comes after Error in the table, so it goes at the end.
        withWaitLoad << flags + "WaitLoad";
        QTest::newRow("plain flags and a false WaitLoad") << record << withWaitLoad;

        WwState valuesOnly;
        valuesOnly.machine.currentState = 3;
        valuesOnly.machine.values = WwValues();
        // A values block with no member set contributes nothing.
        QTest::newRow("empty values block") << valuesOnly << QStringList();
        valuesOnly.machine.values->absolutePiecesOut = 0;
        valuesOnly.machine.values->feedSpeed = 0.0;
        // AbsolutePiecesOut was assigned first but is listed last: order follows the table, not
        // assignment, and zero values still count as present.
        QTest::newRow("two values, no flags block")
            << valuesOnly << QStringList{values + "FeedSpeed", values + "AbsolutePiecesOut"};

        // Whether the machine is off is the mapper's decision, not the table's.
        valuesOnly.machine.currentState = 0;
        QTest::newRow("state 0 lists its items")
            << valuesOnly << QStringList{values + "FeedSpeed", values + "AbsolutePiecesOut"};
    }

    void statePresence()
    {
        QFETCH(WwState, record);
        QFETCH(QStringList, ids);
        // Only the machine part of the record reaches the mapper.
        QCOMPARE(idsOf(wwStateConditions(QStringLiteral("M7"), record.machine)), ids);
    }

    void identificationItems_data()
    {
        QTest::addColumn<int>("index");
        for (int i = 0; i < c_identificationCount; ++i)
            QTest::newRow(c_identification[i].name) << i;
    }

    void identificationItems()
    {
        QFETCH(int, index);
        WwIdentification identification;
        // Every item is filled, so all 18 must be listed before the one at index is checked.
        for (const IdentificationItem& item : c_identification)
            item.set(identification);

        const QList<WwCondition> conditions =
            wwIdentificationConditions(QStringLiteral("M7"), identification);
        QCOMPARE(conditions.size(), c_identificationCount);
        const IdentificationItem& item = c_identification[index];
        const QString name = QLatin1String(item.name);
        // Identification items carry no unit code.
        checkDefinition(conditions.at(index).definition, "M7/Identification/" + name, name,
                        item.datatype, QString());
        QCOMPARE(conditions.at(index).value.userType(), item.variantType);
        QCOMPARE(conditions.at(index).value, item.expected);
    }

    void identificationPresence_data()
    {
        QTest::addColumn<bool>("emptyOptionalText");
        QTest::addColumn<QStringList>("names");
        // A default record lists only these six; YearOfConstruction is the one that is not text.
        const QStringList plain = {"ProductInstanceUri", "Manufacturer", "Model",
                                   "DeviceClass",        "SerialNumber", "YearOfConstruction"};
        QTest::newRow("plain items only") << false << plain;
        QStringList withAssetId = plain;
        withAssetId << QStringLiteral("AssetId");
        QTest::newRow("an empty optional text is present") << true << withAssetId;
    }

    void identificationPresence()
    {
        QFETCH(bool, emptyOptionalText);
        QFETCH(QStringList, names);
        WwIdentification identification;
        if (emptyOptionalText)
            identification.assetId = QString();

        const QList<WwCondition> conditions =
            wwIdentificationConditions(QStringLiteral("M7"), identification);
        QStringList got;
        for (const WwCondition& condition : conditions) {
            got << condition.definition.name;
            // Null texts of an empty record are still reported, as texts.
            if (condition.definition.datatype == STRING) {
                QCOMPARE(condition.value.userType(), int(QMetaType::QString));
                QVERIFY(condition.value.toString().isEmpty());
            }
        }
        QCOMPARE(got, names);
    }

    void initialOperationDate_data()
    {
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("text");
        const QDate day(2024, 3, 5);
        // 999 milliseconds are dropped, not rounded: every expected text ends at 08, not 09.
        const QTime time(6, 7, 8, 999);
        QTest::newRow("UTC") << QDateTime(day, time, Qt::UTC) << "2024-03-05T06:07:08Z";
        // The offset is -(5 × 3600 + 30 × 60) = -19800 seconds, written as -05:30.
        QTest::newRow("fixed offset")
            << QDateTime(day, time, Qt::OffsetFromUTC, -(5 * 3600 + 30 * 60))
            << "2024-03-05T06:07:08-05:30";
        // Local time gets no zone suffix at all.
        QTest::newRow("local time") << QDateTime(day, time, Qt::LocalTime) << "2024-03-05T06:07:08";
    }

    void initialOperationDate()
    {
        QFETCH(QDateTime, date);
        QFETCH(QString, text);
        WwIdentification identification;
        identification.initialOperationDate = date;
        const QList<WwCondition> conditions =
            wwIdentificationConditions(QStringLiteral("M7"), identification);
        // Six plain items plus the date make 7; among present items the date follows
        // YearOfConstruction, at position 6.
        QCOMPARE(conditions.size(), 7);
        QCOMPARE(conditions.at(6).definition.id,
                 QStringLiteral("M7/Identification/InitialOperationDate"));
        QCOMPARE(conditions.at(6).value, QVariant(text));
    }

    void emptyMachineKeepsThePath()
    {
        WwBaseState state;
        state.flags = WwFlags();
        // With an empty machine name the id still starts with the slash; only the name is missing.
        QCOMPARE(wwStateConditions(QString(), state).first().definition.id,
                 QStringLiteral("/State/Machine/Flags/MachineOn"));
        QCOMPARE(wwIdentificationConditions(QString(), WwIdentification()).first().definition.id,
                 QStringLiteral("/Identification/ProductInstanceUri"));
    }
};

QTEST_GUILESS_MAIN(TestWwConditions)
#include "tst_wwconditions.moc"
