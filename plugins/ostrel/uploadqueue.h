#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <curl/curl.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

class CurlEasy;

// One row on its way to the cloud: its envelope is made once, so a retry sends the same bytes
// with the same timestamp.
struct PendingUpload
{
    QString table;
    QString machine;
    QByteArray body;
    // Its place in the queue, given when it is submitted; a retried row goes back to it.
    quint64 sequence = 0;
    // Its tries that failed for a reason that may pass; its own back-off doubles with each.
    int failures = 0;
};

// Puts rows to the cloud, each by its own transfer, a bounded number side by side. Every row
// (new, released after its machine's permission, or to be tried again) waits in one bounded
// queue and starts, oldest first, as soon as one of the slots is free; so each machine's rows
// start in their order and no number of rows can open more transfers and sockets than there
// are slots. A row whose upload failed for a reason that may pass (a reset, a 503) waits its own
// back-off, whatever the state of the queue, and then goes back to its place in the queue, while
// the other rows keep the slots busy: a row or a machine the cloud keeps refusing holds up no
// other. Only when the cloud stores nothing (no connection can be made, or many different rows
// in a row were refused with no row stored between them) does the whole queue hold: nothing
// starts until the back-off has passed and a probe, a row that has not failed yet, has got
// through. Other failures are final.
class UploadQueue : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(UploadQueue)

public:
    // Sets the options every upload shares (transport, URL, time limit) on a new transfer.
    using Configure = std::function<void(CurlEasy*)>;

    static constexpr int c_defaultCapacity = 10000;
    static constexpr int c_defaultBackoffBaseMs = 1000;
    static constexpr int c_defaultBackoffMaxMs = 5 * 60 * 1000;
    static constexpr qint64 c_maxAnswerBytes = 1024 * 1024;
    // Idle connections libcurl keeps open: at least as many as rows go out side by side, so a
    // steady stream reuses its connections instead of paying a new handshake for each row.
    static constexpr long c_connectionCache = 64;
    // Uploads in flight at most: as many as connections are kept, so that none is closed and
    // opened again under load.
    static constexpr int c_defaultMaxInFlight = int(c_connectionCache);
    // Finished transfers kept for the next rows: one per slot, so none is made twice.
    static constexpr int c_idleTransfers = c_defaultMaxInFlight;
    // Uploads in flight from which on the log is told, once per burst.
    static constexpr int c_manyInFlight = 20;
    // A burst of many uploads in flight ends once they have stayed below the threshold this
    // long: with a quick cloud the count crosses the threshold many times a second.
    static constexpr int c_defaultQuietMs = 10000;
    // Different rows refused in a row for a passing reason, with no answer of the cloud between
    // them, that make the whole queue hold. A cloud that is down refuses every row in flight (up
    // to the 64 slots) within one answer time. One that refuses a share of the rows at random
    // refuses this many in a row with that share to the 32nd power if its answers came in a
    // random order: at 60 % about once in 13 million uploads. Refusals come back faster than
    // stored rows, so they bunch; at 200 rows/s, 60 % held the queue once in 90 s and 30 % never,
    // where 5 in a row came every few seconds at 30 %. A row counts once however often it
    // fails, so one row the cloud keeps refusing never makes an outage; a machine that is
    // refused trips it only when no other machine's row is stored meanwhile.
    static constexpr int c_failuresForOutage = 32;
    // Rows that reach the longest back-off still failing are told together: those of this long
    // after the first one in one line, and no further line within one longest back-off.
    static constexpr int c_longestBackoffGatherMs = 1000;
    // Machine names the line about such rows gives as examples.
    static constexpr int c_longestBackoffMachinesTold = 3;

    explicit UploadQueue(Configure configure, QObject* parent = nullptr);
    ~UploadQueue() override;

    // Puts the row at the end of the queue; it starts as soon as a slot is free for it.
    void submit(PendingUpload upload);

    void setCapacity(int rows) { m_capacity = qMax(1, rows); }
    void setMaxInFlight(int uploads);
    void setQuietPeriod(int ms) { m_fewInFlight.setInterval(ms); }
    void setBackoff(int baseMs, int maxMs);

    // Transfers handed to libcurl whose end has not been handled yet.
    int running() const { return m_uploadsRunning; }
    // Rows not in transfer: waiting for a slot, new and retried ones alike, and rows waiting
    // their own back-off.
    int held() const { return int(m_queue.size() + m_waitingAlone.size()); }
    // Rows that failed for a reason that may pass and wait their own back-off.
    int waitingAlone() const { return int(m_waitingAlone.size()); }
    int maxInFlight() const { return m_maxInFlight; }
    // The cloud stores nothing: the whole queue holds until a probe has got through.
    bool isHolding() const { return m_state != State::Direct; }
    int currentBackoffMs() const { return m_backoffMs; }
    // Rows dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();

