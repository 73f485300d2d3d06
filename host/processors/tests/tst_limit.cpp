/*
 * Drives a Limit through a harness whose clock moves only when a test advances it, and whose
 * expire() runs the five release slots in timer order, recording every emission. Fed datasets
 * carry a fixed received time and source "src", so records passed straight through can be told
 * from lists and operating data the processor builds itself, which carry the harness clock and
 * "Limiter". Further tests cover configuration parsing, re-entry from inside an emission, the real
 * timer, the machine bound, and the warnings written at destruction.
 */
#include "datasets/datasets.h"
#include "host/processors/limit.h"
#include "host/processors/tests/records.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QtTest>

namespace {

// One dataProcessed call, copied so all four arguments can be compared after the fact.
struct Emission
{
    QDateTime timestamp;
    QString machine;
    QString source;
    QVariant data;
};

// A Limit on a clock that only moves when the test says so, with everything it emits recorded.
class Harness
{
public:
    explicit Harness(const QVariantMap& section = QVariantMap())
    {
        // The lambda reads `now` at each call, so advance() changes the very next decision Limit
        // makes.
        limit.setClock([this]() { return now; });
        // Connected without a context object, the lambda runs synchronously inside the emit; this
        // is what lets onEmission re-enter Limit while it is still emitting.
        QObject::connect(&limit, &Limit::dataProcessed,
                         [this](const QDateTime& timestamp, const QString& machine,
                                const QString& source, const QVariant& data) {
                             // Appended before the handler runs, so an outer emission is recorded
                             // ahead of any it triggers.
                             out.append({timestamp, machine, source, data});
                             if (onEmission) {
                                 onEmission(out.last());
                             }
                         });
        // Limit reads its settings from the "limit" section; values are given as text, as a
        // configuration file would give them.
        QVariantMap configuration{{QStringLiteral("limit"), section}};
        QVariantMap shared;
        limit.init(&configuration, &shared);
    }

    void feed(const QString& machine, const QVariant& data)
    {
        // Every fed dataset has the same received time and source, so a pass-through emission must
        // show exactly these.
        limit.processData(c_received, machine, QStringLiteral("src"), data);
    }
    // Negative milliseconds set the clock back, as clockSetBack does.
    void advance(qint64 milliseconds) { now = now.addMSecs(milliseconds); }
    // What one timer expiry runs, in its order.
    void expire()
    {
        // The order matters: expiryOrderAndOtherMachines expects definitions, then values, then
        // operating data.
        limit.doConditionDefinitions();
        limit.doConditionValues();
        limit.doMaintenanceDefinitions();
        limit.doMaintenanceValues();
        limit.doOperatingData();
    }
    // Empties the record, so each check sees only what was emitted since the previous take().
    QVector<Emission> take() { return std::exchange(out, {}); }

    // 200,000,000,000 ms before the harness start time, so a received timestamp can never be
    // mistaken for the clock.
    static inline const QDateTime c_received = QDateTime::fromMSecsSinceEpoch(1500000000000);
    Limit limit;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000000);
    QVector<Emission> out;
    std::function<void(const Emission&)> onEmission;
};

StateV1 state(int code)
{
    StateV1 record;
    record.state = code;
    return record;
}

SwVerV1 version(const QString& text)
{
    SwVerV1 record;
    record.version = text;
    return record;
}

GeneralV1 general(double hours)
{
    GeneralV1 record;
    record.opHours = hours;
    return record;
}

template <typename T> QVariant v(const T& record)
{
    return QVariant::fromValue(record);
}

// "id=value" of each element of an emitted ConditionDatasV2.
QStringList valuesOf(const Emission& emission)
{
    QStringList result;
    // QVariant::value of another type yields a default list, so a non-condition emission gives an
    // empty result.
    for (const ConditionDataV2& element : emission.data.value<ConditionDatasV2>().values) {
        result << element.id + QLatin1Char('=') + element.value.toString();
    }
    return result;
}

} // namespace

