#include "datasets/datasets.h"

#include <QLibrary>
#include <QTest>

#include <cmath>
#include <limits>

class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    // First, so that the separate shared object registers StateV1 before this program does.
    void recordFromAnotherSharedObject();
    void registeredNames_data();
    void registeredNames();
    void registrationIsIdempotent();
    void textDefaults_data();
    void textDefaults();
    void woodworkingDefaults();
    void otherTypeGivesDefault();
    void copiesAreIndependent();
    void optionalMembersKeepPresence();
    void largePieceCountThroughVariant();
    void equality_data();
    void equality();
};

void TestRecords::recordFromAnotherSharedObject()
{
    QLibrary producer(QStringLiteral(RECORDS_PRODUCER));
    QVERIFY2(producer.load(), qPrintable(producer.errorString()));
    using Make = QVariant* (*)(int);
    using Holds = bool (*)(const QVariant*, int);
    const auto make = reinterpret_cast<Make>(producer.resolve("makeStateRecord"));
    const auto holds = reinterpret_cast<Holds>(producer.resolve("holdsState"));
    QVERIFY(make && holds);

    const std::unique_ptr<QVariant> made(make(4));
    QCOMPARE(made->typeName(), "StateV1");
    QCOMPARE(made->userType(), qMetaTypeId<StateV1>());
    QCOMPARE(made->value<StateV1>().state, 4);

    // And the other way round: a record made here is recognised over there.
    StateV1 local;
    local.state = 6;
    const QVariant here = QVariant::fromValue(local);
    QVERIFY(holds(&here, 6));
}

void TestRecords::registeredNames_data()
{
    QTest::addColumn<QVariant>("record");

    QTest::newRow("StateV1") << QVariant::fromValue(StateV1());
    QTest::newRow("GeneralV1") << QVariant::fromValue(GeneralV1());
    QTest::newRow("SwVerV1") << QVariant::fromValue(SwVerV1());
    QTest::newRow("OrderV1") << QVariant::fromValue(OrderV1());
    QTest::newRow("NotificationsAddV1") << QVariant::fromValue(NotificationsAddV1());
    QTest::newRow("NotificationsRemoveV1") << QVariant::fromValue(NotificationsRemoveV1());
    QTest::newRow("NotificationsRemoveAllV1") << QVariant::fromValue(NotificationsRemoveAllV1());
    QTest::newRow("MaintenanceDefinitionV1") << QVariant::fromValue(MaintenanceDefinitionV1());
    QTest::newRow("MaintenanceDefinitionsV1") << QVariant::fromValue(MaintenanceDefinitionsV1());
    QTest::newRow("MaintenanceDataV1") << QVariant::fromValue(MaintenanceDataV1());
    QTest::newRow("MaintenanceDatasV1") << QVariant::fromValue(MaintenanceDatasV1());
    QTest::newRow("ConditionDefinitionV2") << QVariant::fromValue(ConditionDefinitionV2());
    QTest::newRow("ConditionDefinitionsV2") << QVariant::fromValue(ConditionDefinitionsV2());
    QTest::newRow("ConditionDataV2") << QVariant::fromValue(ConditionDataV2());
    QTest::newRow("ConditionDatasV2") << QVariant::fromValue(ConditionDatasV2());
    QTest::newRow("ConditionGroupDefinitionsV1")
        << QVariant::fromValue(ConditionGroupDefinitionsV1());
    QTest::newRow("SensorDefinitionsV1") << QVariant::fromValue(SensorDefinitionsV1());
    QTest::newRow("SensorDataV1") << QVariant::fromValue(SensorDataV1());
    QTest::newRow("NotificationList") << QVariant::fromValue(NotificationList());
    QTest::newRow("MaintenanceDefinitionList") << QVariant::fromValue(MaintenanceDefinitionList());
    QTest::newRow("ConditionDefinitionList") << QVariant::fromValue(ConditionDefinitionList());
    QTest::newRow("WwIdentification") << QVariant::fromValue(WwIdentification());
    QTest::newRow("WwState") << QVariant::fromValue(WwState());
    QTest::newRow("WwCapabilities") << QVariant::fromValue(WwCapabilities());
    QTest::newRow("WwManufacturerSpecific") << QVariant::fromValue(WwManufacturerSpecific());
    QTest::newRow("WwBaseEventType") << QVariant::fromValue(WwBaseEventType());
}

