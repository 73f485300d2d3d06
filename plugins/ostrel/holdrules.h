#pragma once

#include <QtGlobal>

// When rows wait instead of going to the cloud: the states of the holds and the one function
// that decides, for every try of a row that ends, what becomes of the row, of its machine's hold
// and of the hold of the whole queue.
//
// A refusal belongs to its machine: a machine whose rows keep being refused holds its own rows
// and sends one probe per back-off of its own, while the other machines' rows go on at once. The
// whole queue holds only when the cloud cannot be reached, or when it refused rows of several
// machines it had been storing and stored nothing for a while; then one probe goes per back-off,
// taken from the machines with rows waiting in turn, and the back-off doubles only once every one
// of them has had its probe refused.
//
// The machine a rule holds is a machine's rows of one table: a cloud that refuses one table (a
// part of it that is down) holds those rows alone, and the machine's other tables go on. Rule 6
// counts machines, not tables.
//
// The rules, in the order they are tried (each with the reason for it):
//
//   1 "stored or judged"   The row was stored, or answered for good (400, 200), or failed for a
//                          reason that waiting does not mend (a certificate that does not verify,
//                          too many redirects, an oversized answer): the row is done, and its
//                          machine's hold and the whole queue's hold end; a hold for no
//                          connection only when the try began after it held.
//                          Why: the cloud takes rows again, or gave a verdict that holding rows
//                          would only delay. A try begun before a hold for no connection was
//                          answered on a connection made before: it says nothing of new ones,
//                          and ending the hold on it would start every row and a new hold with
//                          the shortest back-off again, a probe a second.
//   2 "no connection"      No connection could be made: the row goes back to its place, not
//                          counted as failed; the whole queue holds, or its back-off doubles when
//                          this was its probe. When the process could not even open a socket (it
//                          has no descriptor left), the next probe comes after the shortest
//                          back-off instead.
//                          Why: it says nothing about the row or its machine, and every other row
//                          would meet the same; rotating over machines would learn nothing. A
//                          shortage of descriptors is the connector's own and passes when its
//                          load does; a probe then costs the cloud nothing.
//   3 "probe refused"      The probe of the whole queue was refused: the next machine with rows
//                          waiting has the next probe; the back-off doubles once each of them had
//                          its probe refused in this round. A probe that heard nothing within its
//                          own short time limit is followed by the next machine's after the
//                          shortest back-off.
//                          Why: one machine refused says nothing about the others, and a silent
//                          machine, which says nothing about the cloud, must not hold a round for
//                          a whole transfer time limit or a back-off.
//   4 "machine probe"      A held machine's probe was refused or silent: its back-off doubles,
//                          unless the probe had failed before (a row the cloud keeps refusing
//                          decides nothing).
//   5 "machine refused"    A machine not held had c_machineRefusals different rows refused (or
//                          silent until their time limit) in a row, none of its rows stored for
//                          c_machineSpanMs since the first: it holds on its own.
//                          Why: both together: a cloud that refuses a share of the rows at random
//                          refuses several rows of a quick machine in a row now and then, but
//                          stores another of its rows within a second; a slow machine needs the
//                          count, since a few seconds pass between two of its rows anyway: one
//                          refused half the time refuses 16 in a row once in 65,000 rows.
//   6 "several refused"    The cloud answered rows of c_machinesForOutage machines or more with a
//                          refusal, each the first since that machine's rows were stored, and
//                          stored no row for c_quietForOutageMs: the whole queue holds.
//                          Why: a cloud that refuses everything is one outage with one probe per
//                          back-off, not one probe per machine. Only a turn for the worse of
//                          machines the cloud was storing is evidence: machines that kept failing
//                          before, or whose rows it never took, tell nothing new, and good machines
//                          that idle store nothing without anything being wrong. Silence is no
//                          evidence either: a machine the cloud keeps without answering is that
//                          machine's trouble.
//   7 "refused"            Otherwise a refused or silent row waits its own back-off, or its
//                          machine's hold when the machine holds.
//
// "Refused" is any failure that may pass after a connection was made: 408, 429, 5xx, a reset, a
// reply that is not HTTP. "Silent" is a try that heard nothing until its time limit. A row counts
// once for rules 5 and 6 however often it fails, so one row the cloud keeps refusing never holds
// anything.
class HoldRules
{
public:
    // Different rows of one machine refused in a row, and for how long, before it holds alone.
    static constexpr int c_machineRefusals = 16;
    static constexpr int c_machineSpanMs = 2000;
    // Machines refused while nothing was stored, and for how long, before the whole queue holds.
    static constexpr int c_machinesForOutage = 2;
    static constexpr int c_quietForOutageMs = 5000;

    enum class Outcome
    {
        Stored,
        Judged,
        Refused,
        Silent, // nothing heard until the try's time limit
        Unreachable,
        NoSocket, // unreachable because the process has no descriptor left
    };
    enum class Probe
    {
        None,
        Machine,
        Queue,
    };

    // The thresholds of rules 5 and 6; tests shorten the spans.
    struct Settings
    {
        int machineRefusals = c_machineRefusals;
        int machineSpanMs = c_machineSpanMs;
        int machinesForOutage = c_machinesForOutage;
        int quietForOutageMs = c_quietForOutageMs;
    };

    // What is known when a try ends; the counts include this try.
    struct Facts
    {
        Outcome outcome = Outcome::Stored;
        Probe probe = Probe::None;
        // The row had failed before this try.
        bool failedBefore = false;
        bool machineHeld = false;
        bool queueHeld = false;
        // The try began before the whole queue held for no connection: it was answered on a
        // connection made before, while new ones fail.
        bool begunBeforeQueueHold = false;
        // Different rows of the machine refused since its last row was stored or judged, and the
        // time since the first of those tries began (or since that row, when it came later).
        int machineRefusedRows = 0;
        qint64 machineRefusedForMs = 0;
        // Machines refused since the last row of any machine was stored or judged, each the first
        // refusal since that machine's rows were stored (rule 6), and the time since then (or
        // since the first of those tries began, when it came later).
        int machinesRefused = 0;
        qint64 queueRefusedForMs = 0;
        // A probe of the whole queue: every machine with rows waiting had its probe refused in
        // this round, this one included.
        bool roundComplete = false;
    };

    struct Decision
    {
        enum class Row
        {
            Done,
            BackInPlace,    // not failed: its place in the queue
            WaitAlone,      // its own back-off, then its place
            WaitForMachine, // its place among its held machine's rows
        };
        enum class Hold
        {
            Keep,
            Release,
            Hold,
            ProbeAgain, // the next probe after the same back-off
            ProbeLater, // the next probe after the back-off doubled
            ProbeSoon,  // the next probe after the shortest back-off
            NextInTurn, // the queue's next probe, another machine's, after the same back-off
            NextSoon,   // the queue's next probe, another machine's, after the shortest back-off
        };
        Row row = Row::Done;
        Hold machine = Hold::Keep;
        Hold queue = Hold::Keep;
        // The rule that decided, as named above: for the debug line and the tests.
        const char* rule = "";
    };

    static Decision decide(const Facts& facts, const Settings& settings);
    static Decision decide(const Facts& facts);
};