class TestLimit : public QObject
{
    Q_OBJECT

private slots:
    void names();
    void stateKeepAlive_data();
    void stateKeepAlive();
    void repeatsOfOtherRecords();
    void definitionsGatheredPerMachine();
    void heldBackTexts_data();
    void heldBackTexts();
    void onlyChangedElementsLeave();
    void listSortedByIdWithLatestContent();
    void maintenanceValues();
    void operatingDataAtExpiry();
    void expiryOrderAndOtherMachines();
    void waitTimeZero_data();
    void waitTimeZero();
    void clockSetBack();
    void nestedDatasetDuringEmission();
    void nestedExpiryDuringEmission();
    void timerReleasesOperatingData();
    void machinesSeenLeastRecentlyAreForgotten();
    void heldDatasetsCountedAtTheStop();
};

void TestLimit::names()
{
    Limit limit;
    QCOMPARE(limit.getPluginName(), QStringLiteral("Limit"));
    QCOMPARE(limit.getPriority(), 1000u);
}

void TestLimit::stateKeepAlive_data()
{
    QTest::addColumn<QString>("keepAliveTime");
    // Each step: milliseconds since the start, state code, whether it passes.
    QTest::addColumn<QStringList>("steps");

    // Trace: 0 passes; 5000 is only 5000 ms after that send, dropped; 11000 is 11000 ms after,
    // passes; 15000 is 4000 ms after, dropped; 16000 changes the code, passes at once; 16001
    // changes back, passes.
    QTest::newRow("keep-alive after 10 s")
        << "10000" << QStringList{"0 3 pass",     "5000 3 drop",  "11000 3 pass",
                                  "15000 3 drop", "16000 4 pass", "16001 3 pass"};
    // With keep-alive 0, even a repeat in the same millisecond passes.
    QTest::newRow("keep-alive 0") << "0" << QStringList{"0 3 pass", "0 3 pass", "1 3 pass"};
    // A send at 0 followed by a clock at -60000 passes because time went back; -55000 is then only
    // 5000 ms after that send and is dropped.
    QTest::newRow("clock set back")
        << "10000" << QStringList{"0 3 pass", "-60000 3 pass", "-55000 3 drop"};
}

void TestLimit::stateKeepAlive()
{
    QFETCH(QString, keepAliveTime);
    QFETCH(QStringList, steps);

    Harness harness({{QStringLiteral("keepAliveTime"), keepAliveTime}});
    const QDateTime start = harness.now;
    for (const QString& step : steps) {
        const QStringList parts = step.split(QLatin1Char(' '));
        harness.now = start.addMSecs(parts.at(0).toLongLong());
        harness.feed(QStringLiteral("M1"), v(state(parts.at(1).toInt())));
        const QVector<Emission> out = harness.take();
        // The step text names the failing step in the message.
        QVERIFY2(out.size() == (parts.at(2) == QLatin1String("pass") ? 1 : 0), qPrintable(step));
        if (!out.isEmpty()) {
            QCOMPARE(out.first().timestamp, Harness::c_received);
            QCOMPARE(out.first().source, QStringLiteral("src"));
        }
    }
}

void TestLimit::repeatsOfOtherRecords()
{
    Harness harness;
    harness.feed(QStringLiteral("M1"), v(version(QStringLiteral("1.0"))));
    harness.feed(QStringLiteral("M1"), v(version(QStringLiteral("1.0"))));
    harness.feed(QStringLiteral("M2"), v(version(QStringLiteral("1.0"))));
    harness.feed(QStringLiteral("M1"), v(version(QStringLiteral("2.0"))));
    harness.feed(QStringLiteral("M1"), v(version(QStringLiteral("1.0"))));
    QStringList passed;
    for (const Emission& emission : harness.take()) {
        passed << emission.machine + QLatin1Char(' ') + emission.data.value<SwVerV1>().version;
        QCOMPARE(emission.timestamp, Harness::c_received);
        QCOMPARE(emission.source, QStringLiteral("src"));
    }
    QCOMPARE(passed, (QStringList{"M1 1.0", "M2 1.0", "M1 2.0", "M1 1.0"}));
}