void TestRecords::registeredNames()
{
    QFETCH(QVariant, record);
    const QByteArray name = QTest::currentDataTag();

    registerDatasetTypes();
    QCOMPARE(QByteArray(record.typeName()), name);
    QCOMPARE(QMetaType::type(name), record.userType());
    // A receiver builds its own copy from the name alone.
    const QVariant rebuilt(QMetaType::type(name), nullptr);
    QVERIFY(rebuilt.isValid());
    QVERIFY(datasetsEqual(rebuilt, record));
}

void TestRecords::registrationIsIdempotent()
{
    registerDatasetTypes();
    const int before = QMetaType::type("ConditionDatasV2");
    registerDatasetTypes();
    QCOMPARE(QMetaType::type("ConditionDatasV2"), before);
    QCOMPARE(qMetaTypeId<ConditionDatasV2>(), before);
    // Only lists travel; the group element and the woodworking parts are not registered.
    QCOMPARE(QMetaType::type("ConditionGroupDefinitionV1"), int(QMetaType::UnknownType));
    QCOMPARE(QMetaType::type("WwBaseState"), int(QMetaType::UnknownType));
}

void TestRecords::textDefaults_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("null");

    const OrderV1 order;
    QTest::newRow("OrderV1::user") << order.user << false;
    QTest::newRow("OrderV1::identification") << order.identification << true;
    QTest::newRow("OrderV1::machineName") << order.machineName << true;

    const MaintenanceDefinitionV1 maintenance;
    QTest::newRow("MaintenanceDefinitionV1::id") << maintenance.id << true;
    QTest::newRow("MaintenanceDefinitionV1::name") << maintenance.name << true;
    QTest::newRow("MaintenanceDefinitionV1::unit") << maintenance.unit << true;
    QTest::newRow("MaintenanceDefinitionV1::unitCode") << maintenance.unitCode << false;
    QTest::newRow("MaintenanceDefinitionV1::unitDisplay") << maintenance.unitDisplay << false;
    QTest::newRow("MaintenanceDefinitionV1::code") << maintenance.code << false;
    QTest::newRow("MaintenanceDefinitionV1::affectedMachineParts")
        << maintenance.affectedMachineParts << false;
    QTest::newRow("MaintenanceDefinitionV1::instructions") << maintenance.instructions << false;
    QTest::newRow("MaintenanceDefinitionV1::operatingMaterials")
        << maintenance.operatingMaterials << false;
    QTest::newRow("MaintenanceDefinitionV1::comment") << maintenance.comment << false;
    QTest::newRow("MaintenanceDefinitionV1::msgCodeWarning") << maintenance.msgCodeWarning << false;
    QTest::newRow("MaintenanceDefinitionV1::msgCodeCritical")
        << maintenance.msgCodeCritical << false;

    const ConditionDefinitionV2 condition;
    QTest::newRow("ConditionDefinitionV2::id") << condition.id << true;
    QTest::newRow("ConditionDefinitionV2::groupId") << condition.groupId << false;
    QTest::newRow("ConditionDefinitionV2::name") << condition.name << true;
    QTest::newRow("ConditionDefinitionV2::description") << condition.description << true;
    QTest::newRow("ConditionDefinitionV2::unitString") << condition.unitString << false;
    QTest::newRow("ConditionDefinitionV2::warning") << condition.warning << false;
    QTest::newRow("ConditionDefinitionV2::criticalMsgId") << condition.criticalMsgId << false;

    QTest::newRow("ConditionGroupDefinitionV1::name") << ConditionGroupDefinitionV1().name << true;
    QTest::newRow("ConditionGroupDefinitionV1::parent")
        << ConditionGroupDefinitionV1().parent << false;
    QTest::newRow("SwVerV1::version") << SwVerV1().version << true;
    QTest::newRow("NotificationsAddV1::messageCode") << NotificationsAddV1().messageCode << true;

    const SensorDefinitionsV1 definitions;
    QTest::newRow("SensorDefinitionsV1::component1Id") << definitions.component1Id << true;
    QTest::newRow("SensorDefinitionsV1::component2Id") << definitions.component2Id << false;
    QTest::newRow("SensorDefinitionsV1::component16Id") << definitions.component16Id << false;
    const SensorDataV1 sensorData;
    QTest::newRow("SensorDataV1::profileName") << sensorData.profileName << false;
    QTest::newRow("SensorDataV1::component1Configuration")
        << sensorData.component1Configuration << true;
    QTest::newRow("SensorDataV1::component16Configuration")
        << sensorData.component16Configuration << false;
}

