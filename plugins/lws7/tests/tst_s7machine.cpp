#include "descriptorsusedup.h"
#include "s7testmap.h"
#include "tests/support/testdeadline.h"

#include "s7client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

// A notification block whose bits 0 and 2 to 7 have German texts and bit 1 only an English one.
const QByteArray c_notificationBlock =
    "<Notification><DB>3</DB><Refresh>20</Refresh><Type>ERROR</Type><Texts LANG=\"DE\">"
    "<Text CODE=\"1\">Not-Halt</Text><Text CODE=\"3\">drei</Text><Text CODE=\"4\">vier</Text>"
    "<Text CODE=\"5\">fuenf</Text><Text CODE=\"6\" TYPE=\"INFO\">Haube offen</Text>"
    "<Text CODE=\"7\">sieben</Text><Text CODE=\"8\">acht</Text></Texts><Texts LANG=\"EN\">"
    "<Text CODE=\"2\">english only</Text></Texts></Notification>";

QByteArray opData(quint32 first)
{
    QByteArray bytes(24, '\0');
    for (int i = 0; i < 6; ++i) {
        const quint32 value = i == 0 ? first : quint32(100 * i);
        bytes[i * 4] = char(value >> 24);
        bytes[i * 4 + 1] = char(value >> 16);
        bytes[i * 4 + 2] = char(value >> 8);
        bytes[i * 4 + 3] = char(value);
    }
    return bytes;
}

// State and operating data in DB1 and DB2 at one refresh, a condition block in DB103 at another;
// the block's second value lies at offset 300, so it is 304 bytes long.
QByteArray partsMap(int conditionRefresh, int otherRefresh)
{
    return "<State><DB>1</DB><Offset>0</Offset><Refresh>" + QByteArray::number(otherRefresh) +
           "</Refresh></State><OpData><DB>2</DB><Offset>0</Offset><Refresh>" +
           QByteArray::number(otherRefresh) +
           "</Refresh></OpData><ConditionComponents><DB>103</DB><Offset>0</Offset><Refresh>" +
           QByteArray::number(conditionRefresh) +
           "</Refresh><ConditionComponent><Values DATATYPE=\"REAL\"/></ConditionComponent>"
           "<ConditionComponent><Values DATATYPE=\"DINT\" OFFSET=\"300\"/>"
           "</ConditionComponent></ConditionComponents>";
}

// The client's time-out while a test shortens it, and the refresh of the parts that do not fail.
constexpr int c_timeoutMs = 500;
constexpr int c_otherRefreshMs = 100;
// Reads of each healthy part over which the parts beside a failing one are counted.
constexpr int c_windowReads = 30;

// The client's time-outs shortened for one test, so that a part the PLC never answers costs
// the test little time.
struct ShortTimeouts
{
    ShortTimeouts() { TS7Client::SetDefaultTimeouts(c_timeoutMs, c_timeoutMs); }
    ~ShortTimeouts() { TS7Client::SetDefaultTimeouts(3000, 3000); }
};

int readsOf(const S7SimulatedPlc& plc, int db)
{
    int count = 0;
    for (const auto& read : plc.reads())
        count += read.db == db ? 1 : 0;
    return count;
}

} // namespace

