#pragma once

#include "uploadschedule.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <curl/curl.h>

#include <functional>
#include <vector>

class CurlEasy;

// Puts rows to the cloud, each by its own transfer, a bounded number side by side. Which row
// goes when (the bounded queue, each failed row's own back-off, the holds of machines and of the
// whole queue) is the schedule's; this class runs the transfers, sorts how each one ended, and
// wakes the schedule when a back-off has passed or a line is due.
class UploadQueue : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(UploadQueue)

public:
    // Sets the options every upload shares (transport, URL, time limit) on a new transfer.
    using Configure = std::function<void(CurlEasy*)>;

    static constexpr int c_defaultCapacity = UploadSchedule::c_defaultCapacity;
    static constexpr qint64 c_maxAnswerBytes = 1024 * 1024;
    // Idle connections libcurl keeps open: at least as many as rows go out side by side, so a
    // steady stream reuses its connections instead of paying a new handshake for each row.
    static constexpr long c_connectionCache = 64;
    // Uploads in flight at most: as many as connections are kept, so that none is closed and
    // opened again under load.
    static constexpr int c_defaultMaxInFlight = int(c_connectionCache);
    static_assert(c_defaultMaxInFlight == UploadSchedule::c_defaultMaxInFlight,
                  "the schedule's window is the connection cache");
    // Finished transfers kept for the next rows: one per slot, so none is made twice.
    static constexpr int c_idleTransfers = c_defaultMaxInFlight;
    // Uploads in flight from which on the log is told, once per burst.
    static constexpr int c_manyInFlight = 20;
    // A burst of many uploads in flight ends once they have stayed below the threshold this
    // long: with a quick cloud the count crosses the threshold many times a second.
    static constexpr int c_defaultQuietMs = 10000;

    explicit UploadQueue(Configure configure, QObject* parent = nullptr);
    ~UploadQueue() override;

    // Puts the row at the end of the queue; it starts as soon as the schedule lets it.
    void submit(PendingUpload upload);

    void setCapacity(int rows) { m_schedule.setCapacity(rows); }
    void setMaxInFlight(int uploads);
    void setQuietPeriod(int ms) { m_fewInFlight.setInterval(ms); }
    void setBackoff(int baseMs, int maxMs) { m_schedule.setBackoff(baseMs, maxMs); }
    void setHoldRules(const HoldRules::Settings& settings) { m_schedule.setRules(settings); }
    void setLineIntervals(int gatherMs, int intervalMs);
    // The uploads' own time limit in seconds (0: none), which a probe's short one stays below.
    void setTransferTimeout(unsigned seconds)
    {
        m_schedule.setTransferTimeout(int(seconds) * 1000);
    }

    // Transfers handed to libcurl whose end has not been handled yet.
    int running() const { return m_uploadsRunning; }
    // Rows not in transfer: waiting for a slot, for a hold, or their own back-off.
    int held() const { return m_schedule.held(); }
    int waitingAlone() const { return m_schedule.waitingAlone(); }
    int maxInFlight() const { return m_schedule.maxInFlight(); }
    // Uploads in flight of machines not known to fail, and of the failing machines' lane.
    int inWindow() const { return m_schedule.inWindow(); }
    int inLane() const { return m_schedule.inLane(); }
    // The whole queue holds until a probe has got through.
    bool isHolding() const { return m_schedule.isHolding(); }
    // Rows of one of the machine's tables wait for their own probe.
    bool isMachineHeld(const QString& machine) const { return m_schedule.isMachineHeld(machine); }
    int currentBackoffMs() const { return m_schedule.currentBackoffMs(); }
    int knownMachines() const { return m_schedule.knownMachines(); }
    // Rows dropped since dropping last started; logs the end of dropping when there were.
    int endDropping() { return m_schedule.endDropping(); }
    // Called whenever the rows held or running may have changed.
    void setPendingChanged(std::function<void()> changed) { m_pendingChanged = std::move(changed); }

private:
    void start(const UploadSchedule::Try& next);
    void onDone(CurlEasy* transfer, const UploadSchedule::Try& ended, CURLcode result);
    // Ends a silent try the schedule wants out, its row back to wait.
    void cutOff(quint64 sequence);
    void uploadEnded();
    void onFewInFlight();
    // Starts every row the schedule lets go now and times the next thing due.
    void pump();
    void onDue();

    // A running transfer's row, and how much of the cloud's answer to it came so far.
    struct InFlight
    {
        UploadSchedule::Try row;
        qint64 answerBytes = 0;
    };

    // Everything the schedule decides within one event reads the clock once: the readings would
    // differ by microseconds, and each costs about as much as a row's own bookkeeping.
    class OneReading
    {
    public:
        explicit OneReading(UploadQueue& queue) : m_queue(queue), m_outer(queue.m_nowMs < 0)
        {
            if (m_outer)
                m_queue.m_nowMs = m_queue.m_clock.elapsed();
        }
        ~OneReading()
        {
            if (m_outer)
                m_queue.m_nowMs = -1;
        }
        OneReading(const OneReading&) = delete;
        OneReading& operator=(const OneReading&) = delete;

    private:
        UploadQueue& m_queue;
        bool m_outer;
    };

    Configure m_configure;
    std::function<void()> m_pendingChanged;
    QElapsedTimer m_clock;
    // The clock's reading of the event under way; -1 between events.
    qint64 m_nowMs = -1;
    UploadSchedule m_schedule;
    QTimer m_dueTimer;
    // When the due timer fires (m_clock ms): it is started again only for an earlier time, not
    // for every row.
    qint64 m_dueAtMs = 0;
    int m_uploadsRunning = 0;
    // Many uploads are in flight (told once), and the most of them seen since.
    bool m_manyInFlight = false;
    int m_mostInFlight = 0;
    std::vector<CurlEasy*> m_idle;
    // The row each running transfer carries; a transfer's signals are connected only once.
    QHash<CurlEasy*, InFlight> m_inFlight;
    // Runs while a burst of many uploads in flight is below the threshold again.
    QTimer m_fewInFlight;
};
