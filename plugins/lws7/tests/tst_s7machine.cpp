#include "s7testmap.h"
#include "tests/support/testdeadline.h"

#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QtTest>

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

const QString c_conditionAttempt =
    QStringLiteral("Reading 2 condition values from DB103 with offset 0");
const QString c_stateAttempt = QStringLiteral("Reading state from DB1 with offset 0");
const QString c_opDataAttempt = QStringLiteral("Reading operating data from DB2 with offset 0");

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

    void backOff_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("refresh");
        QTest::addColumn<int>("next");

        QTest::newRow("doubles") << 1000 << 1000 << 2000;
        QTest::newRow("doubles again") << 2000 << 1000 << 4000;
        QTest::newRow("capped at five minutes") << 262144 << 1000 << 300000;
        QTest::newRow("stays at the cap") << 300000 << 1000 << 300000;
        QTest::newRow("never overflows") << 1 << 30 << 2;
        QTest::newRow("far beyond the cap") << 1073741824 << 1000 << 300000;
        QTest::newRow("long refresh is its own cap") << 600000 << 600000 << 600000;
        QTest::newRow("refresh 0 waits a second") << 0 << 0 << 1000;
        QTest::newRow("refresh 0 then doubles") << 1000 << 0 << 2000;
        QTest::newRow("never polled stays") << -1 << -1 << -1;
        QTest::newRow("other negative stays") << -7 << -7 << -7;
    }

    void backOff()
    {
        QFETCH(int, current);
        QFETCH(int, refresh);
        QFETCH(int, next);
        QCOMPARE(S7Machine::backedOffInterval(current, refresh), next);
    }

    // The PLC is unreachable at start, stays so for a while, then comes back.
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
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(map));
        QCOMPARE(machine.timerIntervals(), (QList<int>{1000, -2, -1, -1, 0}));

        machine.init();
        // The start-up datasets come from the map alone, before any connection.
        QCOMPARE(recorder.typeNames(),
                 (QStringList{"NotificationsRemoveAllV1", "ConditionDefinitionsV2",
                              "ConditionDefinitionsV2"}));
        QCOMPARE(recorder.logsOfType(4), QStringList{"Connecting to S7 Machine"});
        QCOMPARE(recorder.logsOfType(1).size(), 1);
        QVERIFY2(recorder.logsOfType(1).first().startsWith("Couldn't connect. Error: "),
                 qPrintable(recorder.logsOfType(1).first()));
        QCOMPARE(machine.timerIntervals(), (QList<int>{2000, -2, -1, -1, 1000}));
        int active = 0;
        for (const QTimer* timer : machine.findChildren<QTimer*>())
            active += timer->isActive() ? 1 : 0;
        QCOMPARE(active, 2);

        QVERIFY(!machine.connectS7());
        QCOMPARE(machine.timerIntervals(), (QList<int>{4000, -2, -1, -1, 2000}));
        for (int i = 0; i < 30; ++i)
            QVERIFY(!machine.connectS7());
        QCOMPARE(machine.timerIntervals(), (QList<int>{300000, -2, -1, -1, 300000}));

        machine.init();
        QCOMPARE(recorder.datasets.size(), 3);

        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 1), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0005"));
        machine.readState();
        QCOMPARE(machine.timerIntervals(), (QList<int>{1000, -2, -1, -1, 0}));
        QVERIFY(recorder.logsOfType(0).contains("Connecting to S7 Machine successfull"));
        QCOMPARE(recorder.all<StateV1>().size(), 1);
        QCOMPARE(recorder.all<StateV1>().first().state, 5);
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
        QTest::addColumn<int>("conditionRefresh");
        QTest::addColumn<int>("otherRefresh");
        QTest::addColumn<bool>("closing");

        // The PLC's DB103 holds 246 bytes, so every read of the condition block is refused.
        QTest::newRow("refused part read more often") << 100 << 200 << false;
        QTest::newRow("refused part read as often") << 200 << 200 << false;
        QTest::newRow("refused part read less often") << 400 << 200 << false;
        // Every part is read, and the PLC closes the connection after each answer.
        QTest::newRow("PLC closes after every answer") << 100 << 200 << true;
    }

    // A part whose reads fail, or a connection that ends after every answer, costs no other part
    // its reads: reconnecting does not restart the countdown of the other parts' timers. Counted
    // against the failing part's own reads, so a machine that runs late runs late for all alike.
    void failingPartLeavesTheOthersTheirRefresh()
    {
        QFETCH(int, conditionRefresh);
        QFETCH(int, otherRefresh);
        QFETCH(bool, closing);

        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", partsMap(conditionRefresh, otherRefresh));
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 4), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        plc.setDataBlock(2, opData(7200));
        plc.setDataBlock(103, QByteArray(closing ? 304 : 246, '\0'));
        if (closing)
            plc.setFault(S7SimulatedPlc::Fault::CloseAfterAnswer, 1);

        auto* machine = new S7Machine(s7TestAddress(4), 0, 1, {"DE"});
        S7Recorder recorder(machine);
        QVERIFY(machine->loadConfig(map));
        QThread thread;
        machine->moveToThread(&thread);
        connect(&thread, &QThread::finished, machine, &QObject::deleteLater);
        thread.start();
        QMetaObject::invokeMethod(machine, "init", Qt::QueuedConnection);

        const int conditionReads = 12;
        const auto attempts = [&recorder](const QString& reading) {
            return recorder.logsOfType(0).count(reading);
        };
        CORVANE_TRY_VERIFY_WITHIN(attempts(c_conditionAttempt) >= conditionReads, 60000);
        const int states = attempts(c_stateAttempt);
        const int opData = attempts(c_opDataAttempt);
        const int succeeded = recorder.all<GeneralV1>().size();
        const int conditions = recorder.all<ConditionDatasV2>().size();
        thread.requestInterruption();
        thread.quit();
        QVERIFY(thread.wait(CorvaneTest::deadline()));

        // Once per refresh would be conditionReads * conditionRefresh / otherRefresh; half of it
        // leaves room for timers that fire late.
        const int least = conditionReads * conditionRefresh / otherRefresh / 2;
        const QString counts = QStringLiteral("state %1, operating data %2 (%3 succeeded), at "
                                              "least %4 each")
                                   .arg(states)
                                   .arg(opData)
                                   .arg(succeeded)
                                   .arg(least);
        QVERIFY2(states >= least && opData >= least, qPrintable(counts));
        // Every read of the others succeeds, also one that comes right after another's answer
        // while the PLC is still closing that connection.
        QVERIFY2(succeeded >= opData - 1, qPrintable(counts));
        // The condition block is read only where it fits the PLC's data block.
        QCOMPARE(conditions > 0, closing);
    }

    void connectionEndedBeforeARequestIsRead_data()
    {
        QTest::addColumn<int>("answersPerConnection");
        QTest::addColumn<int>("states");
        QTest::addColumn<int>("connections");

        // The PLC ends a connection when a request comes after the first answer: each read but
        // the first finds the connection gone and is tried once on a new one.
        QTest::newRow("connection ended after its answer") << 1 << 3 << 3;
        // The PLC ends every connection at its first request: one attempt a read, no more.
        QTest::newRow("connection ended at once") << 0 << 0 << 3;
    }

    void connectionEndedBeforeARequestIsRead()
    {
        QFETCH(int, answersPerConnection);
        QFETCH(int, states);
        QFETCH(int, connections);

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
                 3 - states);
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
        machine.readState();
        plc.setFault(S7SimulatedPlc::Fault::ItemError, 0x0A);
        machine.readState();
        plc.setFault(S7SimulatedPlc::Fault::None);
        machine.readState();
        for (int i = 0; i < 2; ++i) {
            machine.readConditionValues(0);
            machine.readState();
        }
        QCOMPARE(burstLines(), QStringList());
        for (int i = 0; i < 5; ++i) {
            machine.readConditionValues(0);
            machine.readState();
        }
        QCOMPARE(
            recorder.logsOfType(1).filter(QRegularExpression("^Couldn't read condition")).size(),
            7);
        const QString block = "Condition block 0 (DB103, offset 0, 304 bytes)";
        QCOMPARE(burstLines(),
                 QStringList{block + " failed 3 reads in a row: PLC: address out of range. It is "
                                     "tried again at its refresh; the PLC's other parts are read "
                                     "as before."});
        // DB2 does not exist: its failures are a burst of their own.
        for (int i = 0; i < 3; ++i)
            machine.readOperatingData();
        QCOMPARE(burstLines().size(), 2);
        QVERIFY2(burstLines().at(1).startsWith("Operating data (DB2, offset 0, 24 bytes) failed "
                                               "3 reads in a row: PLC: item not available"),
                 qPrintable(burstLines().at(1)));

        plc.setDataBlock(103, QByteArray(304, '\0'));
        machine.readConditionValues(0);
        machine.readConditionValues(0);
        QCOMPARE(burstLines().size(), 3);
        QCOMPARE(burstLines().last(), block + " is read again after 7 failed reads.");

        // A new burst is told anew.
        plc.setDataBlock(103, QByteArray(246, '\0'));
        for (int i = 0; i < 3; ++i)
            machine.readConditionValues(0);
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

        auto* machine = new S7Machine(s7TestAddress(2), 0, 1, {"DE", "EN"});
        S7Recorder recorder(machine);
        QVERIFY(machine->loadConfig(map));
        QThread thread;
        machine->moveToThread(&thread);
        connect(&thread, &QThread::finished, machine, &QObject::deleteLater);
        thread.start();
        QMetaObject::invokeMethod(machine, "init", Qt::QueuedConnection);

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

        thread.requestInterruption();
        thread.quit();
        QVERIFY(thread.wait(CorvaneTest::deadline()));
    }
};

QTEST_GUILESS_MAIN(TestS7Machine)
#include "tst_s7machine.moc"