void TestLimit::definitionsGatheredPerMachine()
{
    Harness harness;
    // A machine's first definition goes at once as a built list stamped with the clock, not with
    // the received time.
    harness.feed(QStringLiteral("M1"), v(conditionDefinition("c1", STRING, "first")));
    QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().timestamp, harness.now);
    QCOMPARE(out.first().machine, QStringLiteral("M1"));
    QCOMPARE(out.first().source, QStringLiteral("Limiter"));
    ConditionDefinitionsV2 expected;
    expected.timestamp = harness.now;
    expected.definitions << conditionDefinition("c1", STRING, "first");
    QVERIFY(datasetsEqual(out.first().data, v(expected)));

    const QDateTime sent = harness.now;
    harness.advance(1000);
    // Opened after the first send so it holds only the drop line.
    LogCapture log("limit");
    harness.feed(QStringLiteral("M1"), v(conditionDefinition("c1", STRING, "second")));
    QVERIFY(harness.take().isEmpty());
    // The line was streamed as one QString, so the debug stream quoted and escaped it.
    QCOMPARE(log.lines(QtDebugMsg),
             QStringList{LogCapture::quoted(
                 QStringLiteral("Dropping Condition Definitions since last send was at %1, our "
                                "current time is %2 and we should wait 30000ms.")
                     .arg(sent.toString(), harness.now.toString()))});

    // 29999 ms after the send the wait has not run out; one more millisecond makes 30000 and the
    // held definition leaves: elapsed time equal to waitTime releases.
    harness.advance(28999);
    harness.expire();
    QVERIFY(harness.take().isEmpty());
    harness.advance(1);
    harness.expire();
    out = harness.take();
    QCOMPARE(out.size(), 1);
    expected.timestamp = harness.now;
    expected.definitions = {conditionDefinition("c1", STRING, "second")};
    QVERIFY(datasetsEqual(out.first().data, v(expected)));
    QCOMPARE(out.first().source, QStringLiteral("Limiter"));
}

void TestLimit::heldBackTexts_data()
{
    QTest::addColumn<QVariant>("first");
    QTest::addColumn<QVariant>("changed");
    QTest::addColumn<QString>("text");

    MaintenanceDefinitionV1 maintenance;
    maintenance.id = QStringLiteral("m");
    MaintenanceDefinitionV1 maintenanceChanged = maintenance;
    maintenanceChanged.comment = QStringLiteral("changed");

    // Each kind has its own wording, compared character for character.
    QTest::newRow("condition definitions")
        << v(conditionDefinition("c", STRING, "a")) << v(conditionDefinition("c", STRING, "b"))
        << "Dropping Condition Definitions since last send was at %1, our current time is %2 "
           "and we should wait %3ms.";
    QTest::newRow("condition values")
        << v(conditionData("c", 1)) << v(conditionData("c", 2))
        << "Dropping Condition Values since last send was at %1 our current time is %2 and we "
           "should wait %3ms.";
    QTest::newRow("maintenance definitions")
        << v(maintenance) << v(maintenanceChanged)
        << "Dropping Maintenace Definitions since last send was at %1, our current time is %2 "
           "and we should wait %3ms.";
    QTest::newRow("maintenance values")
        << v(maintenanceData("m", 1, 2)) << v(maintenanceData("m", 1, 3))
        << "Dropping Maintenace Values since last send was at %1, our current time is %2 and "
           "we should wait %3ms.";
}

void TestLimit::heldBackTexts()
{
    QFETCH(QVariant, first);
    QFETCH(QVariant, changed);
    QFETCH(QString, text);

    // With waitTime 20000, the third argument of each text must read 20000.
    Harness harness({{QStringLiteral("waitTime"), QStringLiteral("20000")}});
    harness.feed(QStringLiteral("M1"), first);
    QCOMPARE(harness.take().size(), 1);
    const QDateTime sent = harness.now;
    harness.advance(1500);
    LogCapture log("limit");
    harness.feed(QStringLiteral("M1"), changed);
    QVERIFY(harness.take().isEmpty());
    QCOMPARE(log.lines(QtDebugMsg),
             QStringList{LogCapture::quoted(
                 text.arg(sent.toString(), harness.now.toString(), QStringLiteral("20000")))});
}