private:
    enum class State
    {
        Direct,  // rows start as slots free
        Waiting, // the cloud stores nothing; nothing starts until the back-off timer fires
        Probing, // one row tests whether the cloud is back
    };

    void start(const PendingUpload& upload, bool probe);
    void onDone(CurlEasy* transfer, const PendingUpload& upload, bool probe, CURLcode result);
    void onPassingFailure(PendingUpload upload, bool probe, CURLcode result);
    void uploadEnded();
    void onFewInFlight();
    // Puts the row into the queue at its place; drops the oldest row when the queue is full.
    void admit(const PendingUpload& upload);
    void insertAtPlace(const PendingUpload& upload);
    // With the queue full, drops the oldest row held; false when that is the given one.
    bool makeRoom(quint64 sequence);
    void dropped();
    // The cloud stores nothing: the rows wait for the back-off and a probe. `what` says why.
    void beginOutage(const QString& what);
    // The cloud answered: rows go out as slots free and the hold's back-off starts anew.
    void endOutage();
    void waitAndRetry(int backoffMs);
    void onRetryTimer();
    // The row that finds out whether the cloud is back: the oldest that has not failed yet,
    // of a machine whose probe has not failed in this outage if there is one; a row that failed
    // before only when no other waits, so a row the cloud keeps refusing decides nothing.
    PendingUpload takeProbe();
    // A failed row waits its own back-off, out of the queue.
    void waitAlone(PendingUpload upload);
    // Rows whose own back-off has passed go back to their place in the queue.
    void onWaitedAlone();
    void scheduleWaitingAlone();
    // A row starts its longest back-off, still failing: told with others of its burst.
    void noteLongestBackoff(const PendingUpload& upload);
    void tellLongestBackoff();
    void pump();

    Configure m_configure;
    int m_uploadsRunning = 0;
    int m_capacity = c_defaultCapacity;
    int m_maxInFlight = c_defaultMaxInFlight;
    int m_dropped = 0;
    quint64 m_nextSequence = 0;
    // Many uploads are in flight (told once), and the most of them seen since.
    bool m_manyInFlight = false;
    int m_mostInFlight = 0;
    // The cloud stored nothing and has not answered again since (told once per outage).
    bool m_cloudAway = false;
    // The rows refused for a passing reason since the cloud last answered otherwise; at most
    // c_failuresForOutage, then the queue holds and it starts anew.
    QSet<quint64> m_refusedInRow;
    // Machines whose probe the cloud refused in this outage, so that the next probe is another
    // machine's row; one per probe, and probes come one back-off apart.
    QSet<QString> m_refusedProbeMachines;
    // Rows that reached the longest back-off still failing since the last line about them.
    int m_longestBackoffRows = 0;
    QStringList m_longestBackoffMachines;
    bool m_longestBackoffMoreMachines = false;
    qint64 m_longestBackoffToldAt = -1;
    QTimer m_longestBackoffTimer;
    int m_backoffBaseMs = c_defaultBackoffBaseMs;
    int m_backoffMaxMs = c_defaultBackoffMaxMs;
    int m_backoffMs = 0;
    State m_state = State::Direct;
    bool m_probeRunning = false;
    // Ordered by sequence: new rows are put at the end, retried ones back at their place.
    std::deque<PendingUpload> m_queue;
    // Rows waiting their own back-off, by the time (of m_clock, ms) they are due again. They
    // count towards the capacity like the rows in the queue.
    std::multimap<qint64, PendingUpload> m_waitingAlone;
    QElapsedTimer m_clock;
    QTimer m_waitedAloneTimer;
    std::vector<CurlEasy*> m_idle;
    // The row each running transfer carries; a transfer's signals are connected only once.
    struct InFlight
    {
        PendingUpload upload;
        bool probe = false;
    };
    QHash<CurlEasy*, InFlight> m_inFlight;
    QTimer m_retryTimer;
    // Runs while a burst of many uploads in flight is below the threshold again.
    QTimer m_fewInFlight;
};
