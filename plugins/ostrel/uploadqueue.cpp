#include "uploadqueue.h"

#include "curleasy.h"
#include "curlmulti.h"
#include "datasets/outsidetext.h"
#include "ostrellogging.h"
#include "uploadfailure.h"

#include <QScopeGuard>

#include <algorithm>
#include <climits>
#include <cstring>

UploadQueue::UploadQueue(Configure configure, QObject* parent)
    : QObject(parent), m_configure(std::move(configure))
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &UploadQueue::onRetryTimer);
    m_clock.start();
    m_waitedAloneTimer.setSingleShot(true);
    connect(&m_waitedAloneTimer, &QTimer::timeout, this, &UploadQueue::onWaitedAlone);
    m_fewInFlight.setSingleShot(true);
    m_fewInFlight.setInterval(c_defaultQuietMs);
    connect(&m_fewInFlight, &QTimer::timeout, this, &UploadQueue::onFewInFlight);
    m_longestBackoffTimer.setSingleShot(true);
    connect(&m_longestBackoffTimer, &QTimer::timeout, this, &UploadQueue::tellLongestBackoff);
    CurlMulti::threadInstance()->setConnectionCache(c_connectionCache);
}

UploadQueue::~UploadQueue()
{
    // A burst of many uploads in flight ends with the stop; its highest count is still told.
    if (m_manyInFlight)
        onFewInFlight();
    if (m_longestBackoffRows > 0)
        tellLongestBackoff();
    // Transfers still running go silently with their bodies; held rows go with the queue.
    const auto transfers = findChildren<CurlEasy*>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(transfers);
}

void UploadQueue::setBackoff(int baseMs, int maxMs)
{
    m_backoffBaseMs = qMax(1, baseMs);
    m_backoffMaxMs = qMax(m_backoffBaseMs, maxMs);
}

void UploadQueue::setMaxInFlight(int uploads)
{
    m_maxInFlight = qMax(1, uploads);
    pump();
}

void UploadQueue::submit(PendingUpload upload)
{
    upload.sequence = m_nextSequence++;
    admit(upload);
    pump();
}

void UploadQueue::start(const PendingUpload& upload, bool probe)
{
    // A finished transfer is used again: a new libcurl handle and object for every row cost
    // more than the row itself. The per-row options are set anew below; the owner's own ones
    // only when they changed since the transfer last got them.
    CurlEasy* transfer = nullptr;
    if (m_idle.empty()) {
        transfer = new CurlEasy(this);
        // Connected once for the transfer's life; the row it carries is looked up at its end.
        connect(transfer, &CurlEasy::done, this, [this, transfer](CURLcode result) {
            const auto row = m_inFlight.find(transfer);
            if (row == m_inFlight.end())
                return;
            const InFlight ended = row.value();
            m_inFlight.erase(row);
            onDone(transfer, ended.upload, ended.probe, result);
        });
        connect(transfer, &CurlEasy::aborted, this, [this, transfer] {
            const auto row = m_inFlight.find(transfer);
            if (row == m_inFlight.end())
                return;
            if (row.value().probe)
                m_probeRunning = false;
            m_inFlight.erase(row);
            uploadEnded();
        });
        connect(transfer, &CurlEasy::aborted, transfer, &CurlEasy::deleteLater);
        // Every row is put the same way; libcurl keeps these for the transfer's next rows.
        transfer->setHttpHeaderRaw(QStringLiteral("Content-Type"), "application/json");
        transfer->set(CURLOPT_CUSTOMREQUEST, QStringLiteral("PUT"));
    } else {
        transfer = m_idle.back();
        m_idle.pop_back();
    }
    m_configure(transfer);
    transfer->setPostBody(upload.body);

    qint64 answerBytes = 0;
    const QString machine = quotedOutside(upload.machine);
    const QString table = upload.table;
    transfer->setWriteFunction([machine, table, answerBytes](char* data, size_t bytes) mutable {
        answerBytes += qint64(bytes);
        if (answerBytes > c_maxAnswerBytes)
            return size_t(0);
        const QString text = QString::fromLatin1(data, int(strnlen(data, bytes)));
        qCDebug(ostrel) << QStringLiteral("Upload response for %1 %2: %3")
                               .arg(machine, table, quotedOutside(text));
        return bytes;
    });

    m_inFlight.insert(transfer, InFlight{upload, probe});
    if (probe)
        m_probeRunning = true;
    transfer->perform();
    qCDebug(ostrel) << QStringLiteral("Uploading %1: %2").arg(machine, upload.table);
    ++m_uploadsRunning;
    // One line when many uploads are in flight and one when they are few again: at machine
    // rates a line per upload would fill the log with this one line.
    if (!m_manyInFlight && m_uploadsRunning >= c_manyInFlight) {
        m_manyInFlight = true;
        m_mostInFlight = m_uploadsRunning;
        qCWarning(ostrel)
            << QStringLiteral("Currently uploading %1 datasets").arg(m_uploadsRunning);
    } else {
        m_mostInFlight = qMax(m_mostInFlight, m_uploadsRunning);
        // Back above the threshold before the burst was over: still the same burst.
        if (m_uploadsRunning >= c_manyInFlight)
            m_fewInFlight.stop();
        // Formatted only when the line is written: this runs for every row.
        qCDebug(ostrel) << QStringLiteral("Currently uploading %1 datasets").arg(m_uploadsRunning);
    }
}