void TestLimit::onlyChangedElementsLeave()
{
    Harness harness;
    ConditionDatasV2 values;
    for (int i = 0; i < 50; ++i) {
        values.values << conditionData(QString::number(i), i);
    }
    values.timestamp = harness.now;
    harness.feed(QStringLiteral("M1"), v(values));
    // The first list for a machine leaves whole, all 50 elements in one emission.
    QCOMPARE(harness.take().first().data.value<ConditionDatasV2>().values.size(), 50);

    // Equal elements under a new list time: nothing has changed.
    values.timestamp = values.timestamp.addSecs(1);
    harness.feed(QStringLiteral("M1"), v(values));
    harness.advance(30000);
    harness.expire();
    QVERIFY(harness.take().isEmpty());

    values.timestamp = values.timestamp.addSecs(1);
    values.values[17].value = QStringLiteral("changed");
    harness.feed(QStringLiteral("M1"), v(values));
    // The changed element is held until a later expiry, and then only element 17 leaves, not the
    // other 49.
    QVERIFY(harness.take().isEmpty());
    harness.advance(30000);
    harness.expire();
    const QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(valuesOf(out.first()), QStringList{"17=changed"});
}

void TestLimit::listSortedByIdWithLatestContent()
{
    Harness harness;
    harness.feed(QStringLiteral("M1"), v(conditionData("x", 1)));
    QCOMPARE(harness.take().size(), 1);

    // Expected order "10", "9", "x" shows ids sorted as text, not as numbers; "9" carries its
    // latest value 2.
    harness.feed(QStringLiteral("M1"), v(conditionData("9", 1)));
    harness.feed(QStringLiteral("M1"), v(conditionData("10", 1)));
    harness.feed(QStringLiteral("M1"), v(conditionData("9", 2)));
    // Changes and changes back before it leaves: still sent, with its latest content.
    harness.feed(QStringLiteral("M1"), v(conditionData("x", 2)));
    harness.feed(QStringLiteral("M1"), v(conditionData("x", 1)));
    QVERIFY(harness.take().isEmpty());

    harness.advance(30000);
    harness.expire();
    const QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(valuesOf(out.first()), (QStringList{"10=1", "9=2", "x=1"}));
}

// An element equal to what was last stored for its id is not pending, even when the repeat check
// lets it in.
void TestLimit::maintenanceValues()
{
    Harness harness;
    harness.feed(QStringLiteral("M1"), v(maintenanceData("a", 720, 900)));
    QCOMPARE(harness.take().size(), 1);
    harness.feed(QStringLiteral("M1"), v(maintenanceData("b", 1, 2)));
    // Equal to what was stored for "a", and past the repeat test because "b" came between.
    harness.feed(QStringLiteral("M1"), v(maintenanceData("a", 720, 900)));
    harness.advance(30000);
    harness.expire();
    QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().data.value<MaintenanceDatasV1>().values.size(), 1);
    QCOMPARE(out.first().data.value<MaintenanceDatasV1>().values.first().id, QStringLiteral("b"));

    // A change of total alone makes "a" pending again.
    harness.feed(QStringLiteral("M1"), v(maintenanceData("a", 720, 901)));
    harness.advance(30000);
    harness.expire();
    out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().data.value<MaintenanceDatasV1>().values.first().total, 901.0);
}

// Three operating records under one wait: only the latest, 3 hours, leaves, stamped with the
// clock; a second expiry finds nothing held.
void TestLimit::operatingDataAtExpiry()
{
    Harness harness;
    harness.feed(QStringLiteral("M1"), v(general(1)));
    harness.feed(QStringLiteral("M1"), v(general(2)));
    harness.feed(QStringLiteral("M1"), v(general(3)));
    QVERIFY(harness.take().isEmpty());
    harness.advance(30000);
    harness.expire();
    QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().data.value<GeneralV1>().opHours, 3.0);
    QCOMPARE(out.first().timestamp, harness.now);
    QCOMPARE(out.first().source, QStringLiteral("Limiter"));
    harness.expire();
    QVERIFY(harness.take().isEmpty());
}

