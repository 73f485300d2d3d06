#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <deque>
#include <functional>
#include <map>
#include <set>

// One dataset that waits for its machine's permission, with the time it came in: the cloud gets
// that time as the row's envelope time, not the time of its release.
struct HeldDataset
{
    QVariant data;
    QDateTime arrived;
    quint64 sequence = 0;
};

// Datasets of machines whose permission is not known yet, per machine in arrival order, and the
// turn in which the cloud is asked about those machines. Questions about several machines run
// side by side, and one can take as long as the transfer time limit; the turn makes sure that
// a machine whose question is slow or fails does not keep the others from being asked: the
// machine waiting longest goes first, one whose question has just ended goes to the back, one
// whose question is open is not asked again. No machine is asked again within the re-ask
// interval of its last question. The bounds keep a long wait from growing without limit, and
// every step costs the same however many machines wait.
class PermissionHold
{
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int c_defaultPerMachine = 1000;
    static constexpr int c_defaultTotal = 10000;
    static constexpr int c_defaultRecheckMs = 10000;

    explicit PermissionHold(Clock clock);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setLimits(int perMachine, int total);
    void setRecheckInterval(int ms) { m_recheckMs = ms; }

    // Keeps the dataset until its machine's permission is known. A machine at its own limit
    // loses its oldest dataset; when all together are at the limit, the oldest of all goes.
    void hold(const QString& machine, const QVariant& data);
    // Takes every dataset of the machine out, in arrival order; the machine leaves the turn.
    // Ends a time of dropping once the hold is half empty again.
    std::deque<HeldDataset> release(const QString& machine);

    int held(const QString& machine) const;
    int total() const { return m_total; }
    // Machines waiting for a question, in turn order.
    QStringList turn() const;

    // The question about the machine starts now / has ended (with or without an answer).
    void questionStarted(const QString& machine);
    void questionEnded(const QString& machine);
    bool recentlyAsked(const QString& machine) const;
    // The machine to ask now: the first in turn whose question is not open and that was not
    // asked within the re-ask interval; false when none may be asked yet.
    bool nextToAsk(QString* machine) const;
    // Milliseconds until nextToAsk names a machine; -1 when no machine waits.
    qint64 msUntilNextQuestion() const;

    // Datasets dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();

    // Machines whose last question is remembered (for tests of the pruning).
    int rememberedQuestions() const { return m_lastAsked.size(); }

private:
    // Where a machine stands in turn: from when on it may be asked (ms since the epoch of the
    // clock), and in which order it came among those due at once.
    using TurnPlace = std::pair<qint64, quint64>;

    // `incoming` is the machine whose dataset makes the room; it stays in its place in turn.
    void dropOldest(const QString& machine, const QString& incoming);
    qint64 msSinceAsked(const QString& machine) const;
    // The whole hold and every machine's part are at most half full.
    bool hasRoomAgain() const;
    // Puts the machine at the back of the turn, due once its re-ask interval has passed.
    void enterTurn(const QString& machine);
    void leaveTurn(const QString& machine);
    // The machine's first dataset changed; keeps the index of the oldest datasets.
    void reindex(const QString& machine, quint64 oldFront);

    Clock m_clock;
    int m_perMachine = c_defaultPerMachine;
    int m_totalLimit = c_defaultTotal;
    int m_recheckMs = c_defaultRecheckMs;
    QHash<QString, std::deque<HeldDataset>> m_held;
    // Each machine's oldest dataset, by its sequence: the oldest of all is found at once.
    std::map<quint64, QString> m_oldest;
    std::set<std::pair<TurnPlace, QString>> m_turn;
    QHash<QString, TurnPlace> m_turnPlace;
    quint64 m_nextTurn = 0;
    // Machines whose question is open.
    QSet<QString> m_open;
    // Machine names come from outside: entries that no longer hold a machine back are pruned
    // whenever the table has doubled since the last pruning.
    QHash<QString, QDateTime> m_lastAsked;
    int m_lastAskedAfterPruning = 0;
    int m_total = 0;
    int m_dropped = 0;
    quint64 m_nextSequence = 0;
};