class TestS7Machine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerDatasetTypes(); }

    // The PLC is unreachable at start, stays so for a while, then comes back: connects are
    // spaced, up to 3 s apart, while the parts keep their own ticks, and the first read once
    // the PLC may be connected again reads.
    void backOffAndReconnect()
    {
        QTemporaryDir dir;
        const QString map = writeMap(
            dir, "m.xml",
            "<State><DB>1</DB><Offset>0</Offset><Refresh>1000</Refresh></State>"
            "<ConditionComponents><DB>4</DB><ConditionComponent><Values DATATYPE=\"INT\"/>"
            "</ConditionComponent></ConditionComponents>"
            "<ConditionComponents><DB>5</DB><Refresh>-1</Refresh></ConditionComponents>"
            "<Notifications><Notification><DB>3</DB><Refresh>0</Refresh><Texts LANG=\"DE\">"
            "<Text CODE=\"1\">a</Text></Texts></Notification></Notifications>");
        S7Machine machine(s7TestAddress(1), 0, 1, {"DE"});
        qint64 now = 0;
        machine.setClock([&now] { return now; });
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));
        const S7PartReader& reader = machine.partReader();

        machine.init();
        // The start-up datasets come from the map alone, before any connection.
        QCOMPARE(recorder.typeNames(),
                 (QStringList{"NotificationsRemoveAllV1", "ConditionDefinitionsV2",
                              "ConditionDefinitionsV2"}));
        QCOMPARE(recorder.logsOfType(4), QStringList{"Connecting to S7 Machine"});
        QCOMPARE(recorder.logsOfType(1).size(), 1);
        QVERIFY2(recorder.logsOfType(1).first().startsWith("Couldn't connect. Error: "),
                 qPrintable(recorder.logsOfType(1).first()));
        // The state and the notifications are read, each first after its refresh; the blocks
        // without a refresh and the operating data the map leaves out never.
        const QList<qint64> due{1000, -1, -1, -1, 0};
        for (int part = 0; part < due.size(); ++part)
            QCOMPARE(reader.schedule().dueMs(part), due.at(part));

        // The notifications, due at once, tried the second connect. One failed connect may be a
        // passing fault, so that one came at once; the next may come a second after it, and the
        // waits grow up to 3 s from the start of the last connect.
        QCOMPARE(reader.connectBackOff().failuresInARow(), 2);
        QCOMPARE(reader.connectBackOff().mayConnectAtMs(), 1000);
        QVERIFY(!machine.connectS7());
        QCOMPARE(reader.connectBackOff().mayConnectAtMs(), 2000);
        // Tried whenever the waits allow: they reach 3 s.
        for (int i = 0; i < 4; ++i) {
            now = reader.connectBackOff().mayConnectAtMs();
            QVERIFY(!machine.connectS7());
        }
        QCOMPARE(now, 11000);
        QCOMPARE(reader.connectBackOff().mayConnectAtMs(), 14000);
        // The parts' ticks stay where they were.
        QCOMPARE(reader.schedule().dueMs(0), 1000);
        // Told once, and the PLC's loss once.
        const QStringList warnings = recorder.logsOfType(1);
        QCOMPARE(warnings.size(), 2);
        QVERIFY2(warnings.at(1).startsWith("The PLC could not be connected 3 times in a row: "),
                 qPrintable(warnings.at(1)));
        QCOMPARE(recorder.logsOfType(4).size(), 1);

        machine.init();
        QCOMPARE(recorder.datasets.size(), 3);

        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 1), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0005"));
        now = 13999;
        machine.readState();
        QCOMPARE(plc.connectionCount(), 0);
        now = 14000;
        machine.readState();
        QVERIFY(recorder.logsOfType(0).contains("Connecting to S7 Machine successfull"));
        QCOMPARE(recorder.all<StateV1>().size(), 1);
        QCOMPARE(recorder.all<StateV1>().first().state, 5);
        QCOMPARE(recorder.logsOfType(1).last(),
                 QString("The PLC answers again after 7 failed connections in 14.0 s."));
        // And from then on at its refresh, on its own ticks.
        QCOMPARE(reader.schedule().dueMs(0), 15000);
    }

    void readFailureDisconnects()
    {
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml",
                                     "<State><DB>1</DB><Offset>2</Offset><Refresh>100</Refresh>"
                                     "</State>");
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 3), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0000ffff"));
        S7Machine machine(s7TestAddress(3), 0, 1, {"DE"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));

        machine.readState();
        machine.readState();
        QCOMPARE(plc.connectionCount(), 1);
        const auto states = recorder.all<StateV1>();
        QCOMPARE(states.size(), 2);
        QCOMPARE(states.at(0).state, -1);
        QCOMPARE(states.at(1).state, -1);

        plc.setFault(S7SimulatedPlc::Fault::ItemError, 0x05);
        recorder.logs.clear();
        machine.readState();
        QCOMPARE(recorder.all<StateV1>().size(), 2);
        const QStringList warnings = recorder.logsOfType(1);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(
            warnings.first().startsWith("Couldn't read state from DB1 with offset 2 and size 2: "),
            qPrintable(warnings.first()));

        plc.setFault(S7SimulatedPlc::Fault::None);
        recorder.logs.clear();
        machine.readState();
        QCOMPARE(recorder.logsOfType(4), QStringList{"Connecting to S7 Machine"});
        QCOMPARE(plc.connectionCount(), 2);
        QCOMPARE(recorder.all<StateV1>().size(), 3);
    }

    void failingPartLeavesTheOthersTheirRefresh_data()
    {
        QTest::addColumn<S7SimulatedPlc::Fault>("fault");
        QTest::addColumn<int>("parameter");
        QTest::addColumn<int>("failingRefresh");

        using Fault = S7SimulatedPlc::Fault;
        const struct
        {
            const char* name;
            Fault fault;
            int parameter;
        } kinds[] = {
            {"refused", Fault::ItemError, 0x05},
            {"silent", Fault::SilentOnRead, 0},
            {"answered after the time-out", Fault::DelayAnswer, c_timeoutMs + 300},
            {"closed at its read", Fault::CloseAfterRequests, 0},
            {"reset during its read", Fault::ResetMidAnswer, 0},
            {"garbage", Fault::Garbage, 0},
        };
        const struct
        {
            const char* name;
            int refresh;
        } refreshes[] = {
            {"read more often", c_otherRefreshMs / 2},
            {"as often", c_otherRefreshMs},
            {"less often", c_otherRefreshMs * 4},
        };
        for (const auto& kind : kinds)
            for (const auto& refresh : refreshes)
                QTest::addRow("%s, %s", kind.name, refresh.name)
                    << kind.fault << kind.parameter << refresh.refresh;
    }

    // One part fails at every read while a healthy PLC of the same map runs beside: the failing
    // PLC's other parts are read about as often as the healthy one's over the same time, and the
    // failing part is tried less and less often, with one line a try.
    void failingPartLeavesTheOthersTheirRefresh()
    {
        QFETCH(S7SimulatedPlc::Fault, fault);
        QFETCH(int, parameter);
        QFETCH(int, failingRefresh);

        const ShortTimeouts timeouts;
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(failingRefresh, c_otherRefreshMs));
        S7SimulatedPlc healthy;
        S7SimulatedPlc failing;
        QVERIFY2(startSimulatedPlc(&healthy, 7), qPrintable(healthy.errorString()));
        QVERIFY2(startSimulatedPlc(&failing, 8), qPrintable(failing.errorString()));
        for (S7SimulatedPlc* plc : {&healthy, &failing}) {
            plc->setDataBlock(1, QByteArray::fromHex("0002"));
            plc->setDataBlock(2, opData(7200));
            plc->setDataBlock(103, QByteArray(304, '\0'));
        }
        failing.setBlockFault(103, fault, parameter);

        S7PollerThread healthyPoller(s7TestAddress(7));
        S7PollerThread failingPoller(s7TestAddress(8));
        QVERIFY(healthyPoller.start(map));
        QVERIFY(failingPoller.start(map));
        const auto reads = [](const S7PollerThread& poller) {
            return poller.recorder.all<StateV1>().size() + poller.recorder.all<GeneralV1>().size();
        };
        const auto tries = [&failing] { return readsOf(failing, 103); };
        // A part that fails is read again at its next tick, and backs off once its failures
        // repeat; counted from its third failure, after which it waits 2 s and more.
        const int conditionPart = 2;
        CORVANE_TRY_VERIFY_WITHIN(failingPoller.failuresInARow(conditionPart) >= 3, 120000);
        QElapsedTimer clock;
        clock.start();
        const int healthyAtStart = reads(healthyPoller);
        const int failingAtStart = reads(failingPoller);
        const int triesAtStart = tries();
        CORVANE_TRY_VERIFY_WITHIN(reads(healthyPoller) >= healthyAtStart + 2 * c_windowReads,
                                  120000);
        const qint64 window = clock.elapsed();
        const int healthyReads = reads(healthyPoller) - healthyAtStart;
        const int failingReads = reads(failingPoller) - failingAtStart;
        const int triesInWindow = tries() - triesAtStart;
        // The burst is told once, with the tries that led up to it, and no line a try after.
        const int lines = failingPoller.recorder.logsOfType(1)
                              .filter(QRegularExpression("^(Couldn't read cond|Condition block)"))
                              .size();
        QVERIFY(healthyPoller.stop());
        QVERIFY(failingPoller.stop());

        const QString counts = QStringLiteral("state and operating data read %1 times beside %2 on "
                                              "the healthy PLC in %3 ms; the failing part tried %4 "
                                              "times, %5 lines")
                                   .arg(failingReads)
                                   .arg(healthyReads)
                                   .arg(window)
                                   .arg(triesInWindow)
                                   .arg(lines);
        // A part that holds the PLC for its time-out waits ten times that long before it tries
        // again, once its failures kept the others waiting a time-out, so the others keep nine
        // tenths and more of their reads; 60 % leaves room for a busy machine. Without the
        // back-off a silent part leaves them a fifth.
        QVERIFY2(failingReads * 10 >= healthyReads * 6, qPrintable(counts));
        // At most once per doubling of its pause, which ends at 6 s.
        const int mostTries = int(std::log2(double(window) / 500 + 1)) + 2;
        QVERIFY2(triesInWindow <= mostTries, qPrintable(counts));
        QVERIFY2(lines <= 4, qPrintable(counts));
        QCOMPARE(failingPoller.recorder.all<ConditionDatasV2>().size(), 0);
    }

    void plcEndingEveryConnectionUnansweredBacksOff_data()
    {
        QTest::addColumn<S7SimulatedPlc::Fault>("fault");

        QTest::newRow("closed after the setup") << S7SimulatedPlc::Fault::CloseAfterRequests;
        QTest::newRow("reset at the first read") << S7SimulatedPlc::Fault::ResetMidAnswer;
    }

    // A PLC that sets each connection up and ends it before answering a read is connected no
    // more often than one that refuses every connection beside it: both back off as after
    // failed connects, not at every part's refresh.
    void plcEndingEveryConnectionUnansweredBacksOff()
    {
        QFETCH(S7SimulatedPlc::Fault, fault);

        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(20, 20));
        S7SimulatedPlc refusing;
        S7SimulatedPlc ending;
        QVERIFY2(startSimulatedPlc(&refusing, 9), qPrintable(refusing.errorString()));
        QVERIFY2(startSimulatedPlc(&ending, 10), qPrintable(ending.errorString()));
        refusing.setFault(S7SimulatedPlc::Fault::RefuseConnection);
        for (int db : {1, 2, 103})
            ending.setDataBlock(db, QByteArray(304, '\0'));
        ending.setFault(fault);

        S7PollerThread refused(s7TestAddress(9));
        S7PollerThread ended(s7TestAddress(10));
        QVERIFY(refused.start(map));
        QVERIFY(ended.start(map));
        CORVANE_TRY_VERIFY_WITHIN(refusing.connectionCount() >= 6, 120000);
        const int refusedConnections = refusing.connectionCount();
        const int endedConnections = ending.connectionCount();
        QVERIFY(refused.stop());
        QVERIFY(ended.stop());

        // Each part backing off on its own alone would have connected about twice as often.
        QVERIFY2(endedConnections <= refusedConnections + 3,
                 qPrintable(QStringLiteral("%1 connections beside %2 refused")
                                .arg(endedConnections)
                                .arg(refusedConnections)));
        QVERIFY(ending.setupCount() > 0);
    }

    // A part the PLC refuses until its block is fixed is tried less and less often, read again
    // once the block fits, and from then on at its refresh.
    void fixedPartReturnsToItsRefresh()
    {
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(50, c_otherRefreshMs));
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 11), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        plc.setDataBlock(2, opData(7200));
        plc.setDataBlock(103, QByteArray(246, '\0'));
        S7PollerThread poller(s7TestAddress(11));
        QVERIFY(poller.start(map));

        const int conditionPart = 2;
        CORVANE_TRY_VERIFY(poller.failuresInARow(conditionPart) >= 4);
        QCOMPARE(poller.failuresInARow(0), 0);
        // Told as the burst begins, and the burst once.
        CORVANE_TRY_COMPARE(poller.recorder.logsOfType(1)
                                .filter(QRegularExpression("^Couldn't read condition"))
                                .size(),
                            1);
        CORVANE_TRY_COMPARE(poller.recorder.logsOfType(1).filter("failed 3 reads in a row").size(),
                            1);

        plc.setDataBlock(103, QByteArray(304, '\0'));
        CORVANE_TRY_COMPARE(poller.recorder.all<ConditionDatasV2>().size(), 1);
        CORVANE_TRY_COMPARE(poller.failuresInARow(conditionPart), 0);
        const int reads = readsOf(plc, 103);
        CORVANE_TRY_VERIFY(readsOf(plc, 103) >= reads + 5);
        const QStringList returned = poller.recorder.logsOfType(1).filter("is read again after");
        QCOMPARE(returned.size(), 1);
        QVERIFY2(returned.first().startsWith("Condition block 0 (DB103, offset 0, 304 bytes) is "
                                             "read again after "),
                 qPrintable(returned.first()));
        QVERIFY(poller.stop());
    }

    // Out of descriptors the connect fails with a line that says why and backs off; with
    // descriptors free again the next try reads.
    void outOfDescriptorsFailsWithALineAndRecovers()
    {
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(-1, 1000));
        S7Machine machine(s7TestAddress(12), 0, 1, {"DE"});
        qint64 now = 0;
        machine.setClock([&now] { return now; });
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));
        // The same road once with no PLC there: a sanitizer of the test build looks up each type
        // on its first call, and needs descriptors of its own for that.
        machine.readState();
        {
            const DescriptorsUsedUp usedUp;
            QVERIFY(usedUp.done());
            machine.readState();
        }
        QCOMPARE(recorder.logsOfType(1).size(), 2);
        QCOMPARE(recorder.logsOfType(1).last(),
                 QString("Couldn't connect. Error: Cannot create a TCP socket: too many open "
                         "files in this process"));
        QCOMPARE(machine.partReader().connectBackOff().failuresInARow(), 2);

        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 12), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        now += 1000;
        machine.readState();
        QCOMPARE(recorder.all<StateV1>().size(), 1);
        QCOMPARE(machine.partReader().connectBackOff().failuresInARow(), 0);
    }

    // A part the PLC answers slowly, within the time-out, is read all the same but waits as long
    // as its read held the PLC, from the read's end: the PLC's other parts keep at least half
    // their reads, over a single slow PDU as over many. The slow poller's clock counts whole
    // tenths of a second, so that its reads take the same time again and again, as a PLC's
    // often do. Read at its refresh, a part answered after 1.1 s left them a tenth.
    void slowPartLeavesTheOthersHalfThePlc_data()
    {
        QTest::addColumn<int>("blockBytes");
        QTest::addColumn<int>("pduLength");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("timeoutMs");

        QTest::newRow("one PDU after 1.1 s") << 404 << 480 << 1100 << 3000;
        QTest::newRow("five PDUs after 0.3 s each")
            << 1104 << 240 << c_timeoutMs * 3 / 5 << c_timeoutMs;
    }

    void slowPartLeavesTheOthersHalfThePlc()
    {
        QFETCH(int, blockBytes);
        QFETCH(int, pduLength);
        QFETCH(int, delayMs);
        QFETCH(int, timeoutMs);

        TS7Client::SetDefaultTimeouts(timeoutMs, timeoutMs);
        const auto restore = qScopeGuard([] { TS7Client::SetDefaultTimeouts(3000, 3000); });
        QTemporaryDir dir;
        // The condition block's last value, a DINT, ends the block.
        const QString map =
            writeMap(dir, "m.xml",
                     partsMap(c_otherRefreshMs / 2, c_otherRefreshMs)
                         .replace("OFFSET=\"300\"",
                                  "OFFSET=\"" + QByteArray::number(blockBytes - 4) + "\""));
        S7SimulatedPlc healthy;
        S7SimulatedPlc slow;
        QVERIFY2(startSimulatedPlc(&healthy, 14), qPrintable(healthy.errorString()));
        QVERIFY2(startSimulatedPlc(&slow, 15), qPrintable(slow.errorString()));
        for (S7SimulatedPlc* plc : {&healthy, &slow}) {
            plc->setPduLength(pduLength);
            plc->setDataBlock(1, QByteArray::fromHex("0002"));
            plc->setDataBlock(2, opData(7200));
            plc->setDataBlock(103, QByteArray(blockBytes, '\0'));
        }
        slow.setBlockFault(103, S7SimulatedPlc::Fault::DelayAnswer, delayMs);

        S7PollerThread healthyPoller(s7TestAddress(14));
        S7PollerThread slowPoller(s7TestAddress(15));
        slowPoller.machine->setClock(
            [] { return QDeadlineTimer::current().deadline() / 100 * 100; });
        QVERIFY(healthyPoller.start(map));
        QVERIFY(slowPoller.start(map));
        const auto reads = [](const S7PollerThread& poller) {
            return poller.recorder.all<StateV1>().size() + poller.recorder.all<GeneralV1>().size();
        };
        // Over some slow reads of the condition block.
        CORVANE_TRY_VERIFY_WITHIN(slowPoller.recorder.all<ConditionDatasV2>().size() >= 1, 60000);
        CORVANE_TRY_VERIFY_WITHIN(reads(healthyPoller) >= 10 * c_windowReads, 120000);
        const int healthyReads = reads(healthyPoller);
        const int slowReads = reads(slowPoller);
        const int slowPdus = readsOf(slow, 103);
        QVERIFY(healthyPoller.stop());
        QVERIFY(slowPoller.stop());

        const QString counts = QStringLiteral("state and operating data read %1 times beside %2 on "
                                              "the healthy PLC; %3 PDUs of the slow part")
                                   .arg(slowReads)
                                   .arg(healthyReads)
                                   .arg(slowPdus);
        // Half, with room for a busy machine.
        QVERIFY2(slowReads * 10 >= healthyReads * 3, qPrintable(counts));
        QVERIFY2(slowPdus >= 3, qPrintable(counts));
    }

    // A part the PLC answers slowly, within the time-out, keeps its refresh; that it holds up the
    // PLC's other parts is told once, and so is its end.
    void slowPartIsTold()
    {
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(-1, -1));
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 13), qPrintable(plc.errorString()));
        plc.setDataBlock(103, QByteArray(304, '\0'));
        plc.setBlockFault(103, S7SimulatedPlc::Fault::DelayAnswer, 1100);
        S7Machine machine(s7TestAddress(13), 0, 1, {"DE"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));

        for (int i = 0; i < 4; ++i)
            machine.readConditionValues(0);
        plc.setBlockFault(103, S7SimulatedPlc::Fault::None);
        machine.readConditionValues(0);
        const QStringList warnings = recorder.logsOfType(1);
        QCOMPARE(warnings.size(), 2);
        const QString block = "Condition block 0 (DB103, offset 0, 304 bytes)";
        QVERIFY2(
            QRegularExpression("^" + QRegularExpression::escape(block) +
                               " took 1\\.\\d s to answer, 3 reads in a row\\. The PLC's other "
                               "parts wait while it is read")
                .match(warnings.at(0))
                .hasMatch(),
            qPrintable(warnings.at(0)));
        QCOMPARE(warnings.at(1), block + " answers within 1.0 s again after 4 slow reads.");
        QCOMPARE(plc.connectionCount(), 1);
    }

    void connectionEndedBeforeARequestIsRead_data()
    {
        QTest::addColumn<int>("answersPerConnection");
        QTest::addColumn<int>("states");
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("connectLines");
        QTest::addColumn<int>("failureLines");

        // The PLC ends a connection when a request comes after the first answer: each read but
        // the first finds the connection gone and is tried once on a new one. Connecting anew
        // after a good read is routine and no info line.
        QTest::newRow("connection ended after its answer") << 1 << 3 << 3 << 1 << 0;
        // The PLC ends every connection at its first request: one attempt a read, and after two
        // such connections in a row none within the second. The first may be the part's doing
        // and is told; the second is the PLC's, which its back-off tells at the third.
        QTest::newRow("connection ended at once") << 0 << 0 << 2 << 2 << 1;
    }

    void connectionEndedBeforeARequestIsRead()
    {
        QFETCH(int, answersPerConnection);
        QFETCH(int, states);
        QFETCH(int, connections);
        QFETCH(int, connectLines);
        QFETCH(int, failureLines);

        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(-1, -1));
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 6), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        plc.setFault(S7SimulatedPlc::Fault::CloseAfterRequests, answersPerConnection);
        S7Machine machine(s7TestAddress(6), 0, 1, {"DE"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));

        for (int i = 0; i < 3; ++i)
            machine.readState();
        QCOMPARE(recorder.all<StateV1>().size(), states);
        QCOMPARE(plc.connectionCount(), connections);
        QCOMPARE(recorder.logsOfType(1).filter(QRegularExpression("^Couldn't read state")).size(),
                 failureLines);
        QCOMPARE(recorder.logsOfType(4).count("Connecting to S7 Machine"), connectLines);
    }

    // The first failures in a row of one part are told once, the part's return once with their
    // count; the failures of another part, and a single failure, are not mixed into them.
    void failingPartIsToldOncePerBurst()
    {
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(-1, -1));
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 5), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        plc.setDataBlock(103, QByteArray(246, '\0'));
        S7Machine machine(s7TestAddress(5), 0, 1, {"DE"});
        // A second between reads: every failure ends the connection, and connects after
        // failures come one a second.
        qint64 now = 0;
        machine.setClock([&now] { return now; });
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));

        const auto burstLines = [&recorder] {
            QStringList lines;
            for (const QString& line : recorder.logsOfType(1))
                if (!line.startsWith("Couldn't read"))
                    lines.append(line);
            return lines;
        };
        // One failure of the state between good reads is no burst.
        now += 1000;
        machine.readState();
        plc.setFault(S7SimulatedPlc::Fault::ItemError, 0x0A);
        now += 1000;
        machine.readState();
        plc.setFault(S7SimulatedPlc::Fault::None);
        now += 1000;
        machine.readState();
        for (int i = 0; i < 2; ++i) {
            now += 1000;
            machine.readConditionValues(0);
            now += 1000;
            machine.readState();
        }
        QCOMPARE(burstLines(), QStringList());
        for (int i = 0; i < 5; ++i) {
            now += 1000;
            machine.readConditionValues(0);
            now += 1000;
            machine.readState();
        }
        // The burst's first failure is told, and the burst by its third; the others go to the
        // debug log.
        QCOMPARE(
            recorder.logsOfType(1).filter(QRegularExpression("^Couldn't read condition")).size(),
            1);
        QCOMPARE(
            recorder.logsOfType(0).filter(QRegularExpression("^Couldn't read condition")).size(),
            6);
        const QString block = "Condition block 0 (DB103, offset 0, 304 bytes)";
        QCOMPARE(burstLines(),
                 QStringList{block + " failed 3 reads in a row: PLC: address out of range. It is "
                                     "tried again less and less often, at least once every 6 s, "
                                     "until it is read again; the PLC's other parts are read at "
                                     "their refresh."});
        // DB2 does not exist: its failures are a burst of their own.
        for (int i = 0; i < 3; ++i) {
            now += 1000;
            machine.readOperatingData();
        }
        QCOMPARE(burstLines().size(), 2);
        QVERIFY2(burstLines().at(1).startsWith("Operating data (DB2, offset 0, 24 bytes) failed "
                                               "3 reads in a row: PLC: item not available"),
                 qPrintable(burstLines().at(1)));

        plc.setDataBlock(103, QByteArray(304, '\0'));
        now += 1000;
        machine.readConditionValues(0);
        now += 1000;
        machine.readConditionValues(0);
        QCOMPARE(burstLines().size(), 3);
        QCOMPARE(burstLines().last(), block + " is read again after 7 failed reads.");

        // A new burst a minute later is told anew.
        now += 60000;
        plc.setDataBlock(103, QByteArray(246, '\0'));
        for (int i = 0; i < 3; ++i) {
            now += 1000;
            machine.readConditionValues(0);
        }
        QCOMPARE(burstLines().size(), 4);
        QVERIFY(burstLines().last().startsWith(block + " failed 3 reads in a row"));
    }

    // Real threads: the poller runs on a thread of its own and reaches the test by queued calls.
    void pollsOnItsOwnThread()
    {
        QTemporaryDir dir;
        const QString map =
            writeMap(dir, "m.xml",
                     "<State><DB>1</DB><Offset>0</Offset><Refresh>20</Refresh></State>"
                     "<OpData><DB>2</DB><Offset>0</Offset><Refresh>20</Refresh></OpData>"
                     "<Notifications>" +
                         c_notificationBlock +
                         "<Notification><DB>8</DB><Refresh>20</Refresh></Notification>"
                         "<Notification><Refresh>20</Refresh><Texts LANG=\"DE\"/></Notification>"
                         "</Notifications><ConditionComponents><DB>9</DB><Refresh>20</Refresh>"
                         "</ConditionComponents>");
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 2), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("ffff"));
        plc.setDataBlock(2, opData(7200));
        plc.setDataBlock(3, QByteArray::fromHex("2300"));
        plc.setDataBlock(8, QByteArray(4, '\xff'));
        plc.setDataBlock(9, QByteArray(4, '\xff'));

        S7PollerThread poller(s7TestAddress(2), {"DE", "EN"});
        const S7Recorder& recorder = poller.recorder;
        QVERIFY(poller.start(map));

        CORVANE_TRY_VERIFY(recorder.all<StateV1>().size() >= 2);
        CORVANE_TRY_VERIFY(!recorder.all<GeneralV1>().isEmpty());
        CORVANE_TRY_COMPARE(recorder.all<NotificationsAddV1>().size(), 2);
        QCOMPARE(recorder.typeNames().value(0), QString("NotificationsRemoveAllV1"));
        for (const StateV1& state : recorder.all<StateV1>())
            QCOMPARE(state.state, -1);
        const GeneralV1 general = recorder.all<GeneralV1>().first();
        QCOMPARE(general.opHours, 2.0);
        QCOMPARE(general.feedHours, 100 / 3600.0);
        QCOMPARE(general.opPerfQ, quint64(200));
        QCOMPARE(general.opPerfF, 300.0);
        QCOMPARE(general.opPerfA, 400.0);
        QCOMPARE(general.opPerfV, 500.0);

        // Bit 1 has a text only in the second language and is never reported.
        const auto added = recorder.all<NotificationsAddV1>();
        QCOMPARE(added.at(0).id, QString("0"));
        QCOMPARE(added.at(0).type, 3);
        QCOMPARE(added.at(0).message, QString("Not-Halt"));
        QCOMPARE(added.at(0).messageCode, QString("1"));
        QVERIFY(!added.at(0).hidden);
        QVERIFY(added.at(0).time.isValid());
        QCOMPARE(added.at(1).id, QString("5"));
        QCOMPARE(added.at(1).type, 1);
        QCOMPARE(added.at(1).message, QString("Haube offen"));

        plc.setDataBlock(3, QByteArray::fromHex("2200"));
        CORVANE_TRY_COMPARE(recorder.all<NotificationsRemoveV1>().size(), 1);
        QCOMPARE(recorder.all<NotificationsRemoveV1>().first().id, QString("0"));
        // Equal reads afterwards change nothing.
        const int reads = readsOf(plc, 3);
        CORVANE_TRY_VERIFY(readsOf(plc, 3) >= reads + 3);
        QCOMPARE(recorder.all<NotificationsAddV1>().size(), 2);
        QCOMPARE(recorder.all<NotificationsRemoveV1>().size(), 1);

        // Blocks that hold nothing are never read, and said so once.
        QCOMPARE(readsOf(plc, 8), 0);
        QCOMPARE(readsOf(plc, 9), 0);
        const QStringList warnings = recorder.logsOfType(1);
        QCOMPARE(warnings.count("Condition block 0 holds no values and is never read."), 1);
        QCOMPARE(warnings.count("Notification block 1 holds no values and is never read."), 1);
        QCOMPARE(warnings.count("Notification block 2 names no data block and is never read."), 1);
        QCOMPARE(readsOf(plc, -1), 0);
        QCOMPARE(recorder.count("NotificationsRemoveAllV1"), 1);

        QVERIFY(poller.stop());
    }
};

QTEST_GUILESS_MAIN(TestS7Machine)
#include "tst_s7machine.moc"
