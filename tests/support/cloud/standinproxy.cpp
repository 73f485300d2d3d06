/*
 * Acts as a proxy by being an HttpStub handler. Each request is logged and checked against the
 * Basic credential computed at construction. When it passes, the request is sent over a fresh
 * blocking socket to the host named in its absolute-form target, and the bytes the origin returns
 * are handed back as a raw reply. Bad credentials get 407, targets that are not http get 400, and
 * unreachable origins get 502. The request log and the forward count are shared with the test
 * thread under the mutex.
 */
#include "standinproxy.h"

#include "tests/support/testdeadline.h"

#include <QElapsedTimer>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QUrl>

// For user "u" and password "p", "u:p" encodes to "dTpw", so the expected header value is "Basic
// dTpw".
StandInProxy::StandInProxy(const QByteArray& user, const QByteArray& password)
    : m_expectedAuthorization("Basic " + (user + ':' + password).toBase64()),
      m_server(std::make_unique<HttpStub>([this](const HttpStubRequest& r) { return handle(r); }))
{
}

StandInProxy::~StandInProxy()
{
    m_server.reset();
}

bool StandInProxy::start()
{
    return m_server->start();
}

quint16 StandInProxy::port() const
{
    return m_server->port();
}

QList<HttpStubRequest> StandInProxy::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

int StandInProxy::forwardedCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_forwarded;
}

HttpStubReply StandInProxy::handle(const HttpStubRequest& request)
{
    {
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
    }
    HttpStubReply reply;
    // The comparison is exact, byte for byte. The key is lower case because HttpStub stores header
    // names that way.
    if (request.headers.value("proxy-authorization") != m_expectedAuthorization) {
        reply.status = 407;
        reply.headers.append(
            qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"standin\"")));
        return reply;
    }

    const QUrl url = QUrl::fromEncoded(request.target);
    if (url.scheme() != QLatin1String("http")) {
        reply.status = 400;
        return reply;
    }
    // Blocking is fine here: the proxy has its thread to itself.
    QTcpSocket upstream;
    upstream.connectToHost(url.host(), quint16(url.port(80)));
    if (!upstream.waitForConnected(CorvaneTest::deadline())) {
        reply.status = 502;
        return reply;
    }
    QByteArray out = request.method + ' ' + url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery())
        out += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    out += " HTTP/1.1\r\n";
    // Proxy-* headers are meant for this hop only. Expect is dropped because the body follows the
    // head at once here, so the origin has nothing to wait for. Header names go upstream in lower
    // case.
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        if (it.key().startsWith("proxy-") || it.key() == "expect")
            continue;
        out += it.key() + ": " + it.value() + "\r\n";
    }
    // Connection: close makes the origin end the stream after its answer, which lets a closed
    // socket mark the end of an answer that has no Content-Length.
    out += "Connection: close\r\n\r\n" + request.body;
    upstream.write(out);

    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // Reads until the head is complete and Content-Length bytes follow it, until the origin
    // closes, or until the deadline. A 200 ms wait that ends while still connected just loops
    // again. For example, with the head ending at index 100 and a length of 20, reading stops at
    // 124 bytes.
    while (clock.elapsed() < CorvaneTest::deadline()) {
        if (!upstream.waitForReadyRead(200) && upstream.state() != QAbstractSocket::ConnectedState)
            break;
        answer += upstream.readAll();
        const int headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            continue;
        const QByteArray head = answer.left(headEnd).toLower();
        const int at = head.indexOf("content-length:");
        // 15 is the length of "content-length:". With no such header the length is 0, so reading
        // ends as soon as the head is in.
        const int length =
            at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toInt();
        if (answer.size() >= headEnd + 4 + length)
            break;
    }
    // Collects bytes that were already buffered when the loop broke off.
    answer += upstream.readAll();
    {
        QMutexLocker lock(&m_mutex);
        // Counted once the request was sent upstream, even when no answer came back.
        ++m_forwarded;
    }
    reply.raw = answer;
    // An empty raw field makes HttpStub build the reply from status instead, here 502.
    if (answer.isEmpty())
        reply.status = 502;
    return reply;
}
