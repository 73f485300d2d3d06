/*
 * Qt Test suite that drives OpcUaToLWMapper through processData and checks the datasets it emits
 * on dataProcessed and the lines it logs under the "opcuatolwmapper" category. The flagsOf and
 * stateOf helpers build WwState records from short text descriptions. feed captures every emission
 * of one processData call into a Mapped, which filters payloads by type. Most tests build a fresh
 * mapper per record, but definitionsOncePerSource and forgetsTheOldestAnnouncedIds feed several
 * records to one mapper, because the mapper remembers which condition ids it has already
 * announced.
 */
#include "host/opcua/opcuatolwmapper.h"

#include "datasets/datasets.h"
#include "tests/support/logcapture.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

namespace {

// Fixed timestamp passed to every processData call; tests expect it back unchanged as the first
// signal argument and in the condition lists' own timestamp field.
const QDateTime c_time(QDate(2026, 1, 2), QTime(3, 4, 5));

// A flags block with the named optional flags present, "name=1" or "name=0"; "none" for no
// block at all.
std::optional<WwFlags> flagsOf(const QString& described)
{
    // "none" yields no flags block at all, which differs from "", where the block is present but
    // every flag is unset.
    if (described == QLatin1String("none"))
        return std::nullopt;
    WwFlags flags;
    // SkipEmptyParts turns "" into zero settings, so flags of an empty description stay nullopt
    // inside a present block.
    const QStringList settings = described.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& setting : settings) {
        const QString name = setting.section(QLatin1Char('='), 0, 0);
        // Only the exact text "1" sets true; "0", any other text or a setting without '=' still
        // makes the flag present, but false.
        const bool on = setting.section(QLatin1Char('='), 1) == QLatin1String("1");
        // Picks the optional member the name refers to; any name outside these seven yields
        // nullptr.
        std::optional<bool>* flag = name == "waitUnload"         ? &flags.waitUnload
                                    : name == "waitLoad"         ? &flags.waitLoad
                                    : name == "workpiecePresent" ? &flags.workpiecePresent
                                    : name == "moving"           ? &flags.moving
                                    : name == "feedRuns"         ? &flags.feedRuns
                                    : name == "energySaving"     ? &flags.energySaving
                                    : name == "recipeInRun"      ? &flags.recipeInRun
                                                                 : nullptr;
        // A misspelled flag name in a data table aborts the run instead of silently leaving that
        // flag unset.
        if (!flag)
            qFatal("unknown flag %s", qPrintable(name));
        *flag = on;
    }
    return flags;
}

// All seven flags the state code looks at, present and false.
const QString c_allChecked = QStringLiteral(
    "waitUnload=0,waitLoad=0,workpiecePresent=0,moving=0,feedRuns=0,energySaving=0,recipeInRun=0");

// Only state, mode and flags are set; every other field of the record keeps its default value.
WwState stateOf(quint32 currentState, quint32 currentMode, const QString& flags)
{
    WwState record;
    record.machine.currentState = currentState;
    record.machine.currentMode = currentMode;
    record.machine.flags = flagsOf(flags);
    return record;
}

// The four signal arguments (time, machine, source, payload) of each emission from one processData
// call, in emission order.
struct Mapped
{
    QList<QVariantList> datasets;

    // Type names of the payloads at index 3, kept in emission order so tests can check both the
    // order and which types are absent.
    QStringList types() const
    {
        QStringList names;
        for (const QVariantList& dataset : datasets)
            names << QString::fromLatin1(dataset.at(3).typeName());
        return names;
    }

    // Matches the exact meta type id, so it returns an empty list when no payload of that type was
    // emitted.
    template <typename Record> QList<Record> all() const
    {
        QList<Record> records;
        for (const QVariantList& dataset : datasets) {
            if (dataset.at(3).userType() == qMetaTypeId<Record>())
                records << dataset.at(3).value<Record>();
        }
        return records;
    }
};

