/*
 * Qt Test suite for LwToOpcUaMapper, the mapper that turns Lathewatch datasets into woodworking
 * records. Each test function, and each data row, gets a fresh mapper and feeds it datasets
 * through processData. A QSignalSpy records every dataProcessed emission, and the mapper's
 * warnings are collected through a message handler. Time comes from clockMs, which the mapper
 * reads through its injected clock, so grace periods, offline checks and durations advance only
 * when a test adds to it. The tests check the capability gate, identification from configuration,
 * the state code table and timers, operating data, notifications and events, and the bounds on
 * notifications and machines.
 */
#include "host/opcua/lwtoopcuamapper.h"

#include "datasets/datasets.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>

// These two types are used as QTest data columns, which need them known to the meta-type system.
Q_DECLARE_METATYPE(WwFlags)
Q_DECLARE_METATYPE(WwValues)

namespace {

// Warnings of the mapper's category, in order; everything else goes on to the usual handler.
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

// Messages of the mapper's category other than warnings are dropped. Those of any other category
// go to the handler that was installed before.
void captureWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (qstrcmp(context.category, "lwtoopcuamapper") == 0) {
        if (type == QtWarningMsg)
            g_warnings.append(message);
        return;
    }
    g_previousHandler(type, context, message);
}

// Every fed dataset carries this fixed timestamp. The mapper's own clock is clockMs, so moving
// time means adding to clockMs, not changing this.
const QDateTime c_time(QDate(2026, 3, 4), QTime(5, 6, 7));
const QString c_machine = QStringLiteral("M1");

template <typename Record> QVariant wrap(const Record& record)
{
    return QVariant::fromValue(record);
}

// Wraps a raw code, out-of-table ones included, as in stateTable's rows -1 and 8.
StateV1 stateCode(qint32 code)
{
    StateV1 state;
    state.state = code;
    return state;
}

WwCapabilities capabilityFlags(quint32 flags)
{
    WwCapabilities capabilities;
    capabilities.flags = flags;
    return capabilities;
}

GeneralV1 generalData(double hours, quint64 pieces, double metres)
{
    GeneralV1 data;
    data.opHours = hours;
    data.opPerfQ = pieces;
    data.opPerfF = metres;
    return data;
}

// messageCode and contextInfo are derived from the message, so a test can check they are copied.
// For "Blade worn" they are "C-Blade worn" and "context of Blade worn".
NotificationsAddV1 notification(const QString& id, qint32 type, const QString& message = "text",
                                const QString& familyPath = "Saw/Motor")
{
    NotificationsAddV1 added;
    added.id = id;
    added.type = type;
    added.message = message;
    added.messageCode = QStringLiteral("C-") + message;
    added.contextInfo = QStringLiteral("context of ") + message;
    added.familyPath = familyPath;
    return added;
}

NotificationsRemoveV1 removal(const QString& id)
{
    NotificationsRemoveV1 removed;
    removed.id = id;
    return removed;
}

// The flags of a fresh machine state before any code has changed them.
WwFlags freshFlags()
{
    WwFlags flags;
    flags.workpiecePresent = flags.moving = flags.recipeInRun = flags.recipeInSetup =
        flags.energySaving = flags.feedRuns = false;
    return flags;
}

// All thirteen counters 0, the values a fresh state and a fresh baseline read back as.
WwValues freshValues()
{
    WwValues values;
    values.relativeStandbyTime = values.relativeWorkingTime = values.relativeErrorTime =
        values.absoluteMachineOnTime = values.relativeMachineOnTime =
            values.absolutePowerPresentTime = values.relativePowerPresentTime =
                values.relativeProductionTime = values.relativeProductionWithoutWorkpieceTime =
                    values.absoluteLength = values.relativeLength = values.absolutePiecesOut =
                        values.relativePiecesOut = 0;
    return values;
}

// Texts as a configuration group holds them. The lower-case "locale" key gives the event locale,
// and SerialNumber becomes the machine name of the emitted records.
QMap<QString, QVariant> identificationGroup()
{
    return {{"locale", "de"},
            {"DeviceClass", "Saw"},
            {"InitialOperationDate", "2020-05-06T07:08:09"},
            {"Manufacturer", "Holzwerk"},
            {"Model", "HS 12"},
            {"MonthOfConstruction", "4"},
            {"ProductInstanceUri", "urn:holzwerk:hs12:4711"},
            {"SerialNumber", "M1"},
            {"YearOfConstruction", "2019"}};
}

} // namespace

class TestLwToOpcUaMapper : public QObject
{
    Q_OBJECT

    qint64 clockMs = 1000000;
    LwToOpcUaMapper* mapper = nullptr;
    QSignalSpy* spy = nullptr;

    // The source is always dev1, so the tests can tell fed records from the mapper's own, which
    // carry Corvane.ini or an empty source.
    void feed(const QVariant& data, const QString& machine = c_machine)
    {
        mapper->processData(c_time, machine, QStringLiteral("dev1"), data);
    }

    // Lets the machine's datasets be mapped, leaving identification and state to the mapper.
    void openGate(const QString& machine = c_machine, quint32 flags = 0)
    {
        feed(wrap(capabilityFlags(flags)), machine);
        spy->clear();
    }

    void initMapper(const QMap<QString, QVariant>& settings)
    {
        // init takes a non-const pointer, so a copy is handed over and the caller's map stays as
        // it was.
        QMap<QString, QVariant> copy = settings;
        mapper->init(&copy, nullptr);
    }

    // Type names of everything emitted since the last clear.
    QStringList emittedTypes() const
    {
        QStringList types;
        // Argument 3 of dataProcessed is the dataset; its type name is what the lists of expected
        // types name.
        for (const QList<QVariant>& emission : *spy)
            types.append(QString::fromLatin1(emission.at(3).typeName()));
        return types;
    }

    template <typename Record> QList<Record> emitted() const
    {
        QList<Record> records;
        for (const QList<QVariant>& emission : *spy) {
            // Filters by user type, so other records between them do not disturb the count.
            if (emission.at(3).userType() == qMetaTypeId<Record>())
                records.append(emission.at(3).value<Record>());
        }
        return records;
    }

