#pragma once

#include "gatheredline.h"
#include "permissionhold.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <functional>
#include <set>
#include <tuple>
#include <utility>

// Whether a machine's datasets go on to the rows, wait for its permission, or are dropped; and
// which machine is asked when. The cloud's answer per machine is kept (a bounded number of them);
// a machine without one has its datasets held until it comes.
//
// Questions run side by side, each with the transfer's time limit. A machine asked for the first
// time, or again after an answer, takes one of c_questions places; one whose last question went
// unanswered or was not readable is asked again in a lane of c_reaskQuestions places of its own,
// so however many questions the cloud leaves unanswered, the places for new machines stay free.
// A new machine waits at most c_patienceMs for a place: the question that has waited longest
// without an answer then gives its place up and is asked again in the lane. No machine is asked
// again within the re-ask interval of its last question, unless its question gave up its place.
// Failed questions are told together, as the holds of rows are.
//
// The owner asks for the next question, tells how each ended and asks when something falls due.
// Time is measured on the owner's clock by its distance: a clock set back counts as time passed.
class PermissionGate
{
public:
    using Clock = std::function<QDateTime()>;

    enum class Answer
    {
        Allowed,
        NotAllowed,
        Undecided,
    };
    enum class Offer
    {
        Send,    // allowed, and nothing of it waits: the dataset goes on now
        Held,    // waits for the machine's answer
        Dropped, // the machine is not allowed
    };
    enum class Ending
    {
        Enabled,
        Disabled,
        Failed,   // no answer in time, or none that could be read
        Stopping, // given up without an answer at the stop
    };
    struct Question
    {
        QString machine;
        // The open question to end first: it gave its place up to this one.
        QString giveUp;
        // Never asked before: its question is told.
        bool first = false;
    };

    static constexpr int c_questions = 8;
    static constexpr int c_reaskQuestions = 4;
    static constexpr int c_patienceMs = 1000;
    static constexpr int c_defaultRecheckMs = 10000;
    // Machines whose answer is kept; names come from outside, so the oldest answers are
    // forgotten beyond this (a machine forgotten is asked again).
    static constexpr int c_defaultKnownMachines = 10000;
    // A time of forgetting answers is told with its count once none was forgotten for this long.
    static constexpr int c_forgettingQuietMs = 60 * 1000;

    explicit PermissionGate(Clock clock);

    void setClock(Clock clock);
    // A key fetched in this run: every answer is renewed after the re-ask interval.
    void setKeyIsNew(bool fetched) { m_keyIsNew = fetched; }
    void setRecheckInterval(int ms) { m_recheckMs = qMax(0, ms); }
    void setKnownMachines(int machines) { m_knownLimit = qMax(1, machines); }
    void setLimits(int perMachine, int total) { m_hold.setLimits(perMachine, total); }
    void setLineIntervals(int gatherMs, int intervalMs)
    {
        m_failures.setIntervals(gatherMs, intervalMs);
    }

    Offer offer(const QString& machine, const QVariant& data);
    // The next question to start now; false when none may.
    bool nextQuestion(Question* question);
    // The machine's open question ended. Gives its held datasets once its answer is known:
    // `allowed` says whether they go on or are discarded. `failure` says why a failed question
    // failed. `told` is set when the answer is new or changed.
    std::deque<HeldDataset> answered(const QString& machine, Ending ending, const QString& failure,
                                     bool* allowed, bool* told);
    // A question asked outside the turn, whose caller waits for it; its answer is not kept.
    void questionStarted(const QString& machine);
    void questionEnded(const QString& machine);

    // Milliseconds until a question may start or a line is due; -1 when nothing waits.
    qint64 msUntilDue() const;
    void tellDue();

    Answer permission(const QString& machine) const;
    bool isOpen(const QString& machine) const;
    int openQuestions() const { return int(m_freshOpen.size()) + m_reaskOpen + m_outsideOpen; }
    int heldDatasets(const QString& machine) const { return m_hold.held(machine); }
    int heldTotal() const { return m_hold.total(); }
    qint64 droppedInAll() const { return m_hold.droppedInAll(); }
    // Machines waiting for a question in the places for new machines and renewals.
    int waitingFresh() const { return int(m_freshTurn.size()); }
    int knownMachines() const { return m_knownCount; }
    // Machines waiting for a question: new ones and renewals first, then those asked again.
    QStringList turn() const;
    // Machines with any record (for tests of the pruning).
    int rememberedMachines() const { return m_records.size(); }
    // Datasets dropped since dropping last started; logs the end of dropping when there were.
    int endDropping() { return m_hold.endDropping(); }
    // Answers forgotten since forgetting last started; logs their count when there were.
    int endForgetting();

private:
    enum class Open
    {
        None,
        Fresh,
        Reask,
        Outside,
    };
    // A place in a turn: its class (new machines before renewals), from when on it may be asked
    // (ms of the gate's time) and in which order it came among those due at once.
    using TurnKey = std::tuple<int, qint64, quint64>;
    using Turn = std::set<std::pair<TurnKey, QString>>;

    struct Record
    {
        Answer answer = Answer::Undecided;
        qint64 lastAskedMs = -1;
        Open open = Open::None;
        qint64 openSinceMs = 0;
        // Its last question failed: it is asked again in the lane; at once when it gave up its
        // place to a new machine.
        bool failedLast = false;
        bool gaveUp = false;
        bool holding = false;
        bool inTurn = false;
        bool inReaskTurn = false;
        TurnKey key;
    };

    qint64 nowMs() const;
    Record& record(const QString& machine);
    void holdDataset(const QString& machine, Record& record, const QVariant& data);
    bool recentlyAsked(const Record& record, qint64 now) const;
    void enterTurn(const QString& machine, Record& record, qint64 now);
    void leaveTurn(const QString& machine, Record& record);
    // The first machine of the turn that may be asked now, or the earliest due; end when none.
    Turn::const_iterator firstDue(const Turn& turn, qint64 now) const;
    void start(const QString& machine, Record& record, Open open, qint64 now, Question* question);
    void close(const QString& machine, Record& record);
    void setAnswer(const QString& machine, Record& record, Answer answer);
    void prune(qint64 now);

    Clock m_clock;
    // The gate's time: the distance the clock has moved, whichever way.
    mutable QDateTime m_lastClock;
    mutable qint64 m_elapsedMs = 0;
    bool m_keyIsNew = false;
    int m_recheckMs = c_defaultRecheckMs;
    int m_knownLimit = c_defaultKnownMachines;
    PermissionHold m_hold;
    QHash<QString, Record> m_records;
    int m_recordsAfterPruning = 0;
    // The machines with an answer, in the order their answers came first.
    std::deque<QString> m_answerOrder;
    int m_knownCount = 0;
    int m_forgotten = 0;
    qint64 m_lastForgottenMs = 0;
    Turn m_freshTurn;
    Turn m_reaskTurn;
    quint64 m_nextTurn = 0;
    // Open questions in the places for new machines, by when they began; the lane's count.
    std::set<std::pair<qint64, QString>> m_freshOpen;
    int m_reaskOpen = 0;
    int m_outsideOpen = 0;
    GatheredLine m_failures;
};