void TestRecords::textDefaults()
{
    QFETCH(QString, text);
    QFETCH(bool, null);

    QVERIFY(text.isEmpty());
    QCOMPARE(text.isNull(), null);
}

void TestRecords::woodworkingDefaults()
{
    const WwState state;
    QCOMPARE(state.machine.currentState, 0u);
    QCOMPARE(state.machine.currentMode, 0u);
    QVERIFY(!state.machine.flags);
    QVERIFY(!state.machine.values);
    QVERIFY(!state.machine.manufacturerSpecific);
    QVERIFY(state.subStates.isEmpty());

    WwFlags flags;
    flags.machineOn = flags.machineInitialized = flags.powerPresent = flags.emergency = true;
    flags.calibrated = flags.alarm = flags.warning = flags.error = true;
    WwFlags allPlainSet;
    allPlainSet = flags;
    QVERIFY(allPlainSet.error && allPlainSet.machineOn && allPlainSet.calibrated);
    QVERIFY(!allPlainSet.airPresent && !allPlainSet.feedRuns);

    const SensorDataV1 sensors;
    for (const double figure : sensors.values)
        QCOMPARE(figure, 0.0);
    for (const qint64 count : sensors.integerValues)
        QCOMPARE(count, qint64(0));
    QCOMPARE(ConditionDefinitionV2().datatype, STRING);
}

void TestRecords::otherTypeGivesDefault()
{
    StateV1 state;
    state.state = 5;
    const GeneralV1 general = QVariant::fromValue(state).value<GeneralV1>();
    QCOMPARE(general, GeneralV1());
    QCOMPARE(general.opPerfQ, quint64(0));
    QCOMPARE(general.opHours, 0.0);
}

void TestRecords::copiesAreIndependent()
{
    OrderV1 original;
    original.orderNumber = QStringLiteral("A-17");
    OrderV1 copy = original;
    copy.orderNumber[0] = QLatin1Char('B');
    QCOMPARE(original.orderNumber, QStringLiteral("A-17"));
    QCOMPARE(copy.orderNumber, QStringLiteral("B-17"));

    ConditionDefinitionsV2 list;
    list.definitions.append(ConditionDefinitionV2());
    list.definitions[0].name = QStringLiteral("Spindle");
    const QVariant wrapped = QVariant::fromValue(list);
    ConditionDefinitionsV2 taken = wrapped.value<ConditionDefinitionsV2>();
    taken.definitions[0].name = QStringLiteral("Feed");
    QCOMPARE(list.definitions.at(0).name, QStringLiteral("Spindle"));
    QCOMPARE(wrapped.value<ConditionDefinitionsV2>().definitions.at(0).name,
             QStringLiteral("Spindle"));
}