    WwState lastState() const
    {
        const QList<WwState> states = emitted<WwState>();
        // An empty result gives a default WwState, whose flags are unset.
        return states.isEmpty() ? WwState() : states.last();
    }

private slots:
    void initTestCase()
    {
        // The dataset types are registered before any variant is compared. The handler stays
        // installed for the whole suite.
        registerDatasetTypes();
        g_previousHandler = qInstallMessageHandler(captureWarnings);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init()
    {
        g_warnings.clear();
        clockMs = 1000000;
        mapper = new LwToOpcUaMapper;
        // The lambda captures this, so later additions to clockMs are seen by the mapper at once.
        mapper->setClock([this]() { return clockMs; });
        spy = new QSignalSpy(mapper, &LwToOpcUaMapper::dataProcessed);
    }

    void cleanup()
    {
        delete spy;
        delete mapper;
    }

    // init(nullptr, nullptr) still returns true but warns once, and emits nothing.
    void identity()
    {
        QCOMPARE(mapper->getPluginName(), QStringLiteral("lwtoopcuamapper"));
        QCOMPARE(mapper->getPriority(), 50u);
        QVERIFY(mapper->init(nullptr, nullptr));
        QCOMPARE(g_warnings, QStringList{"No settings were provided"});
        QCOMPARE(spy->size(), 0);
    }

    // A machine that has not announced its capabilities is only passed on for its first 30
    // seconds; the first dataset after that opens it with capabilities 0.
    void capabilityGracePeriod_data()
    {
        QTest::addColumn<qint64>("later");
        QTest::addColumn<QStringList>("emitted");
        // Without capabilities the state code is passed on. From 30000 ms on, a WwState follows,
        // so 29999 ms is the last one that only passes.
        QTest::newRow("at once") << qint64(0) << QStringList{"StateV1"};
        QTest::newRow("29999 ms") << qint64(29999) << QStringList{"StateV1"};
        QTest::newRow("30000 ms") << qint64(30000) << QStringList{"StateV1", "WwState"};
    }

    void capabilityGracePeriod()
    {
        QFETCH(qint64, later);
        QFETCH(QStringList, emitted);
        feed(wrap(stateCode(2)));
        QCOMPARE(emittedTypes(), QStringList{"StateV1"});
        // The passed record keeps timestamp, machine, source and dataset exactly as fed.
        QCOMPARE(spy->first(), (QVariantList{c_time, c_machine, "dev1", wrap(stateCode(2))}));
        spy->clear();
        clockMs += later;
        feed(wrap(stateCode(2)));
        QCOMPARE(emittedTypes(), emitted);
    }

    void announcedCapabilitiesOpenAtOnce()
    {
        // Announced capabilities are passed on themselves and open the machine for the very next
        // dataset.
        feed(wrap(capabilityFlags(0)));
        feed(wrap(stateCode(4)));
        QCOMPARE(emittedTypes(), (QStringList{"WwCapabilities", "StateV1", "WwState"}));
    }

    // A machine delivering identification and state itself keeps them: its state and operating
    // data are only passed on, its own identification gives the event locale, and the program
    // name and events are still produced.
    void machineWithOwnIdentificationAndState()
    {
        // The two capability bits are combined. The machine's own WwIdentification and StateV1
        // pass unchanged, and no WwState is produced.
        openGate(c_machine, WwCapabilities::c_identification | WwCapabilities::c_state);
        WwIdentification own;
        own.serialNumber = c_machine;
        own.locale = QStringLiteral("fr");
        feed(wrap(own));
        feed(wrap(stateCode(2)));
        feed(wrap(generalData(1, 2, 3)));
        feed(wrap(SwVerV1{QStringLiteral("9.1")}));
        QCOMPARE(emittedTypes(),
                 (QStringList{"WwIdentification", "StateV1", "GeneralV1", "SwVerV1"}));
        spy->clear();

        OrderV1 order;
        order.orderNumber = QStringLiteral("P-77");
        feed(wrap(order));
        feed(wrap(notification("n1", 3, "hot")));
        QCOMPARE(emittedTypes(), (QStringList{"OrderV1", "WwManufacturerSpecific",
                                              "NotificationsAddV1", "WwBaseEventType"}));
        QCOMPARE(emitted<WwManufacturerSpecific>().first().lastProgramName,
                 std::optional<QString>("P-77"));
        // The locale fr of the machine's own identification becomes the key of the event's texts.
        QCOMPARE(emitted<WwBaseEventType>().first().localizedMessages,
                 (QHash<QString, QString>{{"fr", "hot"}}));
        QVERIFY(g_warnings.isEmpty());
    }

    // Without the identification capability the record is passed on but not kept. The next event
    // finds no locale, falls back to en and warns.
    void identificationWithoutAnnouncementIsIgnored()
    {
        openGate();
        WwIdentification own;
        own.locale = QStringLiteral("fr");
        feed(wrap(own));
        QCOMPARE(emittedTypes(), QStringList{"WwIdentification"});
        // The warning texts are compared exactly, their doubled spaces included, so changing the
        // mapper's wording breaks this test.
        QCOMPARE(g_warnings, QStringList{"Machine \"M1\"  did sent WwCsIdentification information "
                                         "without having announced the capability"});
        g_warnings.clear();
        feed(wrap(notification("n1", 1)));
        QCOMPARE(emitted<WwBaseEventType>().first().localizedMessages.keys(), QStringList{"en"});
        QCOMPARE(g_warnings, QStringList{"Machine \"M1\" is missing locale information; falling "
                                         "back to 'en'"});
    }

    void identificationFromConfiguration_data()
    {
        QTest::addColumn<QVariantMap>("group");
        QTest::addColumn<WwIdentification>("expected");
        QTest::addColumn<QStringList>("warnings");

        WwIdentification full;
        full.locale = QStringLiteral("de");
        full.deviceClass = QStringLiteral("Saw");
        full.initialOperationDate = QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9));
        full.manufacturer = QStringLiteral("Holzwerk");
        full.model = QStringLiteral("HS 12");
        full.monthOfConstruction = 4;
        full.productInstanceUri = QStringLiteral("urn:holzwerk:hs12:4711");
        full.serialNumber = QStringLiteral("M1");
        full.yearOfConstruction = 2019;
        // Every mandatory item present gives the full identification and no warning.
        QTest::newRow("complete") << identificationGroup() << full << QStringList();

