#include "uploadqueue.h"

#include "curleasy.h"
#include "curlmulti.h"
#include "datasets/outsidetext.h"
#include "ostrellogging.h"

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
    CurlMulti::threadInstance()->setConnectionCache(c_connectionCache);
}

UploadQueue::~UploadQueue()
{
    // A burst of many uploads in flight ends with the stop; its highest count is still told.
    if (m_manyInFlight)
        onFewInFlight();
    // Transfers still running go silently with their bodies; held rows go with the queue.
    const auto transfers = findChildren<CurlEasy*>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(transfers);
}

void UploadQueue::setBackoff(int baseMs, int maxMs)
{
    m_backoffBaseMs = qMax(1, baseMs);
    m_backoffMaxMs = qMax(m_backoffBaseMs, maxMs);
}

bool UploadQueue::isTransient(CURLcode result, long status)
{
    switch (result) {
    case CURLE_OK:
        return status == 408 || status == 429 || (status >= 500 && status <= 599);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

bool UploadQueue::isUnreachable(CURLcode result)
{
    switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return true;
    default:
        return false;
    }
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
    long status = 0;
    if (result == CURLE_OK)
        curl_easy_getinfo(transfer->handle(), CURLINFO_RESPONSE_CODE, &status);
    const QString machine = quotedOutside(upload.machine);

    if (isTransient(result, status)) {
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
        m_failuresInRow = 0;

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
    // The cloud answered the probe: the rows waiting go out again as slots free.
    if (probe || m_state == State::Direct) {
        m_state = State::Direct;
        m_backoffMs = 0;
        if (m_cloudAway) {
            m_cloudAway = false;
            qCWarning(ostrel) << QStringLiteral(
                "The cloud is reachable again, the held rows follow");
        }
    }
    pump();
}

void UploadQueue::onPassingFailure(PendingUpload upload, bool probe, CURLcode result)
{
    if (m_state != State::Direct) {
        // The queue holds already: the row waits with the others, at its place.
        admit(upload);
        if (probe)
            waitAndRetry(qMin(m_backoffMs * 2, m_backoffMaxMs));
        return;
    }
    ++m_failuresInRow;
    if (isUnreachable(result) || m_failuresInRow >= c_failuresForOutage) {
        admit(upload);
        beginOutage();
        return;
    }
    // A passing failure of one row: the other rows keep the slots busy meanwhile.
    ++upload.failures;
    waitAlone(std::move(upload));
}

void UploadQueue::beginOutage()
{
    // The rows waiting their own back-off now wait with all the others.
    for (const auto& waiting : m_waitingAlone)
        insertAtPlace(waiting.second);
    m_waitingAlone.clear();
    m_waitedAloneTimer.stop();
    if (!m_cloudAway) {
        m_cloudAway = true;
        qCWarning(ostrel) << QStringLiteral(
            "The cloud is not reachable, holding rows to upload them later");
    }
    waitAndRetry(m_backoffBaseMs);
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
    // With nothing left to try, the next row finds out whether the cloud is back.
    m_state = m_queue.empty() ? State::Direct : State::Probing;
    pump();
}

void UploadQueue::waitAlone(PendingUpload upload)
{
    if (!makeRoom(upload.sequence))
        return;
    qint64 backoffMs = m_backoffBaseMs;
    for (int i = 1; i < upload.failures && backoffMs < m_backoffMaxMs; ++i)
        backoffMs *= 2;
    backoffMs = qMin<qint64>(backoffMs, m_backoffMaxMs);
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

void UploadQueue::pump()
{
    const auto takeFront = [this] {
        PendingUpload next = std::move(m_queue.front());
        m_queue.pop_front();
        return next;
    };
    if (m_state == State::Probing && !m_probeRunning && !m_queue.empty() &&
        m_uploadsRunning < m_maxInFlight)
        start(takeFront(), true);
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