void TestRecords::optionalMembersKeepPresence()
{
    WwIdentification identification;
    identification.monthOfConstruction = 7;
    identification.assetId = QStringLiteral("");
    const WwIdentification copy = QVariant::fromValue(identification).value<WwIdentification>();
    QVERIFY(!copy.initialOperationDate);
    QCOMPARE(copy.monthOfConstruction, std::optional<quint8>(7));
    QVERIFY(copy.assetId.has_value());
    QVERIFY(copy.assetId->isEmpty());
    QVERIFY(!copy.location);

    // Present but empty is not the same as absent.
    WwIdentification absent = identification;
    absent.assetId.reset();
    QVERIFY(absent != identification);
}

void TestRecords::largePieceCountThroughVariant()
{
    GeneralV1 general;
    general.opPerfQ = Q_UINT64_C(5000000000);
    const QVariant wrapped = QVariant::fromValue(general);
    QCOMPARE(wrapped.value<GeneralV1>().opPerfQ, Q_UINT64_C(5000000000));
}

namespace {

QDateTime someTime()
{
    return QDateTime(QDate(2024, 3, 1), QTime(8, 30, 0, 250), Qt::UTC);
}

OrderV1 order(const QString& number)
{
    OrderV1 o;
    o.machineName = QStringLiteral("Planer 4");
    o.orderNumber = number;
    o.startTime = someTime();
    o.user = QStringLiteral("Anna");
    o.totalUnits = 12;
    return o;
}

ConditionDatasV2 conditionValues(const QVariant& first, const QVariant& second)
{
    ConditionDatasV2 list;
    list.timestamp = someTime();
    list.values.append({QStringLiteral("temp"), first});
    list.values.append({QStringLiteral("speed"), second});
    return list;
}

MaintenanceDefinitionsV1 maintenanceDefinitions(quint8 pictogram)
{
    MaintenanceDefinitionV1 definition;
    definition.id = QStringLiteral("m1");
    definition.time = someTime();
    definition.comment = QStringLiteral("grease the chain");
    definition.pictogram = pictogram;
    MaintenanceDefinitionsV1 list;
    list.timestamp = someTime();
    list.definitions.append(definition);
    return list;
}

WwState woodworkingState(std::optional<bool> feedRuns)
{
    WwState state;
    state.machine.currentState = 2;
    WwFlags flags;
    flags.feedRuns = feedRuns;
    state.machine.flags = flags;
    WwValues values;
    values.absoluteRunsGood = Q_UINT64_C(1) << 40;
    state.machine.values = values;
    state.subStates.insert(QStringLiteral("unit 1"), state.machine);
    return state;
}

template <typename T> QVariant wrap(const T& record)
{
    return QVariant::fromValue(record);
}

} // namespace