        QMap<QString, QVariant> group = identificationGroup();
        WwIdentification expected = full;
        for (const char* key :
             {"AssetId", "ComponentName", "CustomerCompanyName", "HardwareRevision", "Location",
              "LocationGPS", "LocationPlant", "ManufacturerUri", "ProductCode", "SoftwareRevision"})
            group.insert(key, QString::fromLatin1(key).toLower());
        // An empty AssetId is kept as a present empty text, not dropped as absent.
        group.insert("AssetId", "");
        expected.assetId = QString("");
        expected.componentName = QStringLiteral("componentname");
        expected.customerCompanyName = QStringLiteral("customercompanyname");
        expected.hardwareRevision = QStringLiteral("hardwarerevision");
        expected.location = QStringLiteral("location");
        expected.locationGPS = QStringLiteral("locationgps");
        expected.locationPlant = QStringLiteral("locationplant");
        expected.manufacturerUri = QStringLiteral("manufactureruri");
        expected.productCode = QStringLiteral("productcode");
        expected.softwareRevision = QStringLiteral("softwarerevision");
        QTest::newRow("optional items, one empty") << group << expected << QStringList();

        // An empty group still produces an identification: locale en, month 0 and the other items
        // unset. Each mandatory item warns, in the order of the expected list.
        QTest::newRow("empty group")
            << QMap<QString, QVariant>() <<
            [] {
                WwIdentification empty;
                empty.locale = QStringLiteral("en");
                empty.monthOfConstruction = 0;
                return empty;
            }()
            << QStringList{"No 'locale' set; defaulting to 'en'",
                           "Config is missing value for mandatory node 'DeviceClass'",
                           "Config is missing value for mandatory node 'InitialOperationDate'",
                           "Config is missing value for mandatory node 'Manufacturer'",
                           "Config is missing value for mandatory node 'Model'",
                           "Config is missing value for mandatory node 'MonthOfConstruction'",
                           "Config is missing value for mandatory node 'ProductInstanceUri'",
                           "Config is missing value for mandatory node 'SerialNumber'",
                           "Config is missing value for mandatory node 'YearOfConstruction'"};

        group = identificationGroup();
        group.insert("MonthOfConstruction", "April");
        group.insert("InitialOperationDate", "soon");
        expected = full;
        expected.monthOfConstruction = 0;
        expected.initialOperationDate.reset();
        // Unreadable texts are treated as missing: the month becomes 0 and the date is left unset,
        // both with the missing-value warning.
        QTest::newRow("month and date not readable")
            << group << expected
            << QStringList{"Config is missing value for mandatory node 'InitialOperationDate'",
                           "Config is missing value for mandatory node 'MonthOfConstruction'"};

        group = identificationGroup();
        group.insert("MonthOfConstruction", "13");
        expected = full;
        expected.monthOfConstruction = 13;
        // The month is not checked against the calendar; 13 is kept without warning.
        QTest::newRow("month 13 kept") << group << expected << QStringList();

        // Numbers too large for the field are refused, not cut to their low bits.
        group = identificationGroup();
        group.insert("MonthOfConstruction", "300");
        group.insert("YearOfConstruction", "67555");
        expected = full;
        expected.monthOfConstruction.reset();
        expected.yearOfConstruction = 0;
        // Out of range, the month ends up unset while the year ends up 0, and each warns with the
        // rejected text.
        QTest::newRow("year and month out of range")
            << group << expected
            << QStringList{"Config value for node 'MonthOfConstruction' is out of range: 300",
                           "Config value for node 'YearOfConstruction' is out of range: 67555"};

