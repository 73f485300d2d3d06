#include "uploadqueue.h"

#include "curleasy.h"
#include "curlmulti.h"
#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"
#include "uploadfailure.h"

#include <QScopeGuard>

#include <climits>
#include <cstring>

UploadQueue::UploadQueue(Configure configure, QObject* parent)
    : QObject(parent), m_configure(std::move(configure)),
      m_schedule([this] { return m_nowMs >= 0 ? m_nowMs : m_clock.elapsed(); })
{
    m_clock.start();
    m_dueTimer.setSingleShot(true);
    connect(&m_dueTimer, &QTimer::timeout, this, &UploadQueue::onDue);
    m_fewInFlight.setSingleShot(true);
    m_fewInFlight.setInterval(c_defaultQuietMs);
    connect(&m_fewInFlight, &QTimer::timeout, this, &UploadQueue::onFewInFlight);
    CurlMulti::threadInstance()->setConnectionCache(c_connectionCache);
}

UploadQueue::~UploadQueue()
{
    // A burst of many uploads in flight ends with the stop; its highest count is still told.
    // Lines about holds still gathered are not: the stop tells what is left.
    if (m_manyInFlight)
        onFewInFlight();
    m_schedule.endForgetting();
    // Transfers still running go silently with their bodies; held rows go with the schedule.
    const auto transfers = findChildren<CurlEasy*>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(transfers);
}

void UploadQueue::setMaxInFlight(int uploads)
{
    m_schedule.setMaxInFlight(uploads);
    pump();
}

void UploadQueue::setLineIntervals(int gatherMs, int intervalMs)
{
    m_schedule.lines().setIntervals(gatherMs, intervalMs);
}

void UploadQueue::submit(PendingUpload upload)
{
    const OneReading reading(*this);
    m_schedule.submit(std::move(upload));
    pump();
}

void UploadQueue::pump()
{
    const OneReading reading(*this);
    quint64 cut = 0;
    while (m_schedule.cutNext(&cut))
        cutOff(cut);
    UploadSchedule::Try next;
    while (m_schedule.next(&next))
        start(next);
    const qint64 due = m_schedule.msUntilDue();
    if (due < 0) {
        m_dueTimer.stop();
    } else {
        // A timer that fires earlier stays: it asks again then. Starting a timer anew for every
        // row would cost more than the row's own bookkeeping.
        const qint64 at = m_nowMs + due;
        if (!m_dueTimer.isActive() || m_dueAtMs > at) {
            m_dueAtMs = at;
            m_dueTimer.start(int(qMin<qint64>(due, INT_MAX)));
        }
    }
    if (m_pendingChanged)
        m_pendingChanged();
}

void UploadQueue::onDue()
{
    const OneReading reading(*this);
    m_schedule.tellDue();
    pump();
}

void UploadQueue::start(const UploadSchedule::Try& next)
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
            const UploadSchedule::Try ended = row->row;
            m_inFlight.erase(row);
            onDone(transfer, ended, result);
        });
        connect(transfer, &CurlEasy::aborted, this, [this, transfer] {
            const auto row = m_inFlight.find(transfer);
            if (row == m_inFlight.end())
                return;
            const UploadSchedule::Try ended = row->row;
            m_inFlight.erase(row);
            uploadEnded();
            m_schedule.aborted(ended);
            if (m_pendingChanged)
                m_pendingChanged();
        });
        connect(transfer, &CurlEasy::aborted, transfer, &CurlEasy::deleteLater);
        // Every row is put the same way; libcurl keeps these for the transfer's next rows.
        transfer->setHttpHeaderRaw(QStringLiteral("Content-Type"), "application/json");
        transfer->set(CURLOPT_CUSTOMREQUEST, QStringLiteral("PUT"));
        transfer->setWriteFunction([this, transfer](char* data, size_t bytes) {
            const auto row = m_inFlight.find(transfer);
            if (row == m_inFlight.end())
                return size_t(0);
            row->answerBytes += qint64(bytes);
            if (row->answerBytes > c_maxAnswerBytes)
                return size_t(0);
            if (ostrel().isDebugEnabled()) {
                const PendingUpload& upload = row->row.upload;
                const QString text = QString::fromLatin1(data, int(strnlen(data, bytes)));
                qCDebug(ostrel) << QStringLiteral("Upload response for %1 %2: %3")
                                       .arg(boundedOutside(upload.machine), upload.table,
                                            boundedOutside(text));
            }
            return bytes;
        });
    } else {
        transfer = m_idle.back();
        m_idle.pop_back();
    }
    m_configure(transfer);
    const PendingUpload& upload = next.upload;
    transfer->setPostBody(upload.body);
    if (next.timeoutMs > 0) {
        // A probe's own short time limit; the transfer's next row gets the owner's again.
        curl_easy_setopt(transfer->handle(), CURLOPT_TIMEOUT_MS, long(next.timeoutMs));
        transfer->setOptionsVersion(0);
    }

    m_inFlight.insert(transfer, InFlight{next, 0});
    transfer->perform();
    qCDebug(ostrel)
        << QStringLiteral("Uploading %1: %2").arg(boundedOutside(upload.machine), upload.table);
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