void TestRecords::equality_data()
{
    QTest::addColumn<QVariant>("a");
    QTest::addColumn<QVariant>("b");
    QTest::addColumn<bool>("equal");

    QTest::newRow("order built apart") << wrap(order("A1")) << wrap(order("A1")) << true;
    OrderV1 otherZone = order("A1");
    otherZone.startTime = otherZone.startTime.toOffsetFromUtc(3600);
    QTest::newRow("order, same instant in another zone")
        << wrap(order("A1")) << wrap(otherZone) << true;
    OrderV1 nullUser = order("A1");
    nullUser.user = QString();
    OrderV1 emptyUser = order("A1");
    emptyUser.user = QStringLiteral("");
    QTest::newRow("order, null and empty text") << wrap(nullUser) << wrap(emptyUser) << true;
    QTest::newRow("order number differs in case")
        << wrap(order("a1")) << wrap(order("A1")) << false;
    OrderV1 noEnd = order("A1");
    OrderV1 withEnd = order("A1");
    withEnd.endTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    QTest::newRow("null end time against the epoch") << wrap(noEnd) << wrap(withEnd) << false;

    GeneralV1 nan;
    nan.opHours = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("NaN equals nothing") << wrap(nan) << wrap(nan) << false;
    QTest::newRow("defaults") << wrap(GeneralV1()) << wrap(GeneralV1()) << true;

    QTest::newRow("condition values built apart")
        << wrap(conditionValues(QStringLiteral("21.5"), 1200))
        << wrap(conditionValues(QStringLiteral("21.5"), 1200)) << true;
    QTest::newRow("condition value changed")
        << wrap(conditionValues(QStringLiteral("21.5"), 1200))
        << wrap(conditionValues(QStringLiteral("21.5"), 1201)) << false;
    ConditionDatasV2 later = conditionValues(QStringLiteral("21.5"), 1200);
    later.timestamp = later.timestamp.addMSecs(1);
    QTest::newRow("condition list time differs")
        << wrap(conditionValues(QStringLiteral("21.5"), 1200)) << wrap(later) << false;
    ConditionDatasV2 swapped = conditionValues(QStringLiteral("21.5"), 1200);
    swapped.values.swapItemsAt(0, 1);
    QTest::newRow("condition list order differs")
        << wrap(conditionValues(QStringLiteral("21.5"), 1200)) << wrap(swapped) << false;

    QTest::newRow("maintenance definitions built apart")
        << wrap(maintenanceDefinitions(3)) << wrap(maintenanceDefinitions(3)) << true;
    QTest::newRow("maintenance pictogram differs")
        << wrap(maintenanceDefinitions(3)) << wrap(maintenanceDefinitions(4)) << false;
    QTest::newRow("maintenance definition defaults")
        << wrap(MaintenanceDefinitionV1()) << wrap(MaintenanceDefinitionV1()) << true;

    ConditionDefinitionV2 percent;
    percent.referencePercentage = true;
    QTest::newRow("condition definition flag differs")
        << wrap(ConditionDefinitionV2()) << wrap(percent) << false;

    SensorDataV1 lastComponent;
    lastComponent.component16Configuration = QStringLiteral("x");
    QTest::newRow("sensor data last component differs")
        << wrap(SensorDataV1()) << wrap(lastComponent) << false;
    SensorDefinitionsV1 figure;
    figure.values[63] = 1;
    QTest::newRow("sensor definitions last figure differs")
        << wrap(SensorDefinitionsV1()) << wrap(figure) << false;

    QTest::newRow("woodworking state built apart")
        << wrap(woodworkingState(true)) << wrap(woodworkingState(true)) << true;
    QTest::newRow("woodworking flag absent against false")
        << wrap(woodworkingState(std::nullopt)) << wrap(woodworkingState(false)) << false;

    WwBaseEventType event;
    event.messageId = QStringLiteral("17");
    event.localizedMessages.insert(QStringLiteral("en"), QStringLiteral("Door open"));
    event.pathParts = QStringList{QStringLiteral("Machine"), QStringLiteral("Door")};
    event.contextInfo = QStringLiteral("left");
    QTest::newRow("base event built apart") << wrap(event) << wrap(WwBaseEventType(event)) << true;

    QTest::newRow("markers") << wrap(NotificationList()) << wrap(NotificationList()) << true;
    QTest::newRow("different records") << wrap(StateV1()) << wrap(SwVerV1()) << false;
    QTest::newRow("record against plain value") << wrap(StateV1()) << QVariant(0) << false;
    QTest::newRow("plain values") << QVariant(5) << QVariant(5) << true;
}

void TestRecords::equality()
{
    QFETCH(QVariant, a);
    QFETCH(QVariant, b);
    QFETCH(bool, equal);

    QVERIFY2(datasetsEqual(a, b) == equal,
             qPrintable(QStringLiteral("%1 against %2: expected %3")
                            .arg(QLatin1String(a.typeName()), QLatin1String(b.typeName()),
                                 equal ? QStringLiteral("equal") : QStringLiteral("unequal"))));
    QCOMPARE(datasetsEqual(b, a), equal);
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