        group = identificationGroup();
        group.insert("MonthOfConstruction", "255");
        group.insert("YearOfConstruction", "65535");
        expected = full;
        expected.monthOfConstruction = 255;
        expected.yearOfConstruction = 65535;
        // 255 and 65535 are the largest values these rows show accepted, next to 300 and 67555
        // refused above.
        QTest::newRow("largest year and month") << group << expected << QStringList();
    }

    void identificationFromConfiguration()
    {
        QFETCH(QVariantMap, group);
        QFETCH(WwIdentification, expected);
        QFETCH(QStringList, warnings);
        // The group's own name, anyName here, does not appear in the result.
        initMapper({{"opcuawwcsidentification", QMap<QString, QVariant>{{"anyName", group}}}});
        QCOMPARE(g_warnings, warnings);
        QCOMPARE(emittedTypes(), (QStringList{"WwIdentification", "WwState"}));
        for (const QList<QVariant>& emission : *spy) {
            // Configured records go out under the serial number as machine, Corvane.ini as source
            // and the wall-clock time, not c_time or clockMs.
            QCOMPARE(emission.at(1).toString(), expected.serialNumber);
            QCOMPARE(emission.at(2).toString(), QStringLiteral("Corvane.ini"));
            QVERIFY(qAbs(emission.at(0).toDateTime().secsTo(QDateTime::currentDateTime())) < 60);
        }
        const WwIdentification identification = emitted<WwIdentification>().first();
        // Whole-record comparison, so any item the mapper fills beyond the expectation fails the
        // row.
        QCOMPARE(identification, expected);
    }

    // The stored identification is the one a software version updates and whose locale the
    // events carry.
    void configuredIdentificationIsKept()
    {
        QMap<QString, QVariant> first = identificationGroup();
        QMap<QString, QVariant> second = identificationGroup();
        second.insert("SerialNumber", "M2");
        second.insert("locale", "it");
        // Groups a and b each give an identification and a WwState, in that order.
        initMapper(
            {{"opcuawwcsidentification", QMap<QString, QVariant>{{"a", first}, {"b", second}}}});
        QCOMPARE(emittedTypes(),
                 (QStringList{"WwIdentification", "WwState", "WwIdentification", "WwState"}));
        spy->clear();

        openGate();
        // A software version for M1 emits the stored identification with softwareRevision set, its
        // other items kept, under the feeding source dev1.
        feed(wrap(SwVerV1{QStringLiteral("3.2.1")}));
        QCOMPARE(emittedTypes(), (QStringList{"SwVerV1", "WwIdentification"}));
        WwIdentification expected = emitted<WwIdentification>().first();
        QCOMPARE(expected.softwareRevision, std::optional<QString>("3.2.1"));
        QCOMPARE(expected.model, QStringLiteral("HS 12"));
        QCOMPARE(spy->last().at(2).toString(), QStringLiteral("dev1"));
        spy->clear();

        openGate("M2");
        // M2's configured locale it, not M1's de, keys M2's event.
        feed(wrap(notification("n1", 1, "hello")), "M2");
        QCOMPARE(emitted<WwBaseEventType>().first().localizedMessages,
                 (QHash<QString, QString>{{"it", "hello"}}));

        openGate("M3");
        // A machine without a configured identification gets its software version passed on only,
        // with a warning naming it.
        feed(wrap(SwVerV1{QStringLiteral("1")}), "M3");
        QCOMPARE(emittedTypes(), QStringList{"SwVerV1"});
        QCOMPARE(g_warnings, QStringList{"got a SwVerv1 struct for unknown machine:  \"M3\""});
    }

    void defaultStateByDeviceClass_data()
    {
        QTest::addColumn<QString>("deviceClass");
        QTest::addColumn<bool>("moves");
        QTest::newRow("Press") << "Press" << true;
        QTest::newRow("MachiningCenter") << "MachiningCenter" << true;
        // The device class is matched case-sensitively; press in lower case is treated like Saw.
        QTest::newRow("press") << "press" << false;
        QTest::newRow("Saw") << "Saw" << false;
    }

    void defaultStateByDeviceClass()
    {
        QFETCH(QString, deviceClass);
        QFETCH(bool, moves);
        QMap<QString, QVariant> group = identificationGroup();
        group.insert("DeviceClass", deviceClass);
        initMapper({{"opcuawwcsidentification", QMap<QString, QVariant>{{"g", group}}}});
        WwState expected;
        expected.machine.flags = freshFlags();
        // Press and MachiningCenter leave feedRuns unset; other classes leave moving unset.
        if (moves)
            expected.machine.flags->feedRuns.reset();
        else
            expected.machine.flags->moving.reset();
        expected.machine.values = freshValues();
        QCOMPARE(lastState(), expected);

        // That state is announced only; the machine's own state starts from the fresh one.
        spy->clear();
        openGate();
        // The machine's first own code starts from fresh flags, so both flags are present again.
        feed(wrap(stateCode(6)));
        QVERIFY(lastState().machine.flags->moving.has_value());
        QVERIFY(lastState().machine.flags->feedRuns.has_value());
    }

    // The configuration's boolean words, not the variant's conversion, which reads "no" as true.
    void eventPrefixFlag_data()
    {
        QTest::addColumn<QVariantMap>("server");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("warnings");
        QTest::newRow("no") << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "no"}} << false
                            << QStringList();
        QTest::newRow("Nein") << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "Nein"}}
                              << false << QStringList();
        QTest::newRow("false") << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "false"}}
                               << false << QStringList();
        QTest::newRow("yes") << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "yes"}} << true
                             << QStringList();
        QTest::newRow("TRUE") << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "TRUE"}}
                              << true << QStringList();
        QTest::newRow("1") << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "1"}} << true
                           << QStringList();
        QTest::newRow("missing key") << QMap<QString, QVariant>() << false << QStringList();
        QTest::newRow("not a word")
            << QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "maybe"}} << false
            << QStringList{"'enableWwBaseEventPrefix' is not a boolean: \"maybe\"; taking false"};
    }

    void eventPrefixFlag()
    {
        QFETCH(QVariantMap, server);
        QFETCH(bool, enabled);
        QFETCH(QStringList, warnings);
        // The flag is read from the opcuaserver group.
        initMapper({{"opcuaserver", server}});
        QCOMPARE(g_warnings, warnings);
        openGate();
        g_warnings.clear();
        feed(wrap(notification("n1", 1, "Door open")));
        // Enabled, the event text gets the {ON } prefix.
        QCOMPARE(emitted<WwBaseEventType>().first().message,
                 enabled ? QStringLiteral("{ON }Door open") : QStringLiteral("Door open"));
        spy->clear();
        feed(wrap(removal("n1")));
        // Only with the prefix enabled does a removal produce a WwBaseEventType.
        QCOMPARE(emitted<WwBaseEventType>().size(), enabled ? 1 : 0);
    }

    // A machine silent for more than 600 s is fed state code 1 by the mapper itself.
    void offlineMarking_data()
    {
        QTest::addColumn<qint64>("silence");
        QTest::addColumn<bool>("marked");
        // Exactly 600000 ms of silence is not enough; marking needs more than that.
        QTest::newRow("600000 ms") << qint64(600000) << false;
        QTest::newRow("600001 ms") << qint64(600001) << true;
    }

    void offlineMarking()
    {
        QFETCH(qint64, silence);
        QFETCH(bool, marked);
        openGate();
        feed(wrap(stateCode(2)));
        spy->clear();
        clockMs += silence;
        mapper->markOfflineMachines();
        if (!marked) {
            QCOMPARE(spy->size(), 0);
            return;
        }
        QCOMPARE(emittedTypes(), (QStringList{"StateV1", "WwState"}));
        QCOMPARE(spy->first().at(1).toString(), c_machine);
        // The marking is emitted with an empty source and state code 1, and its WwState is off
        // with fresh flags.
        QCOMPARE(spy->first().at(2).toString(), QString());
        QCOMPARE(spy->first().at(3).value<StateV1>().state, 1);
        QCOMPARE(lastState().machine.currentState, 0u);
        QCOMPARE(lastState().machine.flags, std::optional<WwFlags>(freshFlags()));

        // The marking counts as a dataset: the next period starts from it.
        spy->clear();
        // Another 600000 ms after the marking is again not enough, 1 ms more is, so the marking
        // restarts the silence period.
        clockMs += 600000;
        mapper->markOfflineMachines();
        QCOMPARE(spy->size(), 0);
        clockMs += 1;
        mapper->markOfflineMachines();
        QCOMPARE(emittedTypes(), (QStringList{"StateV1", "WwState"}));
    }

    // The check runs every 600 s from construction on, by a timer that repeats.
    void offlineCheckRunsFromConstruction()
    {
        // offlineCheckTimer exposes the timer so its setup can be checked without waiting 600 s.
        QTimer* const timer = mapper->offlineCheckTimer();
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 600000);
        QVERIFY(!timer->isSingleShot());

        // Its time-out runs the check.
        openGate();
        feed(wrap(stateCode(2)));
        spy->clear();
        clockMs += 600001;
        // The timeout signal is emitted directly, so the check runs before the comparison that
        // follows.
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
        QCOMPARE(emittedTypes(), (QStringList{"StateV1", "WwState"}));
    }

    // A machine first seen long ago but never opened is opened by its marking.
    void offlineMarkingOpensAnUnannouncedMachine()
    {
        // SwVerV1 without capabilities only records the machine as seen; it opens nothing.
        feed(wrap(SwVerV1()));
        spy->clear();
        clockMs += 600001;
        mapper->markOfflineMachines();
        QCOMPARE(emittedTypes(), (QStringList{"StateV1", "WwState"}));
    }

    // Each code from a fresh machine: state, mode and the flags of the table.
    void stateTable_data()
    {
        QTest::addColumn<qint32>("code");
        QTest::addColumn<quint32>("state");
        QTest::addColumn<quint32>("mode");
        QTest::addColumn<WwFlags>("flags");

        WwFlags flags = freshFlags();
        // Codes 0, 1, 8 and -1 all give state 0, mode 0 and fresh flags. Only code 0 warns, as
        // stateTable's last comparison shows.
        QTest::newRow("0") << 0 << 0u << 0u << flags;
        QTest::newRow("1") << 1 << 0u << 0u << flags;
        QTest::newRow("8") << 8 << 0u << 0u << flags;
        QTest::newRow("-1") << -1 << 0u << 0u << flags;

        WwFlags running = freshFlags();
        // Every code from 2 to 7 sets these four flags on top of its own.
        running.machineOn = running.machineInitialized = running.powerPresent = running.calibrated =
            true;

        flags = running;
        flags.workpiecePresent = flags.moving = flags.recipeInRun = flags.feedRuns = true;
        QTest::newRow("2") << 2 << 3u << 1u << flags;
        flags = running;
        flags.recipeInRun = flags.recipeInSetup = true;
        QTest::newRow("3") << 3 << 3u << 4u << flags;
        flags = running;
        flags.energySaving = true;
        QTest::newRow("4") << 4 << 3u << 5u << flags;
        flags = running;
        flags.feedRuns = true;
        QTest::newRow("5") << 5 << 2u << 1u << flags;
        QTest::newRow("6") << 6 << 4u << 0u << running;
        flags = running;
        flags.error = true;
        QTest::newRow("7") << 7 << 4u << 0u << flags;
    }

    void stateTable()
    {
        QFETCH(qint32, code);
        QFETCH(quint32, state);
        QFETCH(quint32, mode);
        QFETCH(WwFlags, flags);
        openGate();
        feed(wrap(stateCode(code)));
        QCOMPARE(emittedTypes(), (QStringList{"StateV1", "WwState"}));
        const WwState emittedState = lastState();
        QCOMPARE(emittedState.machine.currentState, state);
        QCOMPARE(emittedState.machine.currentMode, mode);
        // Flags and values are compared whole, so a flag a code sets beyond its row fails the
        // test.
        QVERIFY(emittedState.machine.flags == flags);
        QVERIFY(emittedState.machine.values == freshValues());
        QCOMPARE(g_warnings, code == 0 ? QStringList{"StateV1/EvMachineStateUndefined unhandled"}
                                       : QStringList());
    }

    // The flags a code sets to false, each first set to true by an earlier code: from a fresh
    // machine they are false already, and a code that kept them would pass unnoticed (after 2, a
    // code 5 that kept workpiecePresent would read back as state 4 instead of 5).
    void stateCodesClearTheirFlags_data()
    {
        QTest::addColumn<qint32>("before");
        QTest::addColumn<qint32>("code");
        QTest::addColumn<QString>("flag");

        // The code that sets each flag to true.
        const QMap<QString, qint32> raisedBy{
            {"error", 7},       {"energySaving", 4}, {"workpiecePresent", 2}, {"moving", 2},
            {"recipeInRun", 2}, {"feedRuns", 2},     {"recipeInSetup", 3}};
        const QList<QPair<qint32, QStringList>> cleared{
            {2, {"error", "energySaving"}},
            {3, {"error", "energySaving"}},
            {4, {"error", "moving", "recipeInRun", "recipeInSetup", "feedRuns"}},
            {5,
             {"error", "workpiecePresent", "moving", "recipeInRun", "recipeInSetup",
              "energySaving"}},
            {6, {"moving", "recipeInRun", "recipeInSetup", "feedRuns"}},
            {7, {"moving", "recipeInRun", "recipeInSetup", "feedRuns"}}};
        for (const auto& row : cleared) {
            for (const QString& flag : row.second) {
                const qint32 before = raisedBy.value(flag);
                // Rows are named like "2 then 5 clears workpiecePresent", one per pair of a code
                // and a flag it clears.
                QTest::addRow("%d then %d clears %s", before, row.first, qPrintable(flag))
                    << before << row.first << flag;
            }
        }
    }

    void stateCodesClearTheirFlags()
    {
        QFETCH(qint32, before);
        QFETCH(qint32, code);
        QFETCH(QString, flag);
        // valueOf picks the named flag. An unknown name gives nullopt, which fails the first
        // comparison instead of passing unnoticed.
        const auto valueOf = [&flag](const WwFlags& flags) -> std::optional<bool> {
            if (flag == QLatin1String("error"))
                return flags.error;
            const QMap<QString, std::optional<bool>> optional{
                {"energySaving", flags.energySaving},
                {"workpiecePresent", flags.workpiecePresent},
                {"moving", flags.moving},
                {"recipeInRun", flags.recipeInRun},
                {"feedRuns", flags.feedRuns},
                {"recipeInSetup", flags.recipeInSetup}};
            const auto found = optional.constFind(flag);
            if (found == optional.constEnd())
                return std::nullopt;
            return *found;
        };
        openGate();
        feed(wrap(stateCode(before)));
        // Checks the flag really is true before the clearing code, or the row would prove nothing.
        QCOMPARE(valueOf(*lastState().machine.flags), std::optional<bool>(true));
        feed(wrap(stateCode(code)));
        QCOMPARE(valueOf(*lastState().machine.flags), std::optional<bool>(false));
    }

    // Flags a code does not name keep their values.
    void stateCodesKeepUnnamedFlags()
    {
        openGate();
        feed(wrap(stateCode(2)));
        // Code 7 sets error but keeps the mode 1 and the workpiecePresent that code 2 left.
        feed(wrap(stateCode(7)));
        QCOMPARE(lastState().machine.currentMode, 1u);
        QVERIFY(lastState().machine.flags->error);
        QCOMPARE(lastState().machine.flags->workpiecePresent, std::optional<bool>(true));
        // Code 6 leaves error set; code 3 clears it but keeps workpiecePresent.
        feed(wrap(stateCode(6)));
        QVERIFY(lastState().machine.flags->error);
        feed(wrap(stateCode(3)));
        QVERIFY(!lastState().machine.flags->error);
        QCOMPARE(lastState().machine.flags->workpiecePresent, std::optional<bool>(true));
    }

    // The time between two codes naming the same timer is added; the first only starts it.
    void durations()
    {
        openGate();
        feed(wrap(stateCode(2)));
        clockMs += 5000;
        feed(wrap(stateCode(2)));
        WwValues values = *lastState().machine.values;
        // Code 2 names both production and working time, so the 5000 ms since the first code 2
        // goes to both.
        QCOMPARE(values.relativeProductionTime, std::optional<quint64>(5000));
        QCOMPARE(values.relativeWorkingTime, std::optional<quint64>(5000));

        clockMs += 3000;
        // Code 5 also names working time, so the 3000 ms since the last code 2 makes 8000, while
        // its own production-without-workpiece timer only starts at 0.
        feed(wrap(stateCode(5)));
        values = *lastState().machine.values;
        QCOMPARE(values.relativeWorkingTime, std::optional<quint64>(8000));
        QCOMPARE(values.relativeProductionWithoutWorkpieceTime, std::optional<quint64>(0));
        clockMs += 2000;
        feed(wrap(stateCode(5)));
        values = *lastState().machine.values;
        QCOMPARE(values.relativeWorkingTime, std::optional<quint64>(10000));
        QCOMPARE(values.relativeProductionWithoutWorkpieceTime, std::optional<quint64>(2000));
        // Production time stays 5000 because no code 2 came after the first code 5.
        QCOMPARE(values.relativeProductionTime, std::optional<quint64>(5000));

        feed(wrap(stateCode(4)));
        clockMs += 700;
        // Standby counts the 700 ms between the two code 4s. The code 7 following at once starts
        // the error timer, and 1200 plus 100 ms make 1300.
        feed(wrap(stateCode(4)));
        feed(wrap(stateCode(7)));
        clockMs += 1200;
        feed(wrap(stateCode(7)));
        clockMs += 100;
        feed(wrap(stateCode(7)));
        values = *lastState().machine.values;
        QCOMPARE(values.relativeStandbyTime, std::optional<quint64>(700));
        QCOMPARE(values.relativeErrorTime, std::optional<quint64>(1300));

        // Code 1 resets the flags only.
        feed(wrap(stateCode(1)));
        QCOMPARE(lastState().machine.values->relativeWorkingTime, std::optional<quint64>(10000));
        QCOMPARE(lastState().machine.flags, std::optional<WwFlags>(freshFlags()));
    }

    // Absolute figures from the operating data, relative ones from the first dataset's baseline.
    // Figures below the baseline, negative or not a number count as 0 instead of wrapping or
    // converting without a defined result.
    void operatingData_data()
    {
        QTest::addColumn<GeneralV1>("first");
        QTest::addColumn<GeneralV1>("second");
        QTest::addColumn<WwValues>("expected");

        // machine-on and power-present figures are set equal, the pair the expected rows always
        // give the same values.
        const auto values = [](quint64 onAbsolute, quint64 onRelative, quint64 piecesAbsolute,
                               quint64 piecesRelative, quint64 lengthAbsolute,
                               quint64 lengthRelative) {
            WwValues result = freshValues();
            result.absoluteMachineOnTime = result.absolutePowerPresentTime = onAbsolute;
            result.relativeMachineOnTime = result.relativePowerPresentTime = onRelative;
            result.absolutePiecesOut = piecesAbsolute;
            result.relativePiecesOut = piecesRelative;
            result.absoluteLength = lengthAbsolute;
            result.relativeLength = lengthRelative;
            return result;
        };
        const quint64 top = std::numeric_limits<quint64>::max();
        const double nan = std::nan("");

        // 2.5 h becomes a 9000000 ms baseline. 3.0 h gives 10800000 absolute and 1800000 relative,
        // and pieces 150 against a baseline of 100 give 50.
        QTest::newRow("counting up")
            << generalData(2.5, 100, 12.3456) << generalData(3.0, 150, 20.0)
            << values(10800000, 1800000, 150, 50, 20000, 7655);
        QTest::newRow("same as first")
            << generalData(2.5, 100, 12.3456) << generalData(2.5, 100, 12.3456)
            << values(9000000, 0, 100, 0, 12345, 0);
        // Absolute figures still follow the second dataset; the relative ones stay at 0 instead of
        // wrapping.
        QTest::newRow("below baseline")
            << generalData(2.5, 100, 12.3456) << generalData(1.0, 40, 1.0)
            << values(3600000, 0, 40, 0, 1000, 0);
        QTest::newRow("negative") << generalData(2.5, 100, 12.3456) << generalData(-4.0, 100, -2.0)
                                  << values(0, 0, 100, 0, 0, 0);
        QTest::newRow("not a number") << generalData(2.5, 100, 12.3456)
                                      << generalData(nan, 100, nan) << values(0, 0, 100, 0, 0, 0);
        // A negative first dataset makes a baseline of 0, so relative figures equal the absolute
        // ones.
        QTest::newRow("negative first") << generalData(-1.0, 0, -1.0) << generalData(1.0, 5, 1.0)
                                        << values(3600000, 3600000, 5, 5, 1000, 1000);
        // Figures beyond the range are clamped at the largest quint64, absolute and relative
        // alike.
        QTest::newRow("beyond range") << generalData(1.0, 0, 1.0) << generalData(1e300, top, 1e300)
                                      << values(top, top, top, top, top, top);
    }

    void operatingData()
    {
        QFETCH(GeneralV1, first);
        QFETCH(GeneralV1, second);
        QFETCH(WwValues, expected);
        openGate();
        feed(wrap(first));
        QCOMPARE(emittedTypes(), (QStringList{"GeneralV1", "WwState"}));
        // The first dataset only sets the baseline, so its relative figures read 0.
        QCOMPARE(lastState().machine.values->relativeMachineOnTime, std::optional<quint64>(0));
        QCOMPARE(lastState().machine.values->relativeLength, std::optional<quint64>(0));
        feed(wrap(second));
        const WwValues values = *lastState().machine.values;
        QCOMPARE(values.absoluteMachineOnTime, expected.absoluteMachineOnTime);
        QCOMPARE(values.relativeMachineOnTime, expected.relativeMachineOnTime);
        QCOMPARE(values.absolutePowerPresentTime, expected.absolutePowerPresentTime);
        QCOMPARE(values.relativePowerPresentTime, expected.relativePowerPresentTime);
        QCOMPARE(values.absolutePiecesOut, expected.absolutePiecesOut);
        QCOMPARE(values.relativePiecesOut, expected.relativePiecesOut);
        QCOMPARE(values.absoluteLength, expected.absoluteLength);
        QCOMPARE(values.relativeLength, expected.relativeLength);
        QVERIFY(values == expected);
        // Operating data leave state and flags alone.
        QCOMPARE(lastState().machine.flags, std::optional<WwFlags>(freshFlags()));
    }

    void eventFromNotification_data()
    {
        QTest::addColumn<qint32>("type");
        QTest::addColumn<quint32>("category");
        QTest::addColumn<QString>("familyPath");
        QTest::addColumn<QStringList>("pathParts");
        // Types 0, 1, 2 and 3 give categories 0, 2, 3 and 5, and an unknown type 9 gives 0.
        QTest::newRow("none") << 0 << 0u << "Saw" << QStringList{"Saw"};
        QTest::newRow("information") << 1 << 2u << "Saw/Motor" << QStringList{"Saw", "Motor"};
        // The family path is split on slashes keeping empty parts, so a leading, doubled or
        // trailing slash yields empty entries and an empty path yields one.
        QTest::newRow("warning") << 2 << 3u << "/Saw//Motor" << QStringList{"", "Saw", "", "Motor"};
        QTest::newRow("error") << 3 << 5u << "" << QStringList{""};
        QTest::newRow("undefined type") << 9 << 0u << "a/" << QStringList{"a", ""};
    }

    void eventFromNotification()
    {
        QFETCH(qint32, type);
        QFETCH(quint32, category);
        QFETCH(QString, familyPath);
        QFETCH(QStringList, pathParts);
        initMapper(
            {{"opcuawwcsidentification", QMap<QString, QVariant>{{"g", identificationGroup()}}}});
        openGate();
        feed(wrap(notification("n7", type, "Blade worn", familyPath)));
        const QList<WwBaseEventType> events = emitted<WwBaseEventType>();
        QCOMPARE(events.size(), 1);
        const WwBaseEventType& event = events.first();
        QCOMPARE(event.message, QStringLiteral("Blade worn"));
        QCOMPARE(event.messageId, QStringLiteral("n7"));
        QCOMPARE(event.category, category);
        // The texts are keyed by the configured locale de.
        QCOMPARE(event.localizedMessages, (QHash<QString, QString>{{"de", "Blade worn"}}));
        QCOMPARE(event.messageCode, QStringLiteral("C-Blade worn"));
        QCOMPARE(event.contextInfo, QVariant(QStringLiteral("context of Blade worn")));
        QCOMPARE(event.pathParts, pathParts);
        QVERIFY(g_warnings.isEmpty());
    }

    // Removal events carry the stored notification, an "{OFF} " text and English as key.
    void removalEvents()
    {
        QMap<QString, QVariant> settings{
            {"opcuaserver", QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "true"}}},
            {"opcuawwcsidentification", QMap<QString, QVariant>{{"g", identificationGroup()}}}};
        initMapper(settings);
        openGate();
        feed(wrap(notification("n1", 2, "Oil low", "/Pump")));
        QCOMPARE(emitted<WwBaseEventType>().first().message, QStringLiteral("{ON }Oil low"));
        spy->clear();
        feed(wrap(removal("n1")));
        QCOMPARE(emittedTypes(),
                 (QStringList{"NotificationsRemoveV1", "WwBaseEventType", "WwState"}));
        const WwBaseEventType event = emitted<WwBaseEventType>().first();
        QCOMPARE(event.message, QStringLiteral("{OFF} Oil low"));
        QCOMPARE(event.messageId, QStringLiteral("n1"));
        // The removal event carries category 3 of the stored type 2 notification, with its message
        // code and path.
        QCOMPARE(event.category, 3u);
        QCOMPARE(event.localizedMessages, (QHash<QString, QString>{{"en", "Oil low"}}));
        QCOMPARE(event.messageCode, QStringLiteral("C-Oil low"));
        QCOMPARE(event.pathParts, (QStringList{"", "Pump"}));

        // Gone now: a second removal gives no event.
        spy->clear();
        // The first removal forgot the notification, so a second one gives no event, though a
        // WwState still follows.
        feed(wrap(removal("n1")));
        QCOMPARE(emittedTypes(), (QStringList{"NotificationsRemoveV1", "WwState"}));
    }

    void clearAll()
    {
        initMapper({{"opcuaserver", QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "ja"}}}});
        openGate();
        g_warnings.clear();
        feed(wrap(notification("a", 2, "first")));
        // A notification without an id is also removed by a clear-all.
        feed(wrap(notification("", 3, "second")));
        feed(wrap(notification("b", 1, "third")));
        QVERIFY(lastState().machine.flags->warning);
        QVERIFY(lastState().machine.flags->alarm);
        spy->clear();
        feed(wrap(NotificationsRemoveAllV1()));
        QCOMPARE(emittedTypes(), (QStringList{"NotificationsRemoveAllV1", "WwBaseEventType",
                                              "WwBaseEventType", "WwBaseEventType", "WwState"}));
        QStringList messages;
        for (const WwBaseEventType& event : emitted<WwBaseEventType>())
            messages.append(event.message);
        // Sorted first: the test does not depend on the order the clear-all emits its events in.
        messages.sort();
        QCOMPARE(messages, (QStringList{"{OFF} first", "{OFF} second", "{OFF} third"}));
        QVERIFY(!lastState().machine.flags->warning);
        QVERIFY(!lastState().machine.flags->alarm);

        spy->clear();
        // With nothing active, a clear-all emits only itself and a WwState.
        feed(wrap(NotificationsRemoveAllV1()));
        QCOMPARE(emittedTypes(), (QStringList{"NotificationsRemoveAllV1", "WwState"}));
    }

    // Warning and alarm follow the active notifications, those without id included.
    void flagsFollowNotifications()
    {
        openGate();
        feed(wrap(notification("w1", 2)));
        QVERIFY(lastState().machine.flags->warning);
        // Two type 2 notifications are active, so removing w1 keeps the warning through the one
        // without an id.
        feed(wrap(notification("", 2)));
        feed(wrap(notification("e1", 3)));
        QVERIFY(lastState().machine.flags->alarm);
        spy->clear();
        feed(wrap(removal("w1")));
        QVERIFY(lastState().machine.flags->warning);
        QVERIFY(lastState().machine.flags->alarm);
        feed(wrap(removal("e1")));
        QVERIFY(!lastState().machine.flags->alarm);
        // Only a clear-all removes a notification without id.
        feed(wrap(removal("")));
        QVERIFY(lastState().machine.flags->warning);
        feed(wrap(NotificationsRemoveAllV1()));
        QVERIFY(!lastState().machine.flags->warning);

        // Types other than warning and error leave the state alone.
        spy->clear();
        feed(wrap(notification("i1", 1)));
        // A type 1 notification gives its event but no WwState.
        QCOMPARE(emittedTypes(), (QStringList{"NotificationsAddV1", "WwBaseEventType"}));
    }

    void errorNotificationInErrorState()
    {
        openGate();
        feed(wrap(stateCode(7)));
        spy->clear();
        feed(wrap(notification("e1", 3)));
        QCOMPARE(emittedTypes(), (QStringList{"NotificationsAddV1", "WwBaseEventType"}));
        // The error notification during code 7 emits no WwState, and a later code 2 leaves alarm
        // false although e1 was never removed.
        feed(wrap(stateCode(2)));
        QVERIFY(!lastState().machine.flags->alarm);
    }

    // Code 1 clears the warning although its notification is active; the next removal
    // recomputes it from what is active.
    void offlineCodeClearsWarningUntilRecomputed()
    {
        openGate();
        feed(wrap(notification("w1", 2)));
        feed(wrap(stateCode(1)));
        QVERIFY(!lastState().machine.flags->warning);
        // Removing an unknown id still recomputes the flags from the active notifications.
        feed(wrap(removal("unknown")));
        QVERIFY(lastState().machine.flags->warning);
    }

    void machineWithOwnStateGetsEventsButNoState()
    {
        openGate(c_machine, WwCapabilities::c_state);
        feed(wrap(notification("w1", 2)));
        feed(wrap(removal("w1")));
        feed(wrap(NotificationsRemoveAllV1()));
        // With the state capability no WwState appears. The removal and clear-all give no event
        // here either, since the prefix setting is left at its default of false.
        QCOMPARE(emittedTypes(),
                 (QStringList{"NotificationsAddV1", "WwBaseEventType", "NotificationsRemoveV1",
                              "NotificationsRemoveAllV1"}));
    }

    // A machine that never clears its notifications cannot make the table grow without end.
    void activeNotificationsAreBounded()
    {
        initMapper(
            {{"opcuaserver", QMap<QString, QVariant>{{"enableWwBaseEventPrefix", "1"}}},
             {"opcuawwcsidentification", QMap<QString, QVariant>{{"g", identificationGroup()}}}});
        openGate();
        const int limit = LwToOpcUaMapper::c_maxActiveNotifications;
        // Odd indexes get their number as id, even ones no id, and every message is its index. Two
        // beyond the limit push out the oldest two, 0 and 1.
        for (int i = 0; i < limit + 2; ++i)
            feed(wrap(notification(i % 2 ? QString::number(i) : QString(), 1, QString::number(i))));
        QCOMPARE(g_warnings, QStringList{QStringLiteral("Machine \"M1\" has more than %1 active "
                                                        "notifications; dropping the oldest")
                                             .arg(limit)});
        g_warnings.clear();
        spy->clear();
        // Notification 1 was dropped, so its removal gives no event while 3's does. That next
        // removal also reports the count of drops.
        feed(wrap(removal("1")));
        QCOMPARE(emitted<WwBaseEventType>().size(), 0);
        feed(wrap(removal("3")));
        QCOMPARE(emitted<WwBaseEventType>().size(), 1);
        QCOMPARE(g_warnings, QStringList{"Machine \"M1\" dropped 2 active notifications for room"});

        spy->clear();
        feed(wrap(NotificationsRemoveAllV1()));
        const QList<WwBaseEventType> events = emitted<WwBaseEventType>();
        // limit were active after the drops, and removing 3 leaves limit - 1, none of them 0 or 1.
        QCOMPARE(events.size(), limit - 1);
        for (const WwBaseEventType& event : events)
            QVERIFY2(event.message != "{OFF} 0" && event.message != "{OFF} 1",
                     qPrintable(event.message));
    }

    // Machine names come from outside; the longest silent machine makes room for a new one.
    void machinesAreBounded()
    {
        const int limit = LwToOpcUaMapper::c_maxMachines;
        for (int i = 0; i < limit; ++i) {
            // Each machine is seen 1 ms after the one before, so machine 0 is the longest silent
            // until it is fed again below.
            feed(wrap(capabilityFlags(0)), QString::number(i));
            ++clockMs;
        }
        feed(wrap(stateCode(2)), "0");
        spy->clear();
        // Feeding 0 again leaves 1 as the longest silent, so the new machine takes its place and
        // the one warning names 1.
        feed(wrap(SwVerV1()), "new");
        QCOMPARE(g_warnings.size(), 1);
        QVERIFY2(g_warnings.first().contains("\"1\""), qPrintable(g_warnings.first()));
        g_warnings.clear();
        // Machine "1" starts over: its datasets are only passed on again.
        feed(wrap(stateCode(2)), "1");
        QCOMPARE(emittedTypes(), (QStringList{"SwVerV1", "StateV1"}));
        feed(wrap(stateCode(2)), "0");
        QCOMPARE(emittedTypes().last(), QStringLiteral("WwState"));
        mapper->markOfflineMachines();
        // Only the first drop warned at once; the offline check reports both.
        QCOMPARE(g_warnings.first(),
                 QStringLiteral("Forgot 2 machines for room since the last offline check"));
    }
};

// Runs the tests under a QCoreApplication, which the mapper's timer needs; no GUI is created.
QTEST_GUILESS_MAIN(TestLwToOpcUaMapper)
#include "tst_lwtoopcuamapper.moc"
