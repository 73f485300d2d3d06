#include "uploadqueue.h"

#include "curleasy.h"
#include "curlmulti.h"
#include "datasets/outsidetext.h"
#include "ostrellogging.h"

#include <QDebug>
#include <QScopeGuard>

#include <cstring>

UploadQueue::UploadQueue(Configure configure, QObject* parent)
    : QObject(parent), m_configure(std::move(configure))
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &UploadQueue::onRetryTimer);
    CurlMulti::threadInstance()->setConnectionCache(c_connectionCache);
}

UploadQueue::~UploadQueue()
{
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

void UploadQueue::submit(const PendingUpload& upload)
{
    if (m_state == State::Direct) {
        start(upload, false);
        return;
    }
    // While the cloud is away, new rows queue up behind the held ones.
    hold(upload, false);
    if (m_state == State::Draining)
        pump();
}

void UploadQueue::enqueue(const PendingUpload& upload)
{
    hold(upload, false);
    if (m_state == State::Direct)
        m_state = State::Draining;
    if (m_state == State::Draining)
        pump();
}

void UploadQueue::start(const PendingUpload& upload, bool held)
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
            onDone(transfer, ended.upload, ended.held, result);
        });
        connect(transfer, &CurlEasy::aborted, this, [this, transfer] {
            const auto row = m_inFlight.find(transfer);
            if (row == m_inFlight.end())
                return;
            --m_uploadsRunning;
            if (row.value().held)
                --m_heldInFlight;
            m_inFlight.erase(row);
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
    const QString machine = upload.machine;
    const QString table = upload.table;
    transfer->setWriteFunction([machine, table, answerBytes](char* data, size_t bytes) mutable {
        answerBytes += qint64(bytes);
        if (answerBytes > c_maxAnswerBytes)
            return size_t(0);
        const QString text = QString::fromLatin1(data, int(strnlen(data, bytes)));
        qDebug() << QStringLiteral("Upload response for %1 %2: %3")
                        .arg(machine, table, quotedOutside(text));
        return bytes;
    });

    m_inFlight.insert(transfer, InFlight{upload, held});
    transfer->perform();
    qCDebug(ostrel) << QStringLiteral("Uploading %1: %2").arg(upload.machine, upload.table);
    ++m_uploadsRunning;
    if (held)
        ++m_heldInFlight;
    // Formatted only when the line is written: this runs for every row.
    if (m_uploadsRunning >= 20)
        qCWarning(ostrel)
            << QStringLiteral("Currently uploading %1 datasets").arg(m_uploadsRunning);
    else
        qCDebug(ostrel) << QStringLiteral("Currently uploading %1 datasets").arg(m_uploadsRunning);
}

void UploadQueue::onDone(CurlEasy* transfer, const PendingUpload& upload, bool held,
                         CURLcode result)
{
    // Kept for a later row once this one is dealt with (not for one sent from in here).
    const auto recycle = qScopeGuard([this, transfer] {
        if (int(m_idle.size()) < c_idleTransfers)
            m_idle.push_back(transfer);
        else
            transfer->deleteLater();
    });
    --m_uploadsRunning;
    if (held)
        --m_heldInFlight;
    long status = 0;
    if (result == CURLE_OK)
        curl_easy_getinfo(transfer->handle(), CURLINFO_RESPONSE_CODE, &status);

    if (isTransient(result, status)) {
        const QString reason = result == CURLE_OK ? QStringLiteral("server returned %1").arg(status)
                                                  : QString::fromUtf8(curl_easy_strerror(result));
        qCDebug(ostrel) << QStringLiteral("Upload %1 for %2 failed, retrying later: %3")
                               .arg(upload.table, upload.machine, reason);
        if (!m_cloudAway) {
            m_cloudAway = true;
            qCWarning(ostrel) << QStringLiteral(
                "The cloud is not reachable, holding rows to upload them later");
        }
        // A held row goes back where it was, so the oldest rows keep their turn.
        hold(upload, held);
        if (m_state == State::Direct)
            waitAndRetry(m_backoffBaseMs);
        else if (m_state == State::Probing && held)
            waitAndRetry(qMin(m_backoffMs * 2, m_backoffMaxMs));
        else if (m_state == State::Draining && held)
            waitAndRetry(m_backoffBaseMs);
        return;
    }

    if (result != CURLE_OK) {
        qCWarning(ostrel) << QStringLiteral("Upload %1 for %2 failed. Curl returned %3")
                                 .arg(upload.table, upload.machine,
                                      QString::fromUtf8(curl_easy_strerror(result)));
    } else if (status != 201) {
        // One substitution pass: a "%3" in a machine name must stay as it is.
        qCWarning(ostrel) << QStringLiteral("Upload %1 for %2 failed. Server returned %3")
                                 .arg(upload.table, upload.machine, QString::number(status));
    } else {
        qCDebug(ostrel)
            << QStringLiteral("Upload %1 for %2 succesful").arg(upload.table, upload.machine);
    }
    // The cloud answered: once the probe is through, the held rows may follow.
    if (held && m_state == State::Probing)
        m_state = State::Draining;
    if (m_state == State::Draining)
        pump();
}

void UploadQueue::hold(const PendingUpload& upload, bool atFront)
{
    if (int(m_held.size()) >= m_capacity) {
        // One line when dropping starts and one with the count when it ends, not one per row:
        // drops come exactly when the cloud is away, and would flood the log then.
        if (m_dropped++ == 0) {
            qCWarning(ostrel) << QStringLiteral("Upload queue full with %1 rows, dropping the "
                                                "oldest rows until the cloud takes them")
                                     .arg(m_capacity);
        }
        m_held.pop_front();
    }
    if (atFront)
        m_held.push_front(upload);
    else
        m_held.push_back(upload);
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
    if (m_held.empty()) {
        m_state = State::Draining;
        pump();
        return;
    }
    m_state = State::Probing;
    const PendingUpload probe = m_held.front();
    m_held.pop_front();
    start(probe, true);
}

void UploadQueue::pump()
{
    while (!m_held.empty() && m_heldInFlight < m_drainConcurrency) {
        const PendingUpload next = m_held.front();
        m_held.pop_front();
        start(next, true);
    }
    if (int(m_held.size()) < m_capacity)
        endDropping();
    if (m_held.empty() && m_heldInFlight == 0) {
        m_state = State::Direct;
        m_backoffMs = 0;
        if (m_cloudAway) {
            m_cloudAway = false;
            qCWarning(ostrel) << QStringLiteral("The cloud is reachable again, every held row "
                                                "is uploaded");
        }
    }
}

int UploadQueue::endDropping()
{
    const int dropped = m_dropped;
    if (dropped > 0)
        qCWarning(ostrel) << QStringLiteral("Upload queue dropped %1 rows").arg(dropped);
    m_dropped = 0;
    return dropped;
}
