#pragma once

// When each part of one PLC's map (the state, the operating data, each block) is read next, and
// what an installer is told about its reads. Every part keeps its own tick on a monotonic clock:
// a healthy part is read at its refresh, a part that fails once at its next tick, and a part whose
// failures repeat backs off on its own, so the PLC's other parts keep their refresh. A read the
// PLC left unanswered is the part's own failure only as far as the evidence says so: a link that
// loses answers loses them for every part, so a part is charged for its unanswered reads only by
// how much more often they fail than the other parts' reads do. The schedule starts nothing
// itself: the poller asks it which part is due and tells it how each read went, and so does the
// simulation that proves it in virtual time.

#include "plugins/lws7/s7episodelines.h"
#include "plugins/lws7/s7lateparts.h"

#include <QString>
#include <QStringList>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

class S7PartSchedule
{
public:
    // Longest pause between tries of a part whose failures repeat, unless the map asks for a
    // longer refresh or its tries hold the PLC: a block fixed on the PLC is read again within it.
    static constexpr int c_maxPartBackOffMs = 6000;
    // A read that takes this long keeps the PLC's other parts waiting noticeably.
    static constexpr int c_slowReadMs = 1000;
    // The time a part's failed reads may keep the PLC's other parts waiting beyond a tenth of
    // the time: one read left unanswered until the client's time-out, so that a blip, or
    // failures that come now and then, at random, cost the part nothing more than the reads that
    // failed.
    static constexpr int c_failureAllowanceMs = 3000;
    // A part held for its own failures is tried again at most this long after its last try
    // began (or at its next tick, when its refresh is longer): a part whose trouble ends is read
    // again within the 10 s in which every part is read after a fault ends.
    static constexpr int c_longestTryGapMs = 9000;

    // How a read failed: refused by the PLC (it answered, so its link works and the block is at
    // fault), or unanswered (no answer within the time-out, an answer broken or cut off), which
    // may be the link's doing.
    enum class Failure
    {
        Refused,
        Unanswered,
    };

    // Adds a part of the given refresh and returns its index, from 0 in the order added. where
    // names it in the lines about it. A part is read only once poll() started it.
    int addPart(const QString& where, int refresh);
    int partCount() const { return int(m_parts.size()); }
    int refresh(int part) const { return m_parts.at(part).refresh; }
    // Starts reading the part at its refresh from nowMs on, the first time one refresh later. A
    // part of a negative refresh is never read.
    void poll(int part, qint64 nowMs);
    bool polled(int part) const { return m_parts.at(part).polled; }

    // The part to read at nowMs, or -1: of the parts due, the one due first; when the read needs
    // a new connection (connecting), the parts whose reads fail after the others. A part whose
    // last read failed, but for a first failure in a while, is due from failingFromMs on at the
    // earliest: the connection such a read may end is set up again at the pace of connects (see
    // S7ConnectBackOff), and the PLC's other parts need it.
    int duePart(qint64 nowMs, bool connecting = false, qint64 failingFromMs = 0) const;
    // When the next part is due on the monotonic clock, or -1 when no part is read.
    qint64 nextDueMs(qint64 failingFromMs = 0) const { return next(failingFromMs).second; }
    // When the part is due (-1 when it is never read).
    qint64 dueMs(int part) const;
    // When the first of the other parts is due (-1 when none is read).
    qint64 othersDueMs(int part) const;
    qint64 failuresInARow(int part) const { return m_parts.at(part).failuresInARow; }
    // Whether the part is held for its own failures: its tries ask whether its block is back,
    // and wait no longer for an answer than the PLC's answers ask.
    bool probing(int part) const;
    // The share of a read of the part left unanswered at nowMs that its own trouble explains,
    // from 0 to 1: how much more often its requests of the last minute or so went unanswered
    // than the other parts' (1 when no other part is read). Requests, not reads: a block of
    // several PDUs meets a link's loss in each.
    double ownShare(int part, qint64 nowMs) const;

    // The part was read from startMs to endMs, in the given requests (PDUs). Returns the lines to
    // log as warnings: the part's return after a burst of failures, the start and end of a run of
    // slow answers.
    QStringList readSucceeded(int part, qint64 startMs, qint64 endMs, int requests = 1);
    // How a failed read of the part with error at nowMs is told: as a warning with the text to
    // append to its line (the count of the failures not told since), or as a debug line (none).
    // Told are the first failure of a burst, at most once a minute (the third tells the burst,
    // at most once a minute as well), and a failure whose reason changed, at most three a
    // minute (see S7FailureLines).
    std::optional<QString> tellsFailure(int part, const QString& error, qint64 nowMs) const;
    // The part's read failed with error. Returns the lines to log as warnings: the third failure
    // in a row, or the one that holds the part for its share of the PLC's time, is told once,
    // with what follows.
    QStringList readFailed(int part, qint64 startMs, qint64 endMs, const QString& error,
                           Failure failure = Failure::Unanswered, int requests = 1);
    // The PLC ended the connection at the part's read before it had answered anything on it:
    // told by the connection's back-off as the PLC's failure while no part is read. The part had
    // its turn and is due at its next tick, so the next connect is another part's when one is
    // due; once the PLC answers another part, the read is counted as the part's failure after
    // all, since its block made the PLC end the connection.
    void readEndedConnection(int part, qint64 startMs, qint64 endMs, const QString& error);
    // The connect that followed a failed read failed as well, at nowMs: the PLC went away, and
    // the read failed with it, not through the part's fault. The part is as before that read,
    // and due from now on, behind the parts that were due before.
    void plcWentAway(qint64 nowMs);