void UploadQueue::uploadEnded()
{
    --m_uploadsRunning;
    if (m_manyInFlight && m_uploadsRunning < c_manyInFlight && !m_fewInFlight.isActive())
        m_fewInFlight.start();
}

void UploadQueue::onFewInFlight()
{
    m_manyInFlight = false;
    qCWarning(ostrel) << QStringLiteral("Currently uploading %1 datasets, down from at most %2")
                             .arg(QString::number(m_uploadsRunning),
                                  QString::number(m_mostInFlight));
    m_mostInFlight = 0;
}

void UploadQueue::onDone(CurlEasy* transfer, const PendingUpload& upload, bool probe,
                         CURLcode result)
{
    // Kept for a later row once this one is dealt with (not for one sent from in here).
    const auto recycle = qScopeGuard([this, transfer] {
        if (int(m_idle.size()) < c_idleTransfers)
            m_idle.push_back(transfer);
        else
            transfer->deleteLater();
    });
    if (probe)
        m_probeRunning = false;
    uploadEnded();
    // Read also after a failure: a redirect refused has the answer that asked for it.
    long status = 0;
    curl_easy_getinfo(transfer->handle(), CURLINFO_RESPONSE_CODE, &status);
    char* peer = nullptr;
    curl_easy_getinfo(transfer->handle(), CURLINFO_PRIMARY_IP, &peer);
    const bool reachedPeer = peer && *peer;
    const QString machine = quotedOutside(upload.machine);

    if (UploadFailure::isPassing(result, status, reachedPeer)) {
        const QString reason = result == CURLE_OK ? QStringLiteral("server returned %1").arg(status)
                                                  : QString::fromUtf8(curl_easy_strerror(result));
        qCDebug(ostrel) << QStringLiteral("Upload %1 for %2 failed, retrying later: %3")
                               .arg(upload.table, machine, reason);
        onPassingFailure(upload, probe, result);
        // A probe still waiting for a slot may take this one.
        pump();
        return;
    }

    // The cloud answered, even if it refused the row: it does not look away.
    if (result == CURLE_OK)
        m_refusedInRow.clear();

    if (result != CURLE_OK) {
        qCWarning(ostrel) << QStringLiteral("Upload %1 for %2 failed. Curl returned %3")
                                 .arg(upload.table, machine,
                                      QString::fromUtf8(curl_easy_strerror(result)));
    } else if (status != 201) {
        // One substitution pass: a "%3" in a machine name must stay as it is.
        qCWarning(ostrel) << QStringLiteral("Upload %1 for %2 failed. Server returned %3")
                                 .arg(upload.table, machine, QString::number(status));
    } else {
        qCDebug(ostrel) << QStringLiteral("Upload %1 for %2 succesful").arg(upload.table, machine);
    }
    // Any row that ends so, the probe or one that was in flight when the queue began to hold,
    // shows that the cloud is back.
    endOutage();
    pump();
}

