/*
 * Runs one HTTP request through a CurlEasy transfer and turns its result into a parsed JSON object
 * or a failure text, announced by finished. start resets the state and arms a deadline timer
 * beside libcurl's own transfer timeout. Done, aborted or the deadline then calls finish, which
 * stops the timer and clears m_running. wait blocks in a local event loop until then; abandon and
 * the deadline delete the transfer.
 */
#include "cloudrequest.h"

#include "curleasy.h"
#include "datasets/jsonguard.h"
#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"
#include "uploadqueue.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QUrl>

#include <climits>

CloudRequest::CloudRequest(const QString& failurePrefix, QObject* parent)
    : QObject(parent), m_prefix(failurePrefix), m_transfer(new CurlEasy(this))
{
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, &CloudRequest::onTimeout);
    // Returning 0 for a chunk that would take the body past c_maxAnswerBytes makes libcurl stop
    // with a write error, which reaches onDone as a failure.
    m_transfer->setWriteFunction([this](char* data, size_t bytes) {
        if (m_body.size() + qint64(bytes) > UploadQueue::c_maxAnswerBytes)
            return size_t(0);
        m_body.append(data, int(bytes));
        return bytes;
    });
    connect(m_transfer, &CurlEasy::done, this, [this](CURLcode result) { onDone(int(result)); });
    connect(m_transfer, &CurlEasy::aborted, this,
            [this] { fail(QStringLiteral("Request was aborted")); });
}

CloudRequest::~CloudRequest()
{
    dropTransfer();
}

void CloudRequest::dropTransfer()
{
    // Deleting a transfer takes it out of libcurl without a signal.
    if (m_transfer)
        m_transfer->disconnect(this);
    delete m_transfer;
    m_transfer = nullptr;
}

void CloudRequest::start(const QUrl& url, unsigned transferSeconds, unsigned waitSeconds)
{
    m_transfer->set(CURLOPT_URL, url);
    curl_easy_setopt(m_transfer->handle(), CURLOPT_TIMEOUT, long(transferSeconds));
    m_running = true;
    m_ok = false;
    m_failure.clear();
    m_body.clear();
    // The wait is computed in 64-bit milliseconds and capped at INT_MAX because QTimer takes an
    // int: 3,000,000 seconds would be 3,000,000,000 ms and become 2,147,483,647.
    m_deadline.start(int(qMin<qint64>(qint64(waitSeconds) * 1000, INT_MAX)));
    m_transfer->perform();
}

void CloudRequest::abandon()
{
    if (!m_running)
        return;
    m_deadline.stop();
    dropTransfer();
    m_running = false;
}

bool CloudRequest::wait()
{
    QEventLoop loop;
    // Connected before the loop runs so that finish ends it; when the request has already ended,
    // the loop is skipped.
    connect(this, &CloudRequest::finished, &loop, &QEventLoop::quit);
    if (m_running)
        loop.exec();
    // An answer that came in, even together with the deadline, counts. Otherwise the
    // application ended every event loop (or does not run one any more): it stops.
    if (!m_running)
        return true;
    abandon();
    return false;
}

void CloudRequest::onTimeout()
{
    if (!m_running)
        return;
    // The transfer is dropped before failing, so a late done from libcurl cannot finish the
    // request a second time.
    dropTransfer();
    fail(QStringLiteral("Server timeouted"));
}

void CloudRequest::onDone(int code)
{
    const auto result = CURLcode(code);
    if (result != CURLE_OK) {
        fail(QStringLiteral("Curl returned %1").arg(QString::fromUtf8(curl_easy_strerror(result))));
        return;
    }
    long status = 0;
    curl_easy_getinfo(m_transfer->handle(), CURLINFO_RESPONSE_CODE, &status);
    // Only 200 counts as success; any other status fails and carries the body in the reason.
    if (status != 200) {
        fail(QStringLiteral("Server returned code %1: %2")
                 .arg(QString::number(status), boundedOutside(m_body)));
        return;
    }
    // Qt's JSON parser leaks an earlier object or array of a repeated member name; a cloud that
    // answers so is treated as one whose answer does not parse.
    QString key;
    int offset = 0;
    if (findDuplicateKey(m_body, &key, &offset)) {
        fail(QStringLiteral("Parsing error: duplicate key %1 at %2")
                 .arg(boundedOutside(key), QString::number(offset)));
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(m_body, &error);
    if (error.error != QJsonParseError::NoError) {
        fail(QStringLiteral("Parsing error: %1").arg(error.errorString()));
        return;
    }
    m_answer = document.object();
    finish(true);
}

void CloudRequest::fail(const QString& why)
{
    m_failure = why;
    // With m_keepFailures set, the reason is only stored in m_failure and not logged.
    if (!m_keepFailures)
        qCWarning(ostrel) << QStringLiteral("%1 %2").arg(m_prefix, why);
    finish(false);
}

void CloudRequest::finish(bool ok)
{
    // Stopping the deadline here keeps a timeout from firing after the request has ended.
    m_deadline.stop();
    m_running = false;
    m_ok = ok;
    emit finished();
}
