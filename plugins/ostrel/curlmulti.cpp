#include "curlmulti.h"

#include "curleasy.h"

#include <QSocketNotifier>
#include <QTimer>

#include <climits>
#include <memory>
#include <mutex>

// What libcurl watches on one socket; attached to the socket so libcurl hands it back.
struct CurlMultiSocket
{
    int socketDescriptor = -1;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;
};

namespace {

// A notifier may be the very sender whose signal brought us here, so it goes through the
// event loop instead of being deleted on the spot.
void dropNotifier(QSocketNotifier*& notifier, bool now)
{
    if (!notifier)
        return;
    if (now) {
        delete notifier;
    } else {
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }
    notifier = nullptr;
}

// Switches one direction of a socket on or off, making its notifier on first need.
void watch(QSocketNotifier*& notifier, int socket, QSocketNotifier::Type type, bool wanted,
           CurlMulti* multi, const char* slot)
{
    if (!wanted) {
        if (notifier)
            notifier->setEnabled(false);
        return;
    }
    if (!notifier) {
        notifier = new QSocketNotifier(socket, type);
        QObject::connect(notifier, SIGNAL(activated(int)), multi, slot);
    }
    notifier->setEnabled(true);
}

thread_local std::unique_ptr<CurlMulti> t_instance;

// Switched-off sockets kept for their descriptor's next use; a handful covers the connections
// libcurl keeps, the rest go as before.
constexpr int kMaxSpareSockets = 64;

} // namespace

void CurlMulti::globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlMulti* CurlMulti::threadInstance()
{
    if (!t_instance)
        t_instance = std::make_unique<CurlMulti>();
    return t_instance.get();
}

void CurlMulti::releaseThreadInstance()
{
    t_instance.reset();
}

CurlMulti::CurlMulti(QObject* parent) : QObject(parent), m_timer(new QTimer(this))
{
    globalInit();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CurlMulti::curlMultiTimeout);
    m_handle = curl_multi_init();
    curl_multi_setopt(m_handle, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socketCallback);
    curl_multi_setopt(m_handle, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_handle, CURLMOPT_TIMERFUNCTION, &CurlMulti::timerCallback);
    curl_multi_setopt(m_handle, CURLMOPT_TIMERDATA, this);
}

CurlMulti::~CurlMulti()
{
    // No event loop may run after this, so notifiers go at once.
    m_destroying = true;
    while (!m_transfers.isEmpty())
        (*m_transfers.begin())->abort();
    curl_multi_cleanup(m_handle);
    // libcurl does not report every socket it still held at clean-up.
    for (CurlMultiSocket* record : qAsConst(m_sockets)) {
        delete record->readNotifier;
        delete record->writeNotifier;
        delete record;
    }
    for (CurlMultiSocket* record : qAsConst(m_spareSockets)) {
        delete record->readNotifier;
        delete record->writeNotifier;
        delete record;
    }
}

void CurlMulti::addTransfer(CurlEasy* transfer)
{
    if (m_transfers.contains(transfer))
        return;
    m_transfers.insert(transfer);
    curl_multi_add_handle(m_handle, transfer->handle());
}

void CurlMulti::removeTransfer(CurlEasy* transfer)
{
    if (!m_transfers.remove(transfer))
        return;
    curl_multi_remove_handle(m_handle, transfer->handle());
}

int CurlMulti::timerInterval() const
{
    return m_timer->interval();
}

bool CurlMulti::timerActive() const
{
    return m_timer->isActive();
}

void CurlMulti::curlMultiTimeout()
{
    socketAction(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMulti::socketReadyRead(int socketDescriptor)
{
    socketAction(socketDescriptor, CURL_CSELECT_IN);
}

void CurlMulti::socketReadyWrite(int socketDescriptor)
{
    socketAction(socketDescriptor, CURL_CSELECT_OUT);
}

void CurlMulti::socketException(int socketDescriptor)
{
    socketAction(socketDescriptor, CURL_CSELECT_ERR);
}

void CurlMulti::socketAction(curl_socket_t socket, int eventBits)
{
    int running = 0;
    curl_multi_socket_action(m_handle, socket, eventBits, &running);

    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_handle, &left)) {
        if (message->easy_handle) {
            char* priv = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &priv);
            auto* transfer = reinterpret_cast<CurlEasy*>(priv);
            // A handler of an earlier message may have deleted this transfer already.
            if (transfer && m_transfers.contains(transfer))
                transfer->onCurlMessage(message);
        }
        if (left == 0)
            break;
    }
}

int CurlMulti::socketCallback(CURL*, curl_socket_t socket, int what, void* self, void* socketRecord)
{
    auto* multi = static_cast<CurlMulti*>(self);
    auto* record = static_cast<CurlMultiSocket*>(socketRecord);

    if (record && what == CURL_POLL_REMOVE) {
        curl_multi_assign(multi->m_handle, socket, nullptr);
        multi->m_sockets.remove(record);
        // libcurl lets go of a socket after every transfer and takes the same descriptor
        // back for the next; its notifiers are kept switched off for then.
        if (!multi->m_destroying && multi->m_spareSockets.size() < kMaxSpareSockets &&
            !multi->m_spareSockets.contains(record->socketDescriptor)) {
            watch(record->readNotifier, record->socketDescriptor, QSocketNotifier::Read, false,
                  multi, nullptr);
            watch(record->writeNotifier, record->socketDescriptor, QSocketNotifier::Write, false,
                  multi, nullptr);
            multi->m_spareSockets.insert(record->socketDescriptor, record);
            return 0;
        }
        dropNotifier(record->readNotifier, multi->m_destroying);
        dropNotifier(record->writeNotifier, multi->m_destroying);
        delete record;
        return 0;
    }
    if (!record && (what == CURL_POLL_NONE || what == CURL_POLL_REMOVE))
        return 0;
    if (!record) {
        record = multi->m_spareSockets.take(int(socket));
        if (!record) {
            record = new CurlMultiSocket;
            record->socketDescriptor = int(socket);
        }
        curl_multi_assign(multi->m_handle, socket, record);
        multi->m_sockets.insert(record);
    }

    watch(record->readNotifier, record->socketDescriptor, QSocketNotifier::Read,
          what == CURL_POLL_IN || what == CURL_POLL_INOUT, multi, SLOT(socketReadyRead(int)));
    watch(record->writeNotifier, record->socketDescriptor, QSocketNotifier::Write,
          what == CURL_POLL_OUT || what == CURL_POLL_INOUT, multi, SLOT(socketReadyWrite(int)));
    return 0;
}

int CurlMulti::timerCallback(CURLM*, long timeoutMs, void* self)
{
    auto* multi = static_cast<CurlMulti*>(self);
    if (timeoutMs > long(INT_MAX))
        timeoutMs = INT_MAX;
    if (timeoutMs < 0) {
        multi->m_timer->stop();
        return 0;
    }
    multi->m_timer->start(int(timeoutMs));
    return 0;
}

void CurlMulti::setConnectionCache(long connections)
{
    curl_multi_setopt(m_handle, CURLMOPT_MAXCONNECTS, connections);
}
