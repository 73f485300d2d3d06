/*
 * Wraps one libcurl easy handle as a QObject that keeps the options libcurl reads from its memory:
 * the header map, its slist, the post body and the std::function callbacks. Static trampolines get
 * the object back from the *DATA options, and CurlMulti gets it back from CURLOPT_PRIVATE when a
 * transfer ends. perform hands the handle to the calling thread's CurlMulti, which calls
 * onCurlMessage; the object leaves the multi before it emits done. Header changes only mark the
 * list, which is rebuilt once at the next perform.
 */
#include "curleasy.h"

#include "curlmulti.h"

#include <QMetaMethod>

CurlEasy::CurlEasy(QObject* parent) : QObject(parent)
{
    CurlMulti::globalInit();
    m_handle = curl_easy_init();
    // CurlMulti::socketAction reads this pointer back through CURLINFO_PRIVATE to find which
    // object a finished handle belongs to.
    curl_easy_setopt(m_handle, CURLOPT_PRIVATE, this);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFOFUNCTION, &CurlEasy::progressCallback);
    curl_easy_setopt(m_handle, CURLOPT_XFERINFODATA, this);
    // Progress is reported once someone listens: libcurl would call back a dozen times for
    // every transfer.
    curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 1L);
}

// Switches libcurl's progress reports on at the first connection to `progress`; connections to
// other signals leave them off.
void CurlEasy::connectNotify(const QMetaMethod& signal)
{
    if (signal == QMetaMethod::fromSignal(&CurlEasy::progress))
        curl_easy_setopt(m_handle, CURLOPT_NOPROGRESS, 0L);
    QObject::connectNotify(signal);
}

// Leaving the multi comes first, so libcurl no longer drives the handle when it is freed; the
// header list goes after the handle that points to it.
CurlEasy::~CurlEasy()
{
    removeFromMulti();
    curl_easy_cleanup(m_handle);
    curl_slist_free_all(m_curlHttpHeaders);
}

bool CurlEasy::set(CURLoption option, const QString& value)
{
    // libcurl copies text options, so the temporary bytes may go right after the call.
    return curl_easy_setopt(m_handle, option, value.toUtf8().constData()) == CURLE_OK;
}

bool CurlEasy::set(CURLoption option, const QUrl& value)
{
    return curl_easy_setopt(m_handle, option, value.toEncoded().constData()) == CURLE_OK;
}

// The explicit size lets the body hold zero bytes; without it libcurl would measure the body as a
// C string.
void CurlEasy::setPostBody(const QByteArray& body)
{
    m_postBody = body;
    // Detach once so the pointer handed to libcurl stays put until the body is replaced.
    m_postBody.detach();
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(m_postBody.size()));
    curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, m_postBody.constData());
}

// An empty function sets both the callback and its data to null, which puts libcurl back on its
// own default.
void CurlEasy::setReadFunction(const DataFunction& function)
{
    m_readFunction = function;
    const bool on = bool(function);
    curl_easy_setopt(m_handle, CURLOPT_READFUNCTION, on ? &CurlEasy::readCallback : nullptr);
    curl_easy_setopt(m_handle, CURLOPT_READDATA, on ? this : nullptr);
}

void CurlEasy::setWriteFunction(const DataFunction& function)
{
    m_writeFunction = function;
    const bool on = bool(function);
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, on ? &CurlEasy::writeCallback : nullptr);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, on ? this : nullptr);
}

void CurlEasy::setHeaderFunction(const DataFunction& function)
{
    m_headerFunction = function;
    const bool on = bool(function);
    curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, on ? &CurlEasy::headerCallback : nullptr);
    curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, on ? this : nullptr);
}

void CurlEasy::setSeekFunction(const SeekFunction& function)
{
    m_seekFunction = function;
    const bool on = bool(function);
    curl_easy_setopt(m_handle, CURLOPT_SEEKFUNCTION, on ? &CurlEasy::seekCallback : nullptr);
    curl_easy_setopt(m_handle, CURLOPT_SEEKDATA, on ? this : nullptr);
}

void CurlEasy::setHttpHeaderRaw(const QString& name, const QByteArray& value)
{
    // A transfer used again gets the same headers for every row: keep libcurl's list then.
    const auto it = m_httpHeaders.constFind(name);
    // An identical value returns early, so the list is not marked for rebuilding.
    if (it != m_httpHeaders.cend() && it.value() == value)
        return;
    m_httpHeaders.insert(name, value);
    m_headersChanged = true;
}