// The spy exists only for this call, so it catches just the emissions made synchronously inside
// processData; feed takes source before machine, while processData takes machine before source.
Mapped feed(OpcUaToLWMapper& mapper, const QVariant& data,
            const QString& source = QStringLiteral("dev1"),
            const QString& machine = QStringLiteral("M7"))
{
    QSignalSpy spy(&mapper, &OpcUaToLWMapper::dataProcessed);
    mapper.processData(c_time, machine, source, data);
    Mapped mapped;
    for (const QList<QVariant>& arguments : spy)
        mapped.datasets << arguments;
    return mapped;
}

} // namespace

// Each slot pairs with an optional _data slot whose rows QFETCH reads.
class TestOpcUaToLWMapper : public QObject
{
    Q_OBJECT

private slots:
    void identity()
    {
        OpcUaToLWMapper mapper;
        QCOMPARE(mapper.getPluginName(), QStringLiteral("OpcUaToLWMapper"));
        QCOMPARE(mapper.getPriority(), 50u);
        // ignoreMessage both expects and suppresses this exact info line; init fails the test if
        // it does not log it.
        QTest::ignoreMessage(QtInfoMsg, "OpcUaToLWMapper::init");
        QVERIFY(mapper.init(nullptr, nullptr));
    }

    // Rows marked true must be forwarded unchanged exactly once; the OPC UA record types marked
    // false are consumed and replaced by other datasets.
    void passesOthersOnceAndConsumesOpcUaRecords_data()
    {
        QTest::addColumn<QVariant>("data");
        QTest::addColumn<bool>("passed");
        StateV1 state;
        state.state = 2;
        QTest::newRow("StateV1") << QVariant::fromValue(state) << true;
        QTest::newRow("SwVerV1") << QVariant::fromValue(SwVerV1()) << true;
        QTest::newRow("WwCapabilities") << QVariant::fromValue(WwCapabilities()) << true;
        QTest::newRow("WwManufacturerSpecific")
            << QVariant::fromValue(WwManufacturerSpecific()) << true;
        // Even an invalid QVariant is forwarded rather than dropped.
        QTest::newRow("invalid variant") << QVariant() << true;
        QTest::newRow("WwState") << QVariant::fromValue(WwState()) << false;
        QTest::newRow("WwIdentification") << QVariant::fromValue(WwIdentification()) << false;
        QTest::newRow("WwBaseEventType") << QVariant::fromValue(WwBaseEventType()) << false;
    }

    void passesOthersOnceAndConsumesOpcUaRecords()
    {
        QFETCH(QVariant, data);
        QFETCH(bool, passed);
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        const Mapped mapped = feed(mapper, data);
        if (passed) {
            QCOMPARE(mapped.datasets.size(), 1);
            // The forwarded dataset is the unchanged four-element list, with the payload compared
            // as a variant.
            QCOMPARE(mapped.datasets.first(), (QVariantList{c_time, "M7", "dev1", data}));
        } else {
            // Even default-constructed OPC UA records produce at least one dataset, but never one
            // of the consumed record's own type.
            QVERIFY(!mapped.datasets.isEmpty());
            QVERIFY2(!mapped.types().contains(QString::fromLatin1(data.typeName())),
                     qPrintable(mapped.types().join(", ")));
            // What is built in its place keeps the dataset's time, machine and source.
            for (const QVariantList& dataset : mapped.datasets)
                QCOMPARE(dataset.mid(0, 3), (QVariantList{c_time, "M7", "dev1"}));
        }
    }