void TestLimit::expiryOrderAndOtherMachines()
{
    Harness harness;
    // M2 is fed before M1 so the expected output can show machine order by name, not by arrival.
    for (const QString& machine : {QStringLiteral("M2"), QStringLiteral("M1")}) {
        harness.feed(machine, v(conditionDefinition("c", STRING, "a")));
        harness.feed(machine, v(conditionData("c", 1)));
    }
    harness.take();
    harness.advance(10000);
    // At 10000 ms after the first sends, every changed record is held.
    for (const QString& machine : {QStringLiteral("M2"), QStringLiteral("M1")}) {
        harness.feed(machine, v(general(1)));
        harness.feed(machine, v(conditionData("c", 2)));
        harness.feed(machine, v(conditionDefinition("c", STRING, "b")));
    }
    QVERIFY(harness.take().isEmpty());
    harness.advance(20000);
    harness.expire();
    QStringList order;
    for (const Emission& emission : harness.take()) {
        order << emission.machine + QLatin1Char(' ') +
                     QString::fromLatin1(emission.data.typeName());
    }
    // Within each kind, M1 comes before M2 although M2 was fed first.
    QCOMPARE(order, (QStringList{"M1 ConditionDefinitionsV2", "M2 ConditionDefinitionsV2",
                                 "M1 ConditionDatasV2", "M2 ConditionDatasV2", "M1 GeneralV1",
                                 "M2 GeneralV1"}));

    // A value of one machine releases what another machine holds once its wait has passed.
    harness.feed(QStringLiteral("M1"), v(conditionData("c", 3)));
    harness.advance(30000);
    // M1's held value, due 30000 ms after the expiry, leaves together with M3's first value when
    // M3's dataset arrives.
    harness.feed(QStringLiteral("M3"), v(conditionData("c", 1)));
    QStringList machines;
    for (const Emission& emission : harness.take()) {
        machines << emission.machine;
    }
    QCOMPARE(machines, (QStringList{"M1", "M3"}));
}

void TestLimit::waitTimeZero_data()
{
    QTest::addColumn<QString>("waitTime");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("0") << "0" << QStringList();
    // Unparseable text warns; the row expects the same passing behaviour as 0.
    QTest::newRow("not a number") << "soon"
                                  << QStringList{LogCapture::quoted("Couldn't parse waitTime")};
    // One more than 32 bits hold: a narrow read would take it as 0 without a word.
    QTest::newRow("beyond 32 bits")
        << "4294967296" << QStringList{LogCapture::quoted("Couldn't parse waitTime")};
}

void TestLimit::waitTimeZero()
{
    QFETCH(QString, waitTime);
    QFETCH(QStringList, warnings);

    LogCapture log("limit");
    Harness harness({{QStringLiteral("waitTime"), waitTime}});
    QCOMPARE(log.lines(QtWarningMsg), warnings);

    harness.feed(QStringLiteral("M1"), v(conditionData("a", 1)));
    harness.feed(QStringLiteral("M1"), v(conditionData("a", 2)));
    ConditionDatasV2 values;
    values.values << conditionData("a", 2) << conditionData("b", 1);
    // With no wait, "a=2" in the list equals what was stored and stays out; only "b=1" leaves.
    harness.feed(QStringLiteral("M1"), v(values));
    QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 3);
    QCOMPARE(valuesOf(out.at(0)), QStringList{"a=1"});
    QCOMPARE(valuesOf(out.at(1)), QStringList{"a=2"});
    QCOMPARE(valuesOf(out.at(2)), QStringList{"b=1"});

    // Operating data leaves at once: there is no timer to release it.
    harness.feed(QStringLiteral("M1"), v(general(5)));
    out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().data.value<GeneralV1>().opHours, 5.0);
    QCOMPARE(out.first().timestamp, harness.now);
    QCOMPARE(out.first().source, QStringLiteral("Limiter"));
}