void UploadQueue::onPassingFailure(PendingUpload upload, bool probe, CURLcode result)
{
    const bool holding = m_state != State::Direct;
    if (UploadFailure::isUnreachable(result)) {
        // No connection says nothing about the row: it waits at its place, not failed, and
        // the whole queue holds.
        if (probe && holding)
            waitAndRetry(qMin(m_backoffMs * 2, m_backoffMaxMs));
        else if (!holding)
            beginOutage(QStringLiteral("No connection to the cloud (%1)")
                            .arg(QString::fromUtf8(curl_easy_strerror(result))));
        admit(upload);
        return;
    }
    const bool failedBefore = upload.failures > 0;
    ++upload.failures;
    if (probe && holding) {
        // Only a row that had not failed before tells that the cloud still stores nothing; a
        // row it keeps refusing must not lengthen the hold of the others.
        if (!failedBefore) {
            m_refusedProbeMachines.insert(upload.machine);
            waitAndRetry(qMin(m_backoffMs * 2, m_backoffMaxMs));
        } else {
            waitAndRetry(m_backoffMs);
        }
    } else if (!holding) {
        m_refusedInRow.insert(upload.sequence);
        if (m_refusedInRow.size() >= c_failuresForOutage) {
            beginOutage(QStringLiteral("The cloud refused %1 different rows in a row and stored "
                                       "none of them")
                            .arg(m_refusedInRow.size()));
        }
    }
    waitAlone(std::move(upload));
}

void UploadQueue::beginOutage(const QString& what)
{
    m_refusedInRow.clear();
    if (!m_cloudAway) {
        m_cloudAway = true;
        qCWarning(ostrel) << QStringLiteral("%1, holding rows to upload them later").arg(what);
    }
    waitAndRetry(m_backoffBaseMs);
}

void UploadQueue::endOutage()
{
    m_retryTimer.stop();
    m_state = State::Direct;
    m_backoffMs = 0;
    m_refusedProbeMachines.clear();
    if (m_cloudAway) {
        m_cloudAway = false;
        qCWarning(ostrel) << QStringLiteral("The cloud answers again, the held rows follow");
    }
}

