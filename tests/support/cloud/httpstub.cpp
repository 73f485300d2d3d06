/*
 * Runs a test HTTP server, optionally over TLS, on its own thread, answering each request through
 * a handler from the test. `HttpStub`'s calls reach the worker through queued invocations, so its
 * sockets and maps are touched only on that thread, while the connection counters are atomics read
 * from the caller. The worker parses each socket's buffer one request at a time. It sends the
 * handler's reply at once, after a delay or after `releaseHeld`, or it drops or truncates it.
 */
#include "httpstub.h"

#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <utility>

#include <dlfcn.h>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

QByteArray renderReply(const HttpStubReply& reply)
{
    // A raw reply goes out verbatim, with no status line or headers added.
    if (!reply.raw.isEmpty())
        return reply.raw;
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    // Content-Length is always written from the body; a handler header of the same name adds a
    // second one.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto& header : reply.headers)
        out += header.first + ": " + header.second + "\r\n";
    out += "\r\n";
    return out + reply.body;
}

class TlsCapableServer : public QTcpServer
{
public:
    QSslCertificate certificate;
    QSslKey key;
    bool tls = false;

protected:
    // Every connection is a `QSslSocket`, even without TLS, so `onNewConnection` can cast each
    // pending one.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (tls) {
            socket->setLocalCertificate(certificate);
            socket->setPrivateKey(key);
            // Client certificates are not verified, and the handshake starts at once.
            socket->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket->startServerEncryption();
        }
        addPendingConnection(socket);
    }
};

// OpenSSL keeps random-number state per thread and frees it only when the thread has fully
// exited, which may be after the process's leak check; free it while the thread still runs.
void releaseThreadTlsState()
{
    using ThreadStop = void (*)();
    // The symbol is looked up at run time, so nothing is called when OpenSSL is not loaded.
    if (auto stop = reinterpret_cast<ThreadStop>(dlsym(RTLD_DEFAULT, "OPENSSL_thread_stop")))
        stop();
}

} // namespace

// Lives on the stub's thread; owns the listening socket and every connection.
class HttpStubWorker : public QObject
{
public:
    explicit HttpStubWorker(HttpStub::Handler handler) : m_handler(std::move(handler)) {}

    bool listen(const QHostAddress& address, quint16 port, const QString& certificateFile,
                const QString& keyFile, quint16* boundPort)
    {
        // The server is created once and kept across pause and resume; as the worker's child it
        // dies with it.
        if (!m_server) {
            m_server = new TlsCapableServer;
            m_server->setParent(this);
            connect(m_server, &QTcpServer::newConnection, this, &HttpStubWorker::onNewConnection);
        }
        if (!certificateFile.isEmpty()) {
            QFile cert(certificateFile);
            QFile key(keyFile);
            if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
                return false;
            m_server->certificate = QSslCertificate(&cert, QSsl::Pem);
            // The key is read as EC first; if that fails, the file is rewound, since the first
            // read consumed it, and read as RSA.
            m_server->key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
            if (m_server->key.isNull()) {
                key.seek(0);
                m_server->key = QSslKey(&key, QSsl::Rsa, QSsl::Pem);
            }
            m_server->tls = true;
        }
        if (!m_server->listen(address, port))
            return false;
        *boundPort = m_server->serverPort();
        return true;
    }