void TestLimit::clockSetBack()
{
    LogCapture log("limit");
    // An unparseable keepAliveTime warns but does not stop the processor.
    Harness harness({{QStringLiteral("keepAliveTime"), QStringLiteral("later")}});
    QCOMPARE(log.lines(QtWarningMsg),
             QStringList{LogCapture::quoted("Couldn't parse keepAliveTime")});

    harness.feed(QStringLiteral("M1"), v(conditionDefinition("c", STRING, "a")));
    harness.take();
    // The clock goes back an hour: the changed definition passes at once instead of waiting on a
    // send that now lies in the future.
    harness.advance(-3600 * 1000);
    harness.feed(QStringLiteral("M1"), v(conditionDefinition("c", STRING, "b")));
    const QVector<Emission> out = harness.take();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out.first().data.value<ConditionDefinitionsV2>().definitions.first().name,
             QStringLiteral("b"));
}

void TestLimit::nestedDatasetDuringEmission()
{
    // A target that waits by processing events lets a new dataset into the chain while the
    // list is still being emitted.
    for (const QString& waitTime : {QStringLiteral("30000"), QStringLiteral("0")}) {
        Harness harness({{QStringLiteral("waitTime"), waitTime}});
        bool fed = false;
        harness.onEmission = [&](const Emission&) {
            if (!fed) {
                fed = true;
                // Fed during the emission of "a=1", at a time when the store is still being
                // walked.
                harness.feed(QStringLiteral("M1"), v(conditionData("b", 7)));
            }
        };
        harness.feed(QStringLiteral("M1"), v(conditionData("a", 1)));
        harness.advance(30000);
        // The second expiry must send nothing again: each value leaves exactly once.
        harness.expire();
        harness.expire();
        QStringList all;
        for (const Emission& emission : harness.take()) {
            all << valuesOf(emission).join(QLatin1Char(','));
        }
        QCOMPARE(all, (QStringList{"a=1", "b=7"}));
    }
}

void TestLimit::nestedExpiryDuringEmission()
{
    Harness harness;
    harness.feed(QStringLiteral("M1"), v(conditionData("a", 1)));
    harness.feed(QStringLiteral("M2"), v(conditionData("a", 1)));
    harness.feed(QStringLiteral("M1"), v(general(1)));
    harness.take();
    harness.feed(QStringLiteral("M1"), v(conditionData("a", 2)));
    harness.feed(QStringLiteral("M2"), v(conditionData("a", 2)));
    harness.feed(QStringLiteral("M1"), v(general(2)));
    harness.advance(30000);
    int depth = 0;
    // A counter keeps the handler from expiring again inside the nested expiry.
    harness.onEmission = [&](const Emission&) {
        // The timer fires again inside the wait of the first emission.
        if (depth++ == 0) {
            harness.expire();
        }
    };
    harness.expire();
    QStringList all;
    for (const Emission& emission : harness.take()) {
        all << emission.machine + QLatin1Char(' ') + QString::fromLatin1(emission.data.typeName());
    }
    // Sorted, because the test fixes which emissions happen, not their order across the nesting.
    all.sort();
    // Three emissions: nothing is lost or sent twice by the nested expiry.
    QCOMPARE(all, (QStringList{"M1 ConditionDatasV2", "M1 GeneralV1", "M2 ConditionDatasV2"}));
}

void TestLimit::timerReleasesOperatingData()
{
    Limit limit;
    QVariantMap configuration{
        {QStringLiteral("limit"), QVariantMap{{QStringLiteral("waitTime"), QStringLiteral("20")}}}};
    // One map serves as both configuration and shared store here; init must report success.
    QVERIFY(limit.init(&configuration, &configuration));
    QSignalSpy spy(&limit, &Limit::dataProcessed);
    limit.processData(Harness::c_received, QStringLiteral("M1"), QStringLiteral("src"),
                      v(general(1)));
    // No event loop has run yet, so the 20 ms timer cannot have fired.
    QCOMPARE(spy.count(), 0);
    CORVANE_TRY_COMPARE(spy.count(), 1);
    // Argument 2 of the signal is the source.
    QCOMPARE(spy.at(0).at(2).toString(), QStringLiteral("Limiter"));
}