void CurlEasy::setHttpHeader(const QString& name, const QString& value)
{
    // A header line cannot carry line breaks or arbitrary bytes, so values are sent encoded.
    setHttpHeaderRaw(name, value.toUtf8().toPercentEncoding());
}

// Only a name that was present marks the list for rebuilding.
void CurlEasy::removeHttpHeader(const QString& name)
{
    if (m_httpHeaders.remove(name) > 0)
        m_headersChanged = true;
}

QByteArray CurlEasy::httpHeaderRaw(const QString& name) const
{
    return m_httpHeaders.value(name);
}

QString CurlEasy::httpHeader(const QString& name) const
{
    // Undoes setHttpHeader's encoding, e.g. "a b" is stored as "a%20b" and read back as "a b".
    return QString::fromUtf8(QByteArray::fromPercentEncoding(m_httpHeaders.value(name)));
}

bool CurlEasy::hasHttpHeader(const QString& name) const
{
    return m_httpHeaders.contains(name);
}

// A second call while running does nothing; the header list is brought up to date before libcurl
// may read it.
void CurlEasy::perform()
{
    if (m_runningOn)
        return;
    if (m_headersChanged)
        rebuildHeaderList();
    m_runningOn = CurlMulti::threadInstance();
    m_runningOn->addTransfer(this);
}

// Only a running transfer emits `aborted`, and it never gets `done` after that.
void CurlEasy::abort()
{
    if (!m_runningOn)
        return;
    removeFromMulti();
    emit aborted();
}

// Leaves the multi now, so libcurl stops driving the handle while the deletion waits in the event
// loop.
void CurlEasy::deleteLater()
{
    removeFromMulti();
    QObject::deleteLater();
}

void CurlEasy::removeFromMulti()
{
    if (!m_runningOn)
        return;
    CurlMulti* multi = m_runningOn;
    // Cleared before removeTransfer, so isRunning is already false and a nested call returns at
    // once.
    m_runningOn = nullptr;
    multi->removeTransfer(this);
}

// Each map entry becomes one "Name: value" line in the map's name order, e.g. "Accept: x"; an
// empty map leaves a null list.
void CurlEasy::rebuildHeaderList()
{
    curl_slist_free_all(m_curlHttpHeaders);
    m_curlHttpHeaders = nullptr;
    for (auto it = m_httpHeaders.cbegin(); it != m_httpHeaders.cend(); ++it) {
        const QByteArray line = it.key().toUtf8() + ": " + it.value();
        m_curlHttpHeaders = curl_slist_append(m_curlHttpHeaders, line.constData());
    }
    curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, m_curlHttpHeaders);
    m_headersChanged = false;
}

void CurlEasy::onCurlMessage(CURLMsg* message)
{
    if (message->msg != CURLMSG_DONE)
        return;
    // The result is read first because curl_multi_remove_handle invalidates the message's data;
    // `done` comes last so its handler may start the transfer again or delete it.
    const CURLcode result = message->data.result;
    removeFromMulti();
    emit done(result);
}

// Without a function, every byte libcurl offers is reported as handled.
size_t CurlEasy::readCallback(char* buffer, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<CurlEasy*>(self);
    return transfer->m_readFunction ? transfer->m_readFunction(buffer, size * count) : size * count;
}

// Returning fewer bytes than size*count makes libcurl end the transfer with a write error.
size_t CurlEasy::writeCallback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<CurlEasy*>(self);
    return transfer->m_writeFunction ? transfer->m_writeFunction(data, size * count) : size * count;
}

size_t CurlEasy::headerCallback(char* data, size_t size, size_t count, void* self)
{
    auto* transfer = static_cast<CurlEasy*>(self);
    return transfer->m_headerFunction ? transfer->m_headerFunction(data, size * count)
                                      : size * count;
}

// Without a function libcurl is told it cannot seek.
int CurlEasy::seekCallback(void* self, curl_off_t offset, int origin)
{
    auto* transfer = static_cast<CurlEasy*>(self);
    return transfer->m_seekFunction ? transfer->m_seekFunction(offset, origin)
                                    : CURL_SEEKFUNC_CANTSEEK;
}

int CurlEasy::progressCallback(void* self, curl_off_t downloadTotal, curl_off_t downloadNow,
                               curl_off_t uploadTotal, curl_off_t uploadNow)
{
    emit static_cast<CurlEasy*>(self)->progress(downloadTotal, downloadNow, uploadTotal, uploadNow);
    // Zero lets the transfer go on.
    return 0;
}
