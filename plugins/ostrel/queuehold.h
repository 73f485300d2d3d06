#pragma once

#include "holdrules.h"
#include "uploadmachine.h"

#include <QSet>
#include <QString>

#include <functional>

#include <set>
#include <utility>

// The hold of the whole upload queue (rules 2, 3 and 6 of HoldRules): the evidence that the
// cloud fails for every machine, the back-off, and which machine's row is the next probe.
//
// While it holds, one probe goes at a time. A machine that was not failing before and was not
// refused in this outage is probed at most the shortest back-off after the last probe, however
// many refused machines wait, so a machine that comes back finds out at once (unless the tries
// meet no connection at all); of those, the one whose rows were stored most recently first. The
// others are probed in turn, one per back-off, which doubles once every machine with rows had its
// probe refused in a round, those whose tries go unanswered last; every other probe goes to the
// machine stored most recently, so that a cloud that is back is soon found out however many
// machines it refuses for their own reasons.
class QueueHold
{
public:
    // Machines with rows, by the sequence of their oldest.
    using ByAge = ByAgeIndex;

    enum class State
    {
        Open,
        Waiting, // nothing starts until the next probe is due
        Probing, // one row finds out whether the cloud takes rows again
    };

    bool isOpen() const { return m_state == State::Open; }
    State state() const { return m_state; }
    int backoffMs() const { return m_backoffMs; }
    quint64 outage() const { return m_outage; }
    quint64 round() const { return m_round; }
    // When the queue began to hold for no connection; -1 when it holds for refusals.
    qint64 unconnectedSinceMs() const { return m_unconnectedSinceMs; }

    // Evidence for rule 6: a row stored or judged clears it; a refusal of a machine that was not
    // failing adds its machine once. Returns the machines refused since the last row stored
    // when there were several: the cloud failed them together and takes rows again. An answer
    // to a try begun before the first of those refusals is older news and changes nothing.
    QSet<QString> noteAnswered(qint64 now, qint64 startedMs, int machinesForOutage);
    void noteRefusal(UploadMachine& machine, bool evidence, qint64 startedMs);
    int machinesRefused() const { return m_refusedMachines.size(); }
    qint64 refusedForMs(qint64 now) const;

    void hold(qint64 now, int baseMs, bool unconnected);
    void release();
    // The queue's part of a decision about its probe.
    void follow(HoldRules::Decision::Hold decision, qint64 now, int baseMs, int maxMs);

    // A machine has a row while the queue holds: a machine that may have come back is probed soon.
    void noteRows(const UploadMachine& machine);
    // Whether a try that ended met a connection to the cloud. While none does, a probe of any
    // machine tells the same, and none comes before its back-off. An answer to a try begun before
    // the last that met none came on a connection made before: it tells nothing new.
    void noteConnection(bool connected, qint64 startedMs);
    // Whether a machine's rows go unanswered, of any of its tables.
    using Silent = std::function<bool(const UploadMachine&)>;
    // Whether a probe may start now, and of which machine; null when none.
    UploadMachine* probe(const ByAge& byAge, qint64 now, int baseMs, const Silent& silent);
    void probeStarted() { m_probeRunning = true; }
    // The probe ended (or was cut off); `refused`: the cloud answered it with a refusal.
    void probeEnded(UploadMachine& machine, qint64 now, bool refused, bool countsInRound);
    bool probeRunning() const { return m_probeRunning; }
    bool roundComplete(const ByAge& byAge) const;
    // When the next probe is due; -1 when none waits for time.
    qint64 dueMs(int baseMs) const;

private:
    // How good a probe the machine's row is: the lower, the better; -1 when it is none now.
    int rank(const UploadMachine& machine, bool silent) const;
    // A machine that was not failing and was not refused in this outage, with a fresh row.
    bool mayHaveComeBack(const UploadMachine& machine) const;

    State m_state = State::Open;
    int m_backoffMs = 0;
    qint64 m_unconnectedSinceMs = -1;
    qint64 m_dueMs = 0;
    bool m_probeRunning = false;
    // Probes in this outage: every other one goes to the best machine.
    quint64 m_probes = 0;
    qint64 m_probeEndedMs = 0;
    // A machine that may have come back may have rows.
    bool m_cameBack = false;
    bool m_unconnected = false;
    qint64 m_unconnectedStartedMs = -1;
    quint64 m_outage = 1;
    quint64 m_round = 1;
    // Refusals counted per answer epoch: machines (not tables) refused since the last row stored.
    quint64 m_epoch = 1;
    QSet<QString> m_refusedMachines;
    qint64 m_refusedSinceMs = -1;
    qint64 m_lastAnsweredMs = -1;
};