bool UploadQueue::makeRoom(quint64 sequence)
{
    if (held() < m_capacity)
        return true;
    dropped();
    // The oldest row goes, which may be the one that comes back for another try. The rows waiting
    // alone are looked through only while the queue is full, and they are bounded by its
    // capacity.
    const auto oldestWaiting = std::min_element(
        m_waitingAlone.begin(), m_waitingAlone.end(),
        [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    const bool waitingIsOldest =
        oldestWaiting != m_waitingAlone.end() &&
        (m_queue.empty() || oldestWaiting->second.sequence < m_queue.front().sequence);
    const quint64 oldest =
        waitingIsOldest ? oldestWaiting->second.sequence : m_queue.front().sequence;
    if (sequence < oldest)
        return false;
    if (waitingIsOldest) {
        m_waitingAlone.erase(oldestWaiting);
        scheduleWaitingAlone();
    } else {
        m_queue.pop_front();
    }
    return true;
}

void UploadQueue::admit(const PendingUpload& upload)
{
    if (makeRoom(upload.sequence))
        insertAtPlace(upload);
}

void UploadQueue::insertAtPlace(const PendingUpload& upload)
{
    if (m_queue.empty() || m_queue.back().sequence < upload.sequence) {
        m_queue.push_back(upload);
        return;
    }
    const auto place = std::upper_bound(
        m_queue.begin(), m_queue.end(), upload.sequence,
        [](quint64 sequence, const PendingUpload& queued) { return sequence < queued.sequence; });
    m_queue.insert(place, upload);
}

void UploadQueue::dropped()
{
    // One line when dropping starts and one with the count when it ends, not one per row.
    if (m_dropped++ == 0) {
        qCWarning(ostrel) << QStringLiteral("Upload queue full with %1 rows, dropping the "
                                            "oldest rows until there is room again")
                                 .arg(m_capacity);
    }
}

void UploadQueue::waitAndRetry(int backoffMs)
{
    m_state = State::Waiting;
    m_backoffMs = backoffMs;
    qCDebug(ostrel) << QStringLiteral("Trying the held rows again in %1 ms").arg(backoffMs);
    m_retryTimer.start(backoffMs);
}

void UploadQueue::onRetryTimer()
{
    // The next row to start finds out whether the cloud is back, also one that comes later.
    m_state = State::Probing;
    pump();
}

PendingUpload UploadQueue::takeProbe()
{
    auto probe = m_queue.end();
    for (auto row = m_queue.begin(); row != m_queue.end(); ++row) {
        if (row->failures > 0)
            continue;
        if (!m_refusedProbeMachines.contains(row->machine)) {
            probe = row;
            break;
        }
        if (probe == m_queue.end())
            probe = row;
    }
    if (probe == m_queue.end())
        probe = m_queue.begin();
    PendingUpload taken = std::move(*probe);
    m_queue.erase(probe);
    return taken;
}

void UploadQueue::waitAlone(PendingUpload upload)
{
    if (!makeRoom(upload.sequence))
        return;
    const auto backoffAfter = [this](int failures) {
        qint64 backoffMs = m_backoffBaseMs;
        for (int i = 1; i < failures && backoffMs < m_backoffMaxMs; ++i)
            backoffMs *= 2;
        return qMin<qint64>(backoffMs, m_backoffMaxMs);
    };
    const qint64 backoffMs = backoffAfter(upload.failures);
    // Told once per row: when it fails again after a wait and now waits the longest.
    if (upload.failures >= 2 && backoffMs == m_backoffMaxMs &&
        (upload.failures == 2 || backoffAfter(upload.failures - 1) < m_backoffMaxMs))
        noteLongestBackoff(upload);
    qCDebug(ostrel) << QStringLiteral("Trying %1 for %2 again in %3 ms")
                           .arg(upload.table, quotedOutside(upload.machine),
                                QString::number(backoffMs));
    m_waitingAlone.emplace(m_clock.elapsed() + backoffMs, std::move(upload));
    scheduleWaitingAlone();
}

void UploadQueue::scheduleWaitingAlone()
{
    if (m_waitingAlone.empty()) {
        m_waitedAloneTimer.stop();
        return;
    }
    const qint64 dueInMs = m_waitingAlone.begin()->first - m_clock.elapsed();
    m_waitedAloneTimer.start(int(qBound<qint64>(0, dueInMs, INT_MAX)));
}

void UploadQueue::onWaitedAlone()
{
    // A timer may fire a little early; a row not due yet is timed anew.
    const qint64 now = m_clock.elapsed();
    while (!m_waitingAlone.empty() && m_waitingAlone.begin()->first <= now) {
        insertAtPlace(m_waitingAlone.begin()->second);
        m_waitingAlone.erase(m_waitingAlone.begin());
    }
    scheduleWaitingAlone();
    pump();
}

void UploadQueue::noteLongestBackoff(const PendingUpload& upload)
{
    ++m_longestBackoffRows;
    const QString machine = quotedOutside(upload.machine);
    if (!m_longestBackoffMachines.contains(machine)) {
        if (m_longestBackoffMachines.size() < c_longestBackoffMachinesTold)
            m_longestBackoffMachines.append(machine);
        else
            m_longestBackoffMoreMachines = true;
    }
    if (m_longestBackoffTimer.isActive())
        return;
    // A machine's rows that reach it together make one line, and a machine the cloud keeps
    // refusing makes at most one line per longest back-off.
    const qint64 now = m_clock.elapsed();
    qint64 due = now + c_longestBackoffGatherMs;
    if (m_longestBackoffToldAt >= 0)
        due = qMax(due, m_longestBackoffToldAt + m_backoffMaxMs);
    m_longestBackoffTimer.start(int(qBound<qint64>(0, due - now, INT_MAX)));
}

void UploadQueue::tellLongestBackoff()
{
    m_longestBackoffTimer.stop();
    QString machines = m_longestBackoffMachines.join(QStringLiteral(", "));
    if (m_longestBackoffMoreMachines)
        machines += QStringLiteral(" and others");
    qCWarning(ostrel) << QStringLiteral("Rows still failing after their back-off reached its "
                                        "longest, %2 s: %1, of %3; each is tried again every "
                                        "%2 s")
                             .arg(QString::number(m_longestBackoffRows),
                                  QString::number(m_backoffMaxMs / 1000.0), machines);
    m_longestBackoffToldAt = m_clock.elapsed();
    m_longestBackoffRows = 0;
    m_longestBackoffMachines.clear();
    m_longestBackoffMoreMachines = false;
}

void UploadQueue::pump()
{
    const auto takeFront = [this] {
        PendingUpload next = std::move(m_queue.front());
        m_queue.pop_front();
        return next;
    };
    if (m_state == State::Probing && !m_probeRunning && !m_queue.empty() &&
        m_uploadsRunning < m_maxInFlight)
        start(takeProbe(), true);
    while (m_state == State::Direct && !m_queue.empty() && m_uploadsRunning < m_maxInFlight)
        start(takeFront(), false);
    // Dropping ends once the queue has room for a burst again, not at the first free place:
    // under steady overload that would repeat the pair of lines for every row.
    if (m_dropped > 0 && held() <= m_capacity / 2)
        endDropping();
}

int UploadQueue::endDropping()
{
    const int dropped = m_dropped;
    if (dropped > 0)
        qCWarning(ostrel) << QStringLiteral("Upload queue dropped %1 rows").arg(dropped);
    m_dropped = 0;
    return dropped;
}
