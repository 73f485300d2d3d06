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
};

// Puts rows to the cloud, each by its own transfer, side by side. A row whose upload failed for
// a reason that may pass (the cloud unreachable, overloaded or restarting) is held in a bounded
// queue and tried again after an exponential back-off; other failures are final.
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
    // Held rows go out a few at a time once the cloud answers again, so a long outage does
    // not end in thousands of simultaneous connections.
    static constexpr int c_drainConcurrency = 16;
    static constexpr qint64 c_maxAnswerBytes = 1024 * 1024;
    // Finished transfers kept for the next rows.
    static constexpr int c_idleTransfers = 32;
    // Idle connections libcurl keeps open: at least as many as rows go out side by side, so a
    // steady stream reuses its connections instead of paying a new handshake for each row.
    static constexpr long c_connectionCache = 64;

    explicit UploadQueue(Configure configure, QObject* parent = nullptr);
    ~UploadQueue() override;

    void submit(const PendingUpload& upload);
    // Puts the row behind the rows that wait to go out; it leaves with them, a bounded number
    // at a time. For rows that were held back and are released together.
    void enqueue(const PendingUpload& upload);

    void setCapacity(int rows) { m_capacity = qMax(1, rows); }
    void setDrainConcurrency(int rows) { m_drainConcurrency = qMax(1, rows); }
    void setBackoff(int baseMs, int maxMs);

    // Transfers handed to libcurl whose end has not been handled yet.
    int running() const { return m_uploadsRunning; }
    int held() const { return int(m_held.size()); }
    bool isHolding() const { return m_state != State::Direct; }
    int currentBackoffMs() const { return m_backoffMs; }
    // Rows dropped since dropping last started; logs the end of dropping when there were.
    int endDropping();

    // Transport errors and answers worth another try later.
    static bool isTransient(CURLcode result, long status);

private:
    enum class State
    {
        Direct,   // rows go out as they come
        Waiting,  // the cloud failed; rows are held until the back-off timer fires
        Probing,  // one held row tests whether the cloud is back
        Draining, // the cloud answers again; held rows go out a few at a time
    };

    void start(const PendingUpload& upload, bool held);
    void onDone(CurlEasy* transfer, const PendingUpload& upload, bool held, CURLcode result);
    void hold(const PendingUpload& upload, bool atFront);
    void waitAndRetry(int backoffMs);
    void onRetryTimer();
    void pump();

    Configure m_configure;
    int m_uploadsRunning = 0;
    int m_heldInFlight = 0;
    int m_capacity = c_defaultCapacity;
    int m_drainConcurrency = c_drainConcurrency;
    int m_dropped = 0;
    // A transport failure made the queue hold rows (as against rows queued on release).
    bool m_cloudAway = false;
    int m_backoffBaseMs = c_defaultBackoffBaseMs;
    int m_backoffMaxMs = c_defaultBackoffMaxMs;
    int m_backoffMs = 0;
    State m_state = State::Direct;
    std::deque<PendingUpload> m_held;
    std::vector<CurlEasy*> m_idle;
    // The row each running transfer carries; a transfer's signals are connected only once.
    struct InFlight
    {
        PendingUpload upload;
        bool held = false;
    };
    QHash<CurlEasy*, InFlight> m_inFlight;
    QTimer m_retryTimer;
};