    // The pause after the given failures in a row of a part of the given refresh: none after
    // the first (the part is read at its next tick), then doubling, up to the larger of the
    // refresh and c_maxPartBackOffMs.
    static qint64 backOffMs(int refresh, qint64 failures);

private:
    struct Part
    {
        QString where;
        int refresh = -1;
        bool polled = false;
        // Read at least once, on its tick or when asked.
        bool used = false;
        qint64 dueMs = 0;
        qint64 failuresInARow = 0;
        // Of those, the ones its own trouble explains: they back it off and make it wait for the
        // pace of connects, where failures the link explains do not.
        qint64 ownInARow = 0;
        // Its run of failed reads was told (by its third failure or its hold).
        bool runBegun = false;
        // Its requests of the last minute or so, and its reads left unanswered, each weighing
        // less as it grows older, as of seenAtMs.
        double seenRequests = 0;
        double seenUnanswered = 0;
        qint64 seenAtMs = 0;
        // When its last read failed, and whether one had failed shortly before that: a part
        // whose failures come often is read only when the connection its read may end can be
        // set up again at the pace of connects.
        qint64 lastFailureMs = std::numeric_limits<qint64>::min() / 2;
        bool failedShortlyBefore = false;
        // The part's failed reads since the last good read of any part.
        qint64 failedSinceAnswer = 0;
        QString lastError;
        // What is told of its failed reads, of its runs of three failed reads or more, and of
        // its runs of slow answers.
        S7FailureLines failureLines;
        S7EpisodeLines runs;
        S7EpisodeLines slowRuns;
        qint64 slowInARow = 0;
        // The part's share of the PLC's time for failed reads, in milliseconds of the clock: it
        // grows with the time that passes up to the allowance, and a failed read takes ten
        // times the time it kept another part waiting, due while it held the PLC (as far as its
        // own trouble explains the failure). Below zero the part waits until it is back at zero,
        // c_longestTryGapMs at most. A failed read that kept no part waiting costs nothing.
        qint64 credit = 10 * qint64(c_failureAllowanceMs);
        // When it is tried again at the latest after its last failed read: within the time
        // in which a part is read after its trouble ends.
        qint64 latestDueMs = 0;
        qint64 creditAtMs = 0;
        // What the part's failures since the last good read of another part took from its share:
        // given back when it turns out that they failed with the PLC (every part failed, or the
        // PLC went away).
        qint64 refundable = 0;
    };

    // Counts a read of the part at nowMs in the given requests, unanswered or not, into its
    // recent ones.
    static void seen(Part* part, qint64 nowMs, bool unanswered, int requests);
    // The part's recent reads and unanswered ones as of nowMs.
    static std::pair<double, double> seenAt(const Part& part, qint64 nowMs);
    // The part due first and when; -1 and -1 when none is read.
    std::pair<int, qint64> next(qint64 failingFromMs) const;
    // Whether the part's reads wait for the pace of connects: its failures repeat.
    bool heldByPace(int part) const;
    // When the part is due, a part held by the pace from failingFromMs on at the earliest.
    qint64 dueFrom(int part, qint64 failingFromMs) const;
    static void refill(Part* part, qint64 nowMs);
    // Whether the part's run of failed reads is told now, as it reaches three, is held for its
    // share (held) or goes on: the runs not told before it.
    static std::optional<qint64> runTold(Part* part, qint64 nowMs, bool held = false);
    // What a line of a run adds about the runs not told before it.
    static QString moreRuns(qint64 untold, const QString& what);
    // The line that tells the third failure in a row of the part, whose last read took tookMs,
    // ending with end.
    static QString burstLine(const Part& part, qint64 tookMs, const QString& end);
    // The line that tells the part held for its share of the PLC's time after a try that kept
    // the other parts waiting keptMs.
    static QString holdLine(const Part& part, qint64 keptMs);
    // Whether the part's last read failed or ended the connection.
    bool failingNow(int part) const;
    static void refund(Part* part);
    // The part's first tick after the read's start and at or after its end, on the ticks its due
    // time set.
    static qint64 nextTick(const Part& part, qint64 startMs, qint64 endMs);
    // The parts read on their ticks or read at all.
    int partsInUse() const;
    // An unanswered read at nowMs was taken for the link's doing: the lines that tell the link
    // losing answers, as it begins. And the line that tells it ends, a minute after the last.
    QStringList linkLost(qint64 nowMs);
    QStringList linkSound(qint64 nowMs);
    // Whether nothing on the PLC is read: every part failed since the last good read, or two
    // parts at least, since a part read less often may not have been tried.
    bool plcFailing() const;
    // Whether the PLC failed as a whole until the good read of the part: nothing was read, and
    // either the part failed too or the failures lasted until a part was tried again.
    bool failedAsAWhole(int part) const;

    std::vector<Part> m_parts;
    S7LateParts m_late;
    // The PLC's answers going missing across its parts, taken for its link's doing: when the
    // last such failure was, and what is told of it.
    qint64 m_linkLossMs = std::numeric_limits<qint64>::min() / 2;
    bool m_linkLossTold = false;
    S7EpisodeLines m_linkLines;
    // The part whose read failed last, as it was before, while no read came after.
    std::optional<std::pair<int, Part>> m_beforeLastFailure;
    // The last read of each part that ended a connection unanswered since the PLC last answered.
    struct EndedRead
    {
        int part;
        qint64 startMs;
        qint64 endMs;
        QString error;
    };
    std::vector<EndedRead> m_endedReads;
};
