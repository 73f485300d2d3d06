#include "s7testmap.h"
#include "tests/support/testdeadline.h"

#include <QtTest>

namespace {

// State and operating data every 100 ms, the conditions of DB103 every 500 ms.
const QByteArray c_map = "<State><DB>1</DB><Offset>0</Offset><Refresh>100</Refresh></State>"
                         "<OpData><DB>2</DB><Offset>0</Offset><Refresh>100</Refresh></OpData>"
                         "<ConditionComponents><DB>103</DB><Offset>0</Offset><Refresh>500</Refresh>"
                         "<ConditionComponent><Values DATATYPE=\"REAL\"/></ConditionComponent>"
                         "</ConditionComponents>";
const QString c_block = QStringLiteral("Condition block 0 (DB103, offset 0, 4 bytes)");

} // namespace

// What a poller tells of a part read less than it asks, through the real client against the
// simulated PLC on TCP: as it begins and as it ends, as account lines.
class TestS7MachineLines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerDatasetTypes(); }

    // A part whose reads the PLC leaves unanswered while it answers the others is held for its
    // share of the PLC's time, told when the hold begins; once the block answers again, it is
    // read and told so. A PLC that answers every read in 0.7 s, in pieces, leaves its parts less
    // than half their refresh: told, and told again when it is quick again.
    void readLessThanItAsks_data()
    {
        QTest::addColumn<bool>("wholePlc");
        QTest::addColumn<S7SimulatedPlc::Fault>("fault");
        QTest::addColumn<int>("parameter");
        QTest::addColumn<QString>("begins");
        QTest::addColumn<QString>("ends");

        QTest::newRow("a part held for its share")
            << false << S7SimulatedPlc::Fault::SilentOnRead << 0
            << c_block + " is read less often than its refresh: it failed "
            << c_block + " is read again after ";
        QTest::newRow("a PLC answering in 0.7 s")
            << true << S7SimulatedPlc::Fault::AnswerInPieces << 100
            << "of the PLC's parts are read less often than half their refresh, "
            << "The PLC's parts are read at their refresh again; ";
    }

    void readLessThanItAsks()
    {
        QFETCH(bool, wholePlc);
        QFETCH(S7SimulatedPlc::Fault, fault);
        QFETCH(int, parameter);
        QFETCH(QString, begins);
        QFETCH(QString, ends);

        QTemporaryDir dir;
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 1), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        plc.setDataBlock(2, QByteArray(24, '\0'));
        plc.setDataBlock(103, QByteArray(4, '\0'));
        S7PollerThread poller(s7TestAddress(1));
        QVERIFY(poller.start(writeMap(dir, "m.xml", c_map)));
        // Read as a healthy PLC first, so that its answers are learned.
        CORVANE_TRY_VERIFY(poller.recorder.all<GeneralV1>().size() >= 20);
        if (wholePlc)
            plc.setFault(fault, parameter);
        else
            plc.setBlockFault(103, fault, parameter);

        const auto told = [&poller](const QString& text) {
            QStringList lines;
            for (const auto& line : poller.recorder.logs)
                if ((line.first & S7Machine::E_Account) && line.second.contains(text))
                    lines.append(line.second);
            return lines;
        };
        CORVANE_TRY_VERIFY_WITHIN(!told(begins).isEmpty(), 120000);
        if (wholePlc)
            plc.setFault(S7SimulatedPlc::Fault::None);
        else
            plc.setBlockFault(103, S7SimulatedPlc::Fault::None);
        CORVANE_TRY_VERIFY_WITHIN(!told(ends).isEmpty(), 120000);
        QVERIFY(poller.stop());
        QCOMPARE(told(begins).size(), 1);
        QCOMPARE(told(ends).size(), 1);
    }

    // A block whose reads the PLC resets, while it answers the others: the block's failures
    // are told, and the PLC is never said to answer again, since no line said it was away.
    void partsConnectionEndsTellNoReturn()
    {
        QTemporaryDir dir;
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 2), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0002"));
        plc.setDataBlock(2, QByteArray(24, '\0'));
        plc.setDataBlock(103, QByteArray(4, '\0'));
        plc.setBlockFault(103, S7SimulatedPlc::Fault::ResetMidAnswer);
        S7PollerThread poller(s7TestAddress(2));
        QVERIFY(poller.start(writeMap(dir, "m.xml", c_map)));
        const int conditionPart = 2;
        CORVANE_TRY_VERIFY_WITHIN(poller.failuresInARow(conditionPart) >= 4, 120000);
        const int states = poller.recorder.all<StateV1>().size();
        CORVANE_TRY_VERIFY(poller.recorder.all<StateV1>().size() > states + 10);
        QVERIFY(poller.stop());
        const QStringList warnings = poller.recorder.logsOfType(S7Machine::E_Warning);
        QVERIFY2(!warnings.filter(QRegularExpression("^Couldn't read condition values")).isEmpty(),
                 qPrintable(warnings.join('\n')));
        QVERIFY2(warnings.filter(QRegularExpression("^The PLC answers again")).isEmpty(),
                 qPrintable(warnings.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestS7MachineLines)
#include "tst_s7machinelines.moc"
