/*
 * Decides what becomes of one ended try by trying the rules in order. A stored or judged try, and
 * a try that found no connection, each decide everything and return at once. A refused or silent
 * try is judged first for its machine's hold and then for the whole queue's hold, and only then is
 * the row's wait chosen from the machine's resulting state. The one-argument overload uses the
 * default Settings thresholds. Any hold that no rule touches stays Keep.
 */
#include "holdrules.h"

HoldRules::Decision HoldRules::decide(const Facts& facts)
{
    return decide(facts, Settings());
}

HoldRules::Decision HoldRules::decide(const Facts& facts, const Settings& settings)
{
    using Row = Decision::Row;
    using Hold = Decision::Hold;
    Decision decision;

    // The queue's hold ends unless the try began before it held: with queueHeld and
    // begunBeforeQueueHold both true the queue stays Keep, so its hold and back-off stand.
    if (facts.outcome == Outcome::Stored || facts.outcome == Outcome::Judged) {
        decision.row = Row::Done;
        decision.machine = facts.machineHeld ? Hold::Release : Hold::Keep;
        decision.queue =
            facts.queueHeld && !facts.begunBeforeQueueHold ? Hold::Release : Hold::Keep;
        decision.rule = "stored or judged";
        return decision;
    }

    if (facts.outcome == Outcome::Unreachable || facts.outcome == Outcome::NoSocket) {
        decision.row = Row::BackInPlace;
        if (facts.probe == Probe::Machine)
            decision.machine = Hold::ProbeAgain;
        // A queue not yet held holds on any no-connection outcome, even a machine's probe. A queue
        // already held only moves its back-off on its own probe; any other row leaves it Keep.
        if (!facts.queueHeld)
            decision.queue = Hold::Hold;
        else if (facts.probe == Probe::Queue)
            decision.queue =
                facts.outcome == Outcome::NoSocket ? Hold::ProbeSoon : Hold::ProbeLater;
        decision.rule = "no connection";
        return decision;
    }

    // Refused or silent. The machine's part first: the row waits for its machine when that holds.
    bool machineHeld = facts.machineHeld;
    // With the defaults, 16 refused rows over 1500 ms do not hold the machine, while 16 rows over
    // 2000 ms do; both thresholds must be met.
    if (facts.probe == Probe::Machine) {
        decision.machine = facts.failedBefore ? Hold::ProbeAgain : Hold::ProbeLater;
        decision.rule = "machine probe";
    } else if (!machineHeld && facts.machineRefusedRows >= settings.machineRefusals &&
               facts.machineRefusedForMs >= settings.machineSpanMs) {
        decision.machine = Hold::Hold;
        machineHeld = true;
        decision.rule = "machine refused";
    }

    // A silent probe gives NextSoon whether or not the round is complete. Rule 6 counts only
    // Refused, never Silent.
    if (facts.probe == Probe::Queue) {
        decision.queue = facts.outcome == Outcome::Silent
                             ? Hold::NextSoon
                             : (facts.roundComplete ? Hold::ProbeLater : Hold::NextInTurn);
        decision.rule = "probe refused";
    } else if (facts.outcome == Outcome::Refused && !facts.queueHeld &&
               facts.machinesRefused >= settings.machinesForOutage &&
               facts.queueRefusedForMs >= settings.quietForOutageMs) {
        decision.queue = Hold::Hold;
        decision.rule = "several refused";
    }

    decision.row = machineHeld ? Row::WaitForMachine : Row::WaitAlone;
    // An empty rule means no earlier branch named one. When rules 5 and 6 both apply, "several
    // refused" is the name that stands.
    if (!*decision.rule)
        decision.rule = "refused";
    return decision;
}