    // Expected StateV1 codes: state 0 gives 1, state 4 gives 7 and state 1 gives 4; for states 2
    // and 3, setup mode, wait flags and workpiece or motion flags decide the code.
    void stateCode_data()
    {
        QTest::addColumn<quint32>("currentState");
        QTest::addColumn<quint32>("currentMode");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<int>("code");

        // Offline wins over mode 4: mode 4 gives 3 only for a working machine, as the next rows
        // show.
        QTest::newRow("offline") << 0u << 4u << "waitLoad=1" << 1;
        QTest::newRow("offline without flags") << 0u << 0u << "none" << 1;
        QTest::newRow("error whatever the flags") << 4u << 4u << "waitUnload=1,moving=1" << 7;
        // Wait flags only affect ready and working machines; standby stays 4.
        QTest::newRow("standby even waiting to unload") << 1u << 4u << "waitUnload=1" << 4;
        // Mode 4 is checked before the wait flags: a working machine waiting to load still gives 3
        // here, but 6 in mode 0.
        QTest::newRow("working in setup mode") << 3u << 4u << "waitLoad=1" << 3;
        QTest::newRow("working, waiting to load") << 3u << 0u << "waitLoad=1" << 6;
        QTest::newRow("ready, waiting to unload") << 2u << 0u << "waitUnload=1" << 6;
        // Code 5 needs workpiecePresent to be present and false; an unset flag ("") or a missing
        // block ("none") both give 2.
        QTest::newRow("working without workpiece") << 3u << 0u << "workpiecePresent=0" << 5;
        QTest::newRow("working, workpiece unknown") << 3u << 0u << "" << 2;
        QTest::newRow("working with workpiece") << 3u << 0u << "workpiecePresent=1" << 2;
        QTest::newRow("working, no flags block") << 3u << 0u << "none" << 2;
        // For a ready machine, 5 needs motion (moving or feedRuns true) together with an explicit
        // workpiecePresent=0; motion with an unknown or present workpiece, or no motion, stays 4.
        QTest::newRow("ready, moving without workpiece")
            << 2u << 0u << "moving=1,workpiecePresent=0" << 5;
        QTest::newRow("ready, feed runs without workpiece")
            << 2u << 0u << "feedRuns=1,workpiecePresent=0" << 5;
        QTest::newRow("ready, moving, workpiece unknown") << 2u << 0u << "moving=1" << 4;
        QTest::newRow("ready, moving with workpiece")
            << 2u << 0u << "moving=1,workpiecePresent=1" << 4;
        QTest::newRow("ready, standing without workpiece")
            << 2u << 0u << "moving=0,feedRuns=0,workpiecePresent=0" << 4;
        QTest::newRow("ready, all flags false") << 2u << 0u << c_allChecked << 4;
        // A state number outside the listed ones follows the ready rules: 5 with motion and no
        // workpiece, otherwise 4.
        QTest::newRow("unknown state 9 like ready")
            << 9u << 0u << "moving=1,workpiecePresent=0" << 5;
        QTest::newRow("unknown state 9, nothing else") << 9u << 0u << "" << 4;
    }

    void stateCode()
    {
        QFETCH(quint32, currentState);
        QFETCH(quint32, currentMode);
        QFETCH(QString, flags);
        QFETCH(int, code);
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        const Mapped mapped =
            feed(mapper, QVariant::fromValue(stateOf(currentState, currentMode, flags)));
        // StateV1 is the first emitted dataset and appears exactly once per record.
        QCOMPARE(mapped.types().first(), QStringLiteral("StateV1"));
        QCOMPARE(mapped.all<StateV1>().size(), 1);
        QCOMPARE(mapped.all<StateV1>().first().state, code);
    }

    // A warning is expected when the block is missing or when any one of the seven flags is
    // absent; all seven present gives none.
    void missingFlagsWarning_data()
    {
        QTest::addColumn<QString>("flags");
        QTest::addColumn<bool>("warned");
        QTest::newRow("no flags block") << "none" << true;
        QTest::newRow("all seven present") << c_allChecked << false;
        const QStringList checked = c_allChecked.split(QLatin1Char(','));
        // One row per flag, each dropping that flag; for example "moving absent" keeps the other
        // six settings.
        for (int i = 0; i < checked.size(); ++i) {
            QStringList without = checked;
            const QString name = without.takeAt(i).section(QLatin1Char('='), 0, 0);
            QTest::newRow(qPrintable(name + " absent")) << without.join(QLatin1Char(',')) << true;
        }
    }

