/*
 * Checks HoldRules::decide against a table. Each row gives the facts of one ended try, the
 * expected row outcome, the machine's and the queue's hold actions, and the rule's name. The rows
 * build on one Facts variable, so a row keeps every field set before it until facts is reset with
 * HoldRules::Facts() or refused(). Each threshold is tried one below and exactly at its figure, so
 * reaching the figure is enough.
 */
#include "holdrules.h"

#include <QtTest>

using Outcome = HoldRules::Outcome;
using Probe = HoldRules::Probe;
using Row = HoldRules::Decision::Row;
using Hold = HoldRules::Decision::Hold;

// Declared so QTest::addColumn and QFETCH can carry these types in the data table.
Q_DECLARE_METATYPE(HoldRules::Facts)
Q_DECLARE_METATYPE(HoldRules::Decision::Row)
Q_DECLARE_METATYPE(HoldRules::Decision::Hold)

namespace {

// The facts of a refused row of a machine whose refusals do not yet hold anything.
HoldRules::Facts refused()
{
    HoldRules::Facts facts;
    facts.outcome = Outcome::Refused;
    facts.machineRefusedRows = 1;
    facts.machinesRefused = 1;
    return facts;
}

} // namespace

// The decision for every try that ends, rule by rule, at the edges of its thresholds.
class tst_HoldRules : public QObject
{
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
};