    void stopListening()
    {
        if (m_server)
            m_server->close();
        // Connections are the worker's children, so this finds each one; disconnecting the worker
        // first stops its slots from running for sockets being torn down.
        const auto sockets = findChildren<QSslSocket*>();
        for (QSslSocket* socket : sockets) {
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }

    void releaseHeld()
    {
        // Once released, later held replies are no longer parked (see `answer`).
        m_released = true;
        // The list is taken out and emptied before any call runs.
        const QList<std::function<void()>> held = std::exchange(m_held, {});
        for (const auto& go : held)
            go();
    }

    std::atomic<int> connections{0};
    std::atomic<int> open{0};

private:
    void onNewConnection()
    {
        while (QTcpSocket* next = m_server->nextPendingConnection()) {
            auto* socket = static_cast<QSslSocket*>(next);
            socket->setParent(this);
            // `connections` counts every accepted connection; `open` drops when a socket is
            // destroyed.
            ++connections;
            ++open;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            // The socket deletes itself on disconnect, and the `destroyed` handler clears its
            // per-socket state.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this, [this, socket] {
                --open;
                m_buffers.remove(socket);
                m_busy.remove(socket);
                m_continued.remove(socket);
            });
            // Any TLS error aborts the connection.
            connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), socket,
                    [socket] { socket->abort(); });
        }
    }

    void onReadyRead(QSslSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        // A socket in `m_busy` awaits a delayed or held reply; more bytes are buffered but not
        // parsed until `send` clears it.
        while (!m_busy.contains(socket)) {
            const int headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            HttpStubRequest request;
            request.head = buffer.left(headEnd);
            // Lines split on '\n'; trimming removes the trailing '\r'.
            const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
            const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
            request.method = requestLine.value(0);
            request.target = requestLine.value(1);
            for (int i = 1; i < lines.size(); ++i) {
                const int colon = lines[i].indexOf(':');
                // Lines without a name before the colon are skipped; names are lowercased, so
                // lookups use lowercase.
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                           lines[i].mid(colon + 1).trimmed());
            }
            // A missing or unparseable length counts as 0.
            const int length = request.headers.value("content-length", "0").toInt();
            // Example: a head ending at 100 with length 10 needs 114 bytes before the request is
            // whole.
            if (buffer.size() < headEnd + 4 + length) {
                // "100 Continue" is sent once per request; the mark clears when its body is
                // complete.
                if (request.headers.value("expect").toLower() == "100-continue" &&
                    !m_continued.contains(socket)) {
                    m_continued.insert(socket);
                    socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                }
                return;
            }
            m_continued.remove(socket);
            request.body = buffer.mid(headEnd + 4, length);
            // Removing the consumed bytes leaves a pipelined next request at the front for the
            // next loop.
            buffer.remove(0, headEnd + 4 + length);
            answer(socket, request);
        }
    }

    void answer(QSslSocket* socket, const HttpStubRequest& request)
    {
        const HttpStubReply reply = m_handler(request);
        // The guard turns null if the socket is deleted before a deferred send.
        QPointer<QSslSocket> guard(socket);
        auto send = [this, guard, reply] {
            // The stand-in may have stopped listening and dropped the connection meanwhile.
            if (!guard || guard->state() != QAbstractSocket::ConnectedState)
                return;
            // Clearing busy lets parsing resume for this socket.
            m_busy.remove(guard);
            if (reply.drop) {
                guard->abort();
                return;
            }
            QByteArray bytes = renderReply(reply);
            if (reply.truncate) {
                // Half the body, at least one byte, is cut: a 10-byte body loses 5, and an empty
                // body loses the head's last byte.
                guard->write(bytes.left(bytes.size() - qMax(1, reply.body.size() / 2)));
                guard->flush();
                guard->disconnectFromHost();
                return;
            }
            guard->write(bytes);
            if (reply.close) {
                guard->flush();
                guard->disconnectFromHost();
                return;
            }
            // Bytes already buffered raise no new readyRead, so parsing is scheduled here.
            if (guard->bytesAvailable() > 0 || !m_buffers.value(guard).isEmpty())
                QTimer::singleShot(0, guard, [this, guard] {
                    if (guard)
                        onReadyRead(guard);
                });
        };
        // A held reply waits for `releaseHeld` and then still waits its delay.
        if (reply.held && !m_released) {
            m_busy.insert(socket);
            m_held.append([guard, delayMs = reply.delayMs, send] {
                if (guard)
                    QTimer::singleShot(delayMs, guard, send);
            });
        } else if (reply.delayMs > 0) {
            m_busy.insert(socket);
            // The socket as timer context cancels the send if the socket is destroyed first.
            QTimer::singleShot(reply.delayMs, socket, send);
        } else {
            send();
        }
    }

    HttpStub::Handler m_handler;
    TlsCapableServer* m_server = nullptr;
    QHash<QSslSocket*, QByteArray> m_buffers;
    QSet<QSslSocket*> m_busy;
    QSet<QSslSocket*> m_continued;
    QList<std::function<void()>> m_held;
    bool m_released = false;
};

// The worker has no parent, so it can move to the thread; it is deleted on that thread in the
// destructor.
HttpStub::HttpStub(Handler handler, QObject* parent)
    : QObject(parent), m_worker(new HttpStubWorker(std::move(handler)))
{
    m_thread.setObjectName(QStringLiteral("httpstub"));
    m_worker->moveToThread(&m_thread);
    m_thread.start();
}

HttpStub::~HttpStub()
{
    HttpStubWorker* worker = m_worker;
    // This blocks until the worker is stopped and deleted on its thread, so it must not run on
    // that thread itself.
    QMetaObject::invokeMethod(
        worker,
        [worker] {
            worker->stopListening();
            delete worker;
            releaseThreadTlsState();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool HttpStub::start(const QHostAddress& address, quint16 port, const QString& certificateFile,
                     const QString& keyFile)
{
    // Kept so `resume` can listen again with the same settings.
    m_address = address;
    m_certificateFile = certificateFile;
    m_keyFile = keyFile;
    bool ok = false;
    quint16 bound = 0;
    HttpStubWorker* worker = m_worker;
    // Capturing locals by reference works because the call blocks until the lambda returns.
    QMetaObject::invokeMethod(
        worker, [&] { ok = worker->listen(address, port, certificateFile, keyFile, &bound); },
        Qt::BlockingQueuedConnection);
    // The bound port is kept, so port 0 picks a free one and `resume` reuses it.
    if (ok)
        m_port = bound;
    return ok;
}

void HttpStub::pause()
{
    HttpStubWorker* worker = m_worker;
    // Pausing closes the listener and drops every connection but keeps the worker.
    QMetaObject::invokeMethod(
        worker, [worker] { worker->stopListening(); }, Qt::BlockingQueuedConnection);
}

bool HttpStub::resume()
{
    return start(m_address, m_port, m_certificateFile, m_keyFile);
}

QString HttpStub::origin() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(isTls() ? "https" : "http").arg(m_port);
}

int HttpStub::connectionCount() const
{
    // Atomic counters are read from the caller's thread without a hop.
    return m_worker->connections.load();
}

int HttpStub::openConnections() const
{
    return m_worker->open.load();
}

void HttpStub::releaseHeld()
{
    HttpStubWorker* worker = m_worker;
    // Queued, not blocking: this returns at once, and the release happens later on the worker's
    // thread.
    QMetaObject::invokeMethod(
        worker, [worker] { worker->releaseHeld(); }, Qt::QueuedConnection);
}