    void missingFlagsWarning()
    {
        QFETCH(QString, flags);
        QFETCH(bool, warned);
        // Offline, ready and error states must all warn the same way; a fresh capture and mapper
        // per state keep the counts from adding up.
        for (quint32 currentState : {0u, 2u, 4u}) {
            LogCapture log("opcuatolwmapper");
            OpcUaToLWMapper mapper;
            feed(mapper, QVariant::fromValue(stateOf(currentState, 0, flags)));
            QCOMPARE(log.count(QtWarningMsg, "Missing some flags, the state might be incomplete"),
                     warned ? 1 : 0);
        }
    }

    void general_data()
    {
        QTest::addColumn<WwState>("record");
        QTest::addColumn<bool>("built");
        QTest::addColumn<GeneralV1>("general");
        QTest::addColumn<QStringList>("warnings");

        // Ready with all flags but no values block: no GeneralV1, only a single warning.
        WwState record = stateOf(2, 0, c_allChecked);
        QTest::newRow("no values block")
            << record << false << GeneralV1()
            << QStringList{"Values are not availabe, unable to calculate GeneralV1"};

        // An empty values block still builds a default GeneralV1 and logs these four warnings, in
        // this order.
        record.machine.values = WwValues();
        QTest::newRow("empty values block")
            << record << true << GeneralV1()
            << QStringList{"AbsolutePowerPresentTime is not set", "Missing values for FeedOnHours",
                           "AbsolutePiecesOut is not set", "AbsoluteLength is not set"};

        WwValues& values = *record.machine.values;
        // Worked numbers: opHours = 5400000 / 3600000 = 1.5, feedHours = (3600000 + 1800000) /
        // 3600000 = 1.5, opPerfQ = 4294967296 taken unchanged, and opPerfF = 1.0 from a length of
        // 1999.
        values.absolutePowerPresentTime = 5400000;
        values.absoluteProductionTime = 3600000;
        values.absoluteProductionWithoutWorkpieceTime = 1800000;
        values.absolutePiecesOut = Q_UINT64_C(4294967296);
        values.absoluteLength = 1999;
        // The other counters and the relative ones do not take part.
        values.relativeLength = 5000;
        values.relativePiecesOut = 7;
        GeneralV1 full;
        full.opHours = 1.5;
        full.feedHours = 1.5;
        full.opPerfQ = Q_UINT64_C(4294967296);
        full.opPerfF = 1.0;
        QTest::newRow("all four sources") << record << true << full << QStringList();

        // Dropping either production time leaves feedHours at 0 with the FeedOnHours warning, so
        // both times are needed.
        WwState partial = record;
        partial.machine.values->absoluteProductionWithoutWorkpieceTime.reset();
        GeneralV1 noFeed = full;
        noFeed.feedHours = 0;
        QTest::newRow("production time alone")
            << partial << true << noFeed << QStringList{"Missing values for FeedOnHours"};

        partial = record;
        partial.machine.values->absoluteProductionTime.reset();
        QTest::newRow("time without workpiece alone")
            << partial << true << noFeed << QStringList{"Missing values for FeedOnHours"};

        // Two counters near the 64-bit end do not wrap into a tiny sum.
        partial = record;
        // 2^63 + 2^63 = 2^64, which wraps to 0 in 64-bit arithmetic; the expected value shows the
        // sum is formed without wrapping.
        partial.machine.values->absoluteProductionTime = Q_UINT64_C(1) << 63;
        partial.machine.values->absoluteProductionWithoutWorkpieceTime = Q_UINT64_C(1) << 63;
        GeneralV1 huge = full;
        // The numerator is 2^64, so the expected feedHours is about 5.12e12.
        huge.feedHours = 18446744073709551616.0 / 3600000.0;
        QTest::newRow("production times near the 64-bit end")
            << partial << true << huge << QStringList();

        partial = record;
        // A length of 999 gives opPerfF 0 while 1999 gave 1.0, so whole thousands are counted and
        // the remainder is dropped.
        partial.machine.values->absoluteLength = 999;
        GeneralV1 short_ = full;
        short_.opPerfF = 0;
        QTest::newRow("less than a metre") << partial << true << short_ << QStringList();

        partial = record;
        // With the machine off, no GeneralV1 is built and nothing is warned, whether or not a
        // values block is present.
        partial.machine.currentState = 0;
        QTest::newRow("machine off") << partial << false << GeneralV1() << QStringList();
        partial.machine.values.reset();
        QTest::newRow("machine off, no values") << partial << false << GeneralV1() << QStringList();
    }

