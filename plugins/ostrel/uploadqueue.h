#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <curl/curl.h>

#include <deque>
#include <functional>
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
};

// Puts rows to the cloud, each by its own transfer, a bounded number side by side. Every row
// (new, released after its machine's permission, or to be tried again) waits in one bounded
// queue and starts, oldest first, as soon as one of the slots is free; so each machine's rows
// start in their order and no number of rows can open more transfers and sockets than there
// are slots. A row whose upload failed for a reason that may pass (the cloud unreachable,
// overloaded or restarting) goes back to its place in the queue; nothing starts until the
// back-off has passed and one row has got through again. Other failures are final.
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
    // Rows waiting for a slot, new and retried ones alike.
    int held() const { return int(m_queue.size()); }
    int maxInFlight() const { return m_maxInFlight; }
    // The cloud failed and has not taken a row again since.
    bool isHolding() const { return m_state != State::Direct; }
    int currentBackoffMs() const { return m_backoffMs; }
    // Rows dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();

    // Transport errors and answers worth another try later.
    static bool isTransient(CURLcode result, long status);

private:
    enum class State
    {
        Direct,  // rows start as slots free
        Waiting, // the cloud failed; nothing starts until the back-off timer fires
        Probing, // one row tests whether the cloud is back
    };

    void start(const PendingUpload& upload, bool probe);
    void onDone(CurlEasy* transfer, const PendingUpload& upload, bool probe, CURLcode result);
    void uploadEnded();
    void onFewInFlight();
    // Puts the row into the queue at its place; drops the oldest row when the queue is full.
    void admit(const PendingUpload& upload);
    void dropped();
    void waitAndRetry(int backoffMs);
    void onRetryTimer();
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
    // A transport failure made the queue hold rows back.
    bool m_cloudAway = false;
    int m_backoffBaseMs = c_defaultBackoffBaseMs;
    int m_backoffMaxMs = c_defaultBackoffMaxMs;
    int m_backoffMs = 0;
    State m_state = State::Direct;
    bool m_probeRunning = false;
    // Ordered by sequence: new rows are put at the end, retried ones back at their place.
    std::deque<PendingUpload> m_queue;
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