void UploadQueue::cutOff(quint64 sequence)
{
    for (auto row = m_inFlight.begin(); row != m_inFlight.end(); ++row) {
        if (row->row.upload.sequence != sequence)
            continue;
        CurlEasy* transfer = row.key();
        const UploadSchedule::Try ended = row->row;
        // Out of the table first: its abort is then no loss of the row but this end.
        m_inFlight.erase(row);
        transfer->abort();
        uploadEnded();
        m_schedule.ended(ended, HoldRules::Outcome::Silent,
                         QStringLiteral("no answer, cut off to make room for other machines"));
        return;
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

void UploadQueue::onDone(CurlEasy* transfer, const UploadSchedule::Try& ended, CURLcode result)
{
    const OneReading reading(*this);
    // Kept for a later row once this one is dealt with (not for one sent from in here).
    const auto recycle = qScopeGuard([this, transfer] {
        if (int(m_idle.size()) < c_idleTransfers)
            m_idle.push_back(transfer);
        else
            transfer->deleteLater();
    });
    uploadEnded();
    const PendingUpload& upload = ended.upload;
    // Read also after a failure: a redirect refused has the answer that asked for it.
    long status = 0;
    curl_easy_getinfo(transfer->handle(), CURLINFO_RESPONSE_CODE, &status);
    char* peer = nullptr;
    curl_easy_getinfo(transfer->handle(), CURLINFO_PRIMARY_IP, &peer);
    const bool reachedPeer = peer && *peer;

    HoldRules::Outcome outcome = HoldRules::Outcome::Stored;
    QString reason;
    if (UploadFailure::isPassing(result, status, reachedPeer)) {
        reason = result == CURLE_OK ? QStringLiteral("server returned %1").arg(status)
                                    : QString::fromUtf8(curl_easy_strerror(result));
        outcome = UploadFailure::isSilence(result) ? HoldRules::Outcome::Silent
                                                   : HoldRules::Outcome::Refused;
        if (UploadFailure::isUnreachable(result)) {
            outcome = HoldRules::Outcome::Unreachable;
            const QString shortage = UploadFailure::socketShortage();
            if (!shortage.isEmpty()) {
                outcome = HoldRules::Outcome::NoSocket;
                reason += QStringLiteral(": no socket could be opened, %1").arg(shortage);
            }
        }
    } else if (result != CURLE_OK) {
        outcome = HoldRules::Outcome::Judged;
        qCAccountWarning(ostrel) << QStringLiteral("Upload %1 for %2 failed. Curl returned %3")
                                        .arg(upload.table, boundedOutside(upload.machine),
                                             QString::fromUtf8(curl_easy_strerror(result)));
    } else if (status != 201) {
        outcome = HoldRules::Outcome::Judged;
        // One substitution pass: a "%3" in a machine name must stay as it is.
        qCAccountWarning(ostrel) << QStringLiteral("Upload %1 for %2 failed. Server returned %3")
                                        .arg(upload.table, boundedOutside(upload.machine),
                                             QString::number(status));
    } else {
        qCDebug(ostrel) << QStringLiteral("Upload %1 for %2 succesful")
                               .arg(upload.table, boundedOutside(upload.machine));
    }

    const HoldRules::Decision decision = m_schedule.ended(ended, outcome, reason);
    if (!reason.isEmpty()) {
        qCDebug(ostrel) << QStringLiteral("Upload %1 for %2 failed, retrying later: %3 (%4)")
                               .arg(upload.table, boundedOutside(upload.machine), reason,
                                    QString::fromLatin1(decision.rule));
    }
    pump();
}