    void general()
    {
        QFETCH(WwState, record);
        QFETCH(bool, built);
        QFETCH(GeneralV1, general);
        QFETCH(QStringList, warnings);
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        const Mapped mapped = feed(mapper, QVariant::fromValue(record));
        const QList<GeneralV1> got = mapped.all<GeneralV1>();
        QCOMPARE(got.size(), built ? 1 : 0);
        if (built)
            QVERIFY(got.first() == general);
        // Compares the complete list of warnings, so an extra or reordered warning fails the row.
        QCOMPARE(log.lines(QtWarningMsg), warnings);
    }

    // Each dataset is complete downstream before the next one is built.
    void stateLeavesInOrder()
    {
        // Working machine with all flags and a values block, so all four dataset types are
        // produced.
        WwState record = stateOf(3, 0, c_allChecked);
        record.machine.values = WwValues();
        record.machine.values->absolutePiecesOut = 12;
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        QStringList seen;
        // The lambda runs inside processData because mapper and test share one thread, so seen
        // records the order of emission.
        connect(&mapper, &OpcUaToLWMapper::dataProcessed, this,
                [&](const QDateTime& timestamp, const QString& machine, const QString& source,
                    const QVariant& data) {
                    QCOMPARE(timestamp, c_time);
                    QCOMPARE(machine, QStringLiteral("M7"));
                    QCOMPARE(source, QStringLiteral("dev1"));
                    seen << QString::fromLatin1(data.typeName());
                    if (data.userType() == qMetaTypeId<ConditionDefinitionsV2>())
                        QCOMPARE(data.value<ConditionDefinitionsV2>().timestamp, c_time);
                    if (data.userType() == qMetaTypeId<ConditionDatasV2>())
                        QCOMPARE(data.value<ConditionDatasV2>().timestamp, c_time);
                });
        mapper.processData(c_time, QStringLiteral("M7"), QStringLiteral("dev1"),
                           QVariant::fromValue(record));
        // Order is StateV1, GeneralV1, then definitions before values.
        QCOMPARE(seen, (QStringList{"StateV1", "GeneralV1", "ConditionDefinitionsV2",
                                    "ConditionDatasV2"}));
    }