void tst_HoldRules::decide_data()
{
    QTest::addColumn<HoldRules::Facts>("facts");
    QTest::addColumn<Row>("row");
    QTest::addColumn<Hold>("machine");
    QTest::addColumn<Hold>("queue");
    QTest::addColumn<QString>("rule");

    // The documented figures: 16 rows refused over 2 s hold a machine; 2 machines refused and
    // nothing stored for 5 s hold the whole queue.
    const int rows = 16;
    const int span = 2000;
    const int machines = 2;
    const int quiet = 5000;

    // A default Facts is decided as stored: Done, with both holds kept.
    HoldRules::Facts facts;
    QTest::newRow("stored") << facts << Row::Done << Hold::Keep << Hold::Keep << "stored or judged";
    facts.machineHeld = true;
    facts.queueHeld = true;
    facts.probe = Probe::Queue;
    QTest::newRow("stored probe ends both holds")
        << facts << Row::Done << Hold::Release << Hold::Release << "stored or judged";
    facts = HoldRules::Facts();
    facts.outcome = Outcome::Judged;
    facts.machineHeld = true;
    QTest::newRow("judged for good ends the machine's hold")
        << facts << Row::Done << Hold::Release << Hold::Keep << "stored or judged";
    // With begunBeforeQueueHold set, the stored try releases the machine's hold but keeps the
    // queue's.
    facts = HoldRules::Facts();
    facts.machineHeld = true;
    facts.queueHeld = true;
    facts.begunBeforeQueueHold = true;
    QTest::newRow("stored on a connection made before no connection keeps the queue's hold")
        << facts << Row::Done << Hold::Release << Hold::Keep << "stored or judged";

    // With no connection, the row goes back in place. The queue is held if it was not, kept if it
    // was, and probed later if this try was its probe. A machine's probe with no connection probes
    // the machine again and holds the queue.
    facts = HoldRules::Facts();
    facts.outcome = Outcome::Unreachable;
    QTest::newRow("no connection holds the queue at once")
        << facts << Row::BackInPlace << Hold::Keep << Hold::Hold << "no connection";
    facts.queueHeld = true;
    QTest::newRow("no connection while held, not the probe")
        << facts << Row::BackInPlace << Hold::Keep << Hold::Keep << "no connection";
    facts.probe = Probe::Queue;
    QTest::newRow("no connection for the probe doubles the back-off")
        << facts << Row::BackInPlace << Hold::Keep << Hold::ProbeLater << "no connection";
    facts = HoldRules::Facts();
    facts.outcome = Outcome::Unreachable;
    facts.probe = Probe::Machine;
    facts.machineHeld = true;
    QTest::newRow("no connection for a machine's probe says nothing about the machine")
        << facts << Row::BackInPlace << Hold::ProbeAgain << Hold::Hold << "no connection";

    facts = refused();
    QTest::newRow("one refusal: the row waits alone")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Keep << "refused";
    // Both figures are needed: 16 rows over 1999 ms, or 15 over 60 s, leave the row alone. 16 over
    // exactly 2000 ms hold the machine.
    facts.machineRefusedRows = rows;
    facts.machineRefusedForMs = span - 1;
    QTest::newRow("machine refused often, but not for long")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Keep << "refused";
    facts.machineRefusedRows = rows - 1;
    facts.machineRefusedForMs = 60 * 1000;
    QTest::newRow("machine refused long, but not often")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Keep << "refused";
    facts.machineRefusedRows = rows;
    facts.machineRefusedForMs = span;
    QTest::newRow("machine refused often and long: it holds")
        << facts << Row::WaitForMachine << Hold::Hold << Hold::Keep << "machine refused";
    // Once the machine is held, the same facts only make the row wait for it, under the plain
    // "refused" rule.
    facts.machineHeld = true;
    QTest::newRow("a held machine's row refused waits for its machine")
        << facts << Row::WaitForMachine << Hold::Keep << Hold::Keep << "refused";

    facts = refused();
    facts.machineHeld = true;
    facts.probe = Probe::Machine;
    QTest::newRow("machine's fresh probe refused: its back-off doubles")
        << facts << Row::WaitForMachine << Hold::ProbeLater << Hold::Keep << "machine probe";
    facts.failedBefore = true;
    QTest::newRow("machine's probe that had failed before: the same back-off")
        << facts << Row::WaitForMachine << Hold::ProbeAgain << Hold::Keep << "machine probe";

    // 1 machine refused for 50 s, or 2 for 4999 ms, hold nothing. 2 for 5000 ms hold the queue,
    // and once it is held, the same facts keep it.
    facts = refused();
    facts.machinesRefused = machines - 1;
    facts.queueRefusedForMs = 10 * quiet;
    QTest::newRow("one machine refused for long: no outage")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Keep << "refused";
    facts.machinesRefused = machines;
    facts.queueRefusedForMs = quiet - 1;
    QTest::newRow("several machines refused, something stored a moment ago")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Keep << "refused";
    facts.queueRefusedForMs = quiet;
    QTest::newRow("several machines refused and nothing stored for a while: outage")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Hold << "several refused";
    facts.queueHeld = true;
    QTest::newRow("refused while the queue holds, not its probe")
        << facts << Row::WaitAlone << Hold::Keep << Hold::Keep << "refused";

    // A refused queue probe hands the turn to the next machine at the same back-off, and a silent
    // one after the shortest. Once roundComplete is set, the back-off doubles.
    facts = refused();
    facts.queueHeld = true;
    facts.probe = Probe::Queue;
    QTest::newRow("queue probe refused: the next machine's turn, same back-off")
        << facts << Row::WaitAlone << Hold::Keep << Hold::NextInTurn << "probe refused";
    facts.outcome = Outcome::Silent;
    QTest::newRow("queue probe silent: the next machine's turn after the shortest back-off")
        << facts << Row::WaitAlone << Hold::Keep << Hold::NextSoon << "probe refused";
    facts.outcome = Outcome::Refused;
    facts.roundComplete = true;
    QTest::newRow("queue probe refused, every machine tried: back-off doubles")
        << facts << Row::WaitAlone << Hold::Keep << Hold::ProbeLater << "probe refused";
    facts.machineHeld = true;
    QTest::newRow("queue probe of a held machine refused: it waits for its machine")
        << facts << Row::WaitForMachine << Hold::Keep << Hold::ProbeLater << "probe refused";
}

// All four parts of the decision are compared, with rule read as Latin-1 text.
void tst_HoldRules::decide()
{
    QFETCH(HoldRules::Facts, facts);
    QFETCH(Row, row);
    QFETCH(Hold, machine);
    QFETCH(Hold, queue);
    QFETCH(QString, rule);
    const HoldRules::Decision decision = HoldRules::decide(facts);
    QCOMPARE(decision.row, row);
    QCOMPARE(decision.machine, machine);
    QCOMPARE(decision.queue, queue);
    QCOMPARE(QString::fromLatin1(decision.rule), rule);
}

QTEST_GUILESS_MAIN(tst_HoldRules)
#include "tst_holdrules.moc"