void TestLimit::machinesSeenLeastRecentlyAreForgotten()
{
    LogCapture log("limit");
    {
        Harness harness;
        // M3's operating data is held for the timer, and M0 is seen again late: of 10,000
        // machines, none is forgotten yet.
        for (int i = 0; i < 10000; ++i) {
            // Ten thousand machines, each with a first state, pass one each.
            harness.feed(QStringLiteral("M%1").arg(i), v(state(1)));
            if (i == 3)
                harness.feed(QStringLiteral("M3"), v(general(7)));
        }
        // M0's repeat is dropped but refreshes it, so M1 becomes the one seen least recently.
        harness.feed(QStringLiteral("M0"), v(state(1)));
        // 10000 emissions: M3's operating data is held and the repeat from M0 is dropped.
        QCOMPARE(harness.take().size(), 10000);
        QCOMPARE(log.count(QtWarningMsg, QString()), 0);
        QCOMPARE(harness.limit.machinesKept(), 10000);

        // The 10,001st forgets M1, seen least recently: its repeat passes as new.
        harness.feed(QStringLiteral("M10000"), v(state(1)));
        QCOMPARE(harness.take().size(), 1);
        QCOMPARE(log.count(QtWarningMsg, "More than 10000 machines seen; forgetting the datasets "
                                         "kept for those seen least recently, first "),
                 1);
        QVERIFY2(log.lines(QtWarningMsg).constFirst().contains("first M1;"),
                 qPrintable(log.lines(QtWarningMsg).constFirst()));
        // M1 passes as new and in turn forgets M2, the second machine of this run.
        harness.feed(QStringLiteral("M1"), v(state(1)));
        QCOMPARE(harness.take().size(), 1);
        // M0, refreshed earlier, is still known, so its repeat still drops.
        harness.feed(QStringLiteral("M0"), v(state(1)));
        QVERIFY(harness.take().isEmpty());

        // Forgetting M3 sends its held operating data at once, nothing is lost.
        harness.feed(QStringLiteral("M10001"), v(state(1)));
        const QVector<Emission> out = harness.take();
        QCOMPARE(out.size(), 2);
        QCOMPARE(out.at(0).machine, QStringLiteral("M3"));
        QCOMPARE(out.at(0).data.value<GeneralV1>().opHours, 7.0);
        QCOMPARE(out.at(0).source, QStringLiteral("Limiter"));
        QCOMPARE(out.at(1).machine, QStringLiteral("M10001"));
        QCOMPARE(harness.limit.machinesKept(), 10000);
        // A run writes its opening line once, however many machines it forgets.
        QCOMPARE(log.count(QtWarningMsg, "More than"), 1);
    }
    // The count is told at the end.
    QCOMPARE(log.count(QtWarningMsg, "Forgot the datasets kept for 3 machines"), 1);
}

void TestLimit::heldDatasetsCountedAtTheStop()
{
    LogCapture log("limit");
    {
        Harness harness;
        harness.feed(QStringLiteral("M1"), v(general(1)));
        harness.feed(QStringLiteral("M2"), v(general(2)));
        harness.feed(QStringLiteral("M3"), v(general(3)));
        harness.advance(30000);
        harness.expire();
        QCOMPARE(harness.take().size(), 3);
        // Sent at the expiry: nothing is held any more.
    }
    // Nothing was held at destruction, so no stop warning is written.
    QCOMPARE(log.count(QtWarningMsg, "Stopping with"), 0);
    {
        Harness harness;
        harness.feed(QStringLiteral("M1"), v(general(1)));
        harness.feed(QStringLiteral("M1"), v(conditionData(QStringLiteral("C1"), 1)));
        harness.feed(QStringLiteral("M2"), v(general(2)));
        // Only C1=1 leaves, as M1's first condition value; both operating records wait for the
        // timer.
        QCOMPARE(harness.take().size(), 1);
        // M1's changed condition value waits for the next pass, as do both operating data.
        harness.feed(QStringLiteral("M1"), v(conditionData(QStringLiteral("C1"), 2)));
        QVERIFY(harness.take().isEmpty());
    }
    // Three held datasets, M1's operating data and value plus M2's operating data, from two
    // machines.
    QCOMPARE(log.count(QtWarningMsg, "Stopping with 3 datasets of 2 machines held back for the "
                                     "next send and not sent; they are lost"),
             1);
}

// A core application without a GUI still provides the event loop the real timer needs.
QTEST_GUILESS_MAIN(TestLimit)
#include "tst_limit.moc"