    // Each step: the source and the record fed, then how many definitions and values came
    // (-1: no list at all).
    void definitionsOncePerSource_data()
    {
        // Each row is a sequence fed to one mapper; the index matches across the four columns.
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QList<int>>("definitions");
        QTest::addColumn<QList<int>>("values");

        // A block with every flag unset gives 8 conditions; waitLoad=0 adds one, so 1 new
        // definition, then none, while the values grow to 9.
        WwState plain = stateOf(2, 0, QString());
        WwState withWaitLoad = stateOf(2, 0, QStringLiteral("waitLoad=0"));
        QTest::newRow("a flag that starts later")
            << QStringList{"dev1", "dev1", "dev1"}
            << QVariantList{QVariant::fromValue(plain), QVariant::fromValue(withWaitLoad),
                            QVariant::fromValue(withWaitLoad)}
            << QList<int>{8, 1, -1} << QList<int>{8, 9, 9};

        // Announced ids are remembered per source: dev2 gets all 8 definitions, and dev1 then gets
        // none.
        QTest::newRow("a second source announces again")
            << QStringList{"dev1", "dev2", "dev1"}
            << QVariantList{QVariant::fromValue(plain), QVariant::fromValue(plain),
                            QVariant::fromValue(plain)}
            << QList<int>{8, 8, -1} << QList<int>{8, 8, 8};

        // Nothing is announced for an off machine, so the following ready record still gets all 8
        // definitions.
        WwState off = plain;
        off.machine.currentState = 0;
        off.machine.values = WwValues();
        off.machine.values->feedSpeed = 1.0;
        QTest::newRow("a machine that is off reports no conditions")
            << QStringList{"dev1", "dev1"}
            << QVariantList{QVariant::fromValue(off), QVariant::fromValue(plain)}
            << QList<int>{-1, 8} << QList<int>{-1, 8};

        // With no flags block and no values block, neither list is emitted.
        QTest::newRow("neither block")
            << QStringList{"dev1"} << QVariantList{QVariant::fromValue(stateOf(2, 0, "none"))}
            << QList<int>{-1} << QList<int>{-1};

        // A default identification gives 6 conditions; setting location adds 1 new definition, and
        // dev2 announces all 7.
        WwIdentification identification;
        identification.location = QStringLiteral("hall 2");
        QTest::newRow("identification") << QStringList{"dev1", "dev1", "dev2"}
                                        << QVariantList{QVariant::fromValue(WwIdentification()),
                                                        QVariant::fromValue(identification),
                                                        QVariant::fromValue(identification)}
                                        << QList<int>{6, 1, 7} << QList<int>{6, 7, 7};

        // State and identification ids are tracked separately on the same source; repeats emit
        // values only, 8 and 6.
        QTest::newRow("state and identification share the source")
            << QStringList{"dev1", "dev1", "dev1", "dev1"}
            << QVariantList{QVariant::fromValue(plain), QVariant::fromValue(WwIdentification()),
                            QVariant::fromValue(plain), QVariant::fromValue(WwIdentification())}
            << QList<int>{8, 6, -1, -1} << QList<int>{8, 6, 8, 6};
    }

    void definitionsOncePerSource()
    {
        QFETCH(QStringList, sources);
        QFETCH(QVariantList, records);
        QFETCH(QList<int>, definitions);
        QFETCH(QList<int>, values);
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        for (int i = 0; i < records.size(); ++i) {
            const Mapped mapped = feed(mapper, records.at(i), sources.at(i));
            const QList<ConditionDefinitionsV2> lists = mapped.all<ConditionDefinitionsV2>();
            const QList<ConditionDatasV2> valueLists = mapped.all<ConditionDatasV2>();
            // -1 in the table means no list of that type; otherwise exactly one list.
            QCOMPARE(lists.size(), definitions.at(i) < 0 ? 0 : 1);
            QCOMPARE(valueLists.size(), values.at(i) < 0 ? 0 : 1);
            if (definitions.at(i) >= 0)
                QCOMPARE(lists.first().definitions.size(), definitions.at(i));
            if (values.at(i) >= 0)
                QCOMPARE(valueLists.first().values.size(), values.at(i));
            // Definitions first, then values.
            const QStringList types = mapped.types();
            // When definitions appear, they come before the values of the same call.
            if (!lists.isEmpty())
                QVERIFY(types.indexOf("ConditionDefinitionsV2") <
                        types.indexOf("ConditionDatasV2"));
        }
    }

    // Expected mapping: a message that starts with "{OFF" removes the notification, any other
    // message adds one; the id is the joined path, '/' and messageId, and the type follows the
    // category.
    void events_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<quint32>("category");
        QTest::addColumn<QStringList>("pathParts");
        QTest::addColumn<bool>("added");
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("type");

        const QStringList path = {"Machine", "Spindle 1"};
        QTest::newRow("raised error")
            << "{ON } Spindle hot" << 5u << path << true << "Machine/Spindle 1/7" << 3;
        // Removal and addition carry the same id, or the notification would never go away.
        QTest::newRow("cleared") << "{OFF} Spindle hot" << 5u << path << false
                                 << "Machine/Spindle 1/7" << 0;
        // Only the leading "{OFF" is needed; no closing brace is required.
        QTest::newRow("cleared, text right after the mark")
            << "{OFFhot" << 0u << path << false << "Machine/Spindle 1/7" << 0;
        // An empty path still leaves the separator, giving "/7".
        QTest::newRow("cleared, no path") << "{OFF}" << 2u << QStringList() << false << "/7" << 0;
        QTest::newRow("raised, no path") << "plain" << 2u << QStringList() << true << "/7" << 1;
        // The match is case-sensitive and anchored at the first character, so these messages add
        // instead.
        QTest::newRow("lower-case mark adds")
            << "{off} x" << 3u << path << true << "Machine/Spindle 1/7" << 2;
        QTest::newRow("blank before the mark adds")
            << " {OFF} x" << 3u << path << true << "Machine/Spindle 1/7" << 2;
        // Categories 0, 1, 4 and 6 give type 0, while 2, 3 and 5 (rows above) give 1, 2 and 3.
        QTest::newRow("category 0") << "" << 0u << path << true << "Machine/Spindle 1/7" << 0;
        QTest::newRow("category 1") << "" << 1u << path << true << "Machine/Spindle 1/7" << 0;
        QTest::newRow("category 4") << "" << 4u << path << true << "Machine/Spindle 1/7" << 0;
        QTest::newRow("category 6") << "" << 6u << path << true << "Machine/Spindle 1/7" << 0;
    }

    void events()
    {
        QFETCH(QString, message);
        QFETCH(quint32, category);
        QFETCH(QStringList, pathParts);
        QFETCH(bool, added);
        QFETCH(QString, id);
        QFETCH(int, type);

        // The notification text comes from localizedMessages, and its messageCode comes from
        // messageId "7", not from the event's "E-12".
        WwBaseEventType event;
        event.message = message;
        event.messageId = QStringLiteral("7");
        event.category = category;
        event.localizedMessages.insert(QStringLiteral("en"), QStringLiteral("Spindle hot"));
        event.messageCode = QStringLiteral("E-12");
        event.contextInfo = QStringLiteral("context");
        event.pathParts = pathParts;

        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        const Mapped mapped = feed(mapper, QVariant::fromValue(event));
        QCOMPARE(mapped.datasets.size(), 1);
        if (added) {
            QCOMPARE(mapped.types(), QStringList{"NotificationsAddV1"});
            NotificationsAddV1 expected;
            expected.id = id;
            expected.time = c_time;
            expected.hidden = false;
            expected.type = type;
            expected.message = QStringLiteral("Spindle hot");
            expected.messageCode = QStringLiteral("7");
            const NotificationsAddV1 got = mapped.all<NotificationsAddV1>().first();
            // The id and type are compared on their own first, so a failure names the field before
            // the whole-struct check.
            QCOMPARE(got.id, expected.id);
            QCOMPARE(got.type, expected.type);
            QVERIFY(got == expected);
        } else {
            QCOMPARE(mapped.types(), QStringList{"NotificationsRemoveV1"});
            const NotificationsRemoveV1 got = mapped.all<NotificationsRemoveV1>().first();
            QCOMPARE(got.id, id);
            QCOMPARE(got.time, c_time);
        }
    }

    // With no locales the message is empty, with one it is that text, and with many it is the text
    // of the lowest key: "de" sorts before "en" and "x00".
    void notificationText_data()
    {
        QTest::addColumn<QStringList>("locales");
        QTest::addColumn<QString>("message");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one") << QStringList{"fr"} << "text fr";
        // Enough keys that the hash's own order would rarely put the lowest first.
        QStringList many;
        // 40 keys "x00" to "x39" make it unlikely that hash iteration order alone would put "de"
        // first.
        for (int i = 0; i < 40; ++i)
            many << QStringLiteral("x%1").arg(i, 2, 10, QLatin1Char('0'));
        many << "de"
             << "en";
        QTest::newRow("the lowest locale of many") << many << "text de";
    }

    void notificationText()
    {
        QFETCH(QStringList, locales);
        QFETCH(QString, message);
        WwBaseEventType event;
        event.messageId = QStringLiteral("1");
        for (const QString& locale : locales)
            event.localizedMessages.insert(locale, "text " + locale);
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        // Five calls on one mapper check that the choice is stable and that a repeated event keeps
        // producing NotificationsAddV1.
        for (int i = 0; i < 5; ++i) {
            const Mapped mapped = feed(mapper, QVariant::fromValue(event));
            QCOMPARE(mapped.all<NotificationsAddV1>().first().message, message);
        }
    }

    void debugLineQuotesOutsideTextShort()
    {
        // Turns on debug output for the category; the rules are reset before any assertion, so a
        // failing check cannot leave debug logging on for other tests.
        QLoggingCategory::setFilterRules(QStringLiteral("opcuatolwmapper.debug=true"));
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        StateV1 state;
        state.state = 2;
        feed(mapper, QVariant::fromValue(state), QStringLiteral("dev1"));
        const QString longMachine(5000, QLatin1Char('m'));
        feed(mapper, QVariant(QString(3000, QLatin1Char('d'))), QStringLiteral("dev1"),
             longMachine);
        QLoggingCategory::setFilterRules(QString());

        const QStringList lines = log.lines(QtDebugMsg);
        QCOMPARE(lines.size(), 2);
        // The first line is the plain rendering of timestamp, quoted machine, quoted source and
        // payload variant.
        QVERIFY2(lines.at(0).startsWith("QDateTime(2026-01-02 03:04:05.000 "),
                 qPrintable(lines.at(0)));
        QVERIFY2(lines.at(0).endsWith(") \"M7\" \"dev1\" QVariant(StateV1, )"),
                 qPrintable(lines.at(0)));
        // A 5000-character machine is cut to its first 1000 characters, followed by "..." and the
        // full length, inside the quotes.
        QVERIFY(lines.at(1).contains(
            QStringLiteral("\"%1... (5000 characters)\"").arg(QString(1000, QLatin1Char('m')))));
        QString rendered;
        // Renders the same payload the way the mapper does, to get the full length its truncation
        // note must report.
        QDebug(&rendered).nospace() << QVariant(QString(3000, QLatin1Char('d')));
        QVERIFY(lines.at(1).endsWith(QStringLiteral("... (%1 characters)").arg(rendered.size())));
        // Bounds the whole line, so the long payload is shortened too, not only the machine.
        QVERIFY(lines.at(1).size() < 2200);
    }

    // Beyond its bound the set forgets the oldest ids, which are then announced again.
    void forgetsTheOldestAnnouncedIds()
    {
        LogCapture log("opcuatolwmapper");
        OpcUaToLWMapper mapper;
        // With a bound of 10, two machines of 6 identification ids each (12 ids) overflow the set.
        mapper.setMaxAnnouncedConditions(10);
        const QVariant identification = QVariant::fromValue(WwIdentification());
        auto definitionsFor = [&](const QString& machine) {
            const QList<ConditionDefinitionsV2> lists =
                feed(mapper, identification, QStringLiteral("dev1"), machine)
                    .all<ConditionDefinitionsV2>();
            QStringList names;
            for (const ConditionDefinitionsV2& list : lists) {
                for (const ConditionDefinitionV2& definition : list.definitions)
                    names << definition.id;
            }
            return names;
        };

        QCOMPARE(definitionsFor("M1").size(), 6);
        QCOMPARE(definitionsFor("M2").size(), 6);
        // The overflow is warned once when the count first passes 10.
        QCOMPARE(log.count(QtWarningMsg, "More than 10 condition ids announced"), 1);
        // M2's ids are still remembered, so nothing is announced; by now the 2 oldest ids have
        // been forgotten.
        QCOMPARE(definitionsFor("M2").size(), 0);
        QCOMPARE(log.count(QtWarningMsg, "Forgot 2 announced condition ids"), 1);
        // Exactly M1's first two announced ids are re-announced, which shows eviction is oldest
        // first; adding them passes the bound again, hence a second overflow warning.
        QCOMPARE(definitionsFor("M1"), (QStringList{"M1/Identification/ProductInstanceUri",
                                                    "M1/Identification/Manufacturer"}));
        QCOMPARE(log.count(QtWarningMsg, "More than 10 condition ids announced"), 2);
    }
};

// A test runner with no GUI application; the moc include is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_GUILESS_MAIN(TestOpcUaToLWMapper)
#include "tst_opcuatolwmapper.moc"
