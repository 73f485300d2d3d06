#include "standincloud.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QUrl>

#include <utility>

// The lambda captures this. m_server is declared last, so the mutex, rules and key that handle()
// reads already exist when the server is built.
StandInCloud::StandInCloud()
    : m_server(std::make_unique<HttpStub>([this](const HttpStubRequest& r) { return handle(r); }))
{
}

StandInCloud::~StandInCloud()
{
    // The server thread calls back into this object, so it goes first.
    m_server.reset();
}

bool StandInCloud::start(quint16 port, const QString& certificateFile, const QString& keyFile,
                         const QHostAddress& address)
{
    return m_server->start(address, port, certificateFile, keyFile);
}

void StandInCloud::goDown()
{
    // Pausing also drops the open connections, so a request in flight sees its connection close
    // rather than an answer.
    m_server->pause();
}

bool StandInCloud::comeBack()
{
    return m_server->resume();
}

quint16 StandInCloud::port() const
{
    return m_server->port();
}

QString StandInCloud::baseUrl() const
{
    return m_server->origin() + QStringLiteral("/api");
}

void StandInCloud::setConnectorKey(const QByteArray& key)
{
    QMutexLocker lock(&m_mutex);
    m_key = key;
}

QByteArray StandInCloud::connectorKey() const
{
    QMutexLocker lock(&m_mutex);
    return m_key;
}

void StandInCloud::setMachineEnabled(const QString& machine, bool enabled)
{
    QMutexLocker lock(&m_mutex);
    m_enabled.insert(machine, enabled);
}

void StandInCloud::script(const QByteArray& method, const QByteArray& pathPart,
                          const HttpStubReply& reply, int times)
{
    QMutexLocker lock(&m_mutex);
    m_rules.append(Rule{method, pathPart, QByteArray(), reply, times});
}

void StandInCloud::scriptBody(const QByteArray& method, const QByteArray& bodyPart,
                              const HttpStubReply& reply, int times)
{
    QMutexLocker lock(&m_mutex);
    m_rules.append(Rule{method, QByteArray(), bodyPart, reply, times});
}

void StandInCloud::scriptBodyAtRandom(const QByteArray& method, const QByteArray& bodyPart,
                                      double share, const HttpStubReply& reply)
{
    QMutexLocker lock(&m_mutex);
    m_rules.append(Rule{method, QByteArray(), bodyPart, reply, -1, share});
}

void StandInCloud::clearScripts()
{
    QMutexLocker lock(&m_mutex);
    m_rules.clear();
}

void StandInCloud::failAtRandom(const QByteArray& method, double share, const HttpStubReply& reply,
                                quint32 seed)
{
    QMutexLocker lock(&m_mutex);
    m_randomMethod = method;
    m_randomShare = share;
    m_randomReply = reply;
    m_random.seed(seed);
}

int StandInCloud::randomFailures() const
{
    QMutexLocker lock(&m_mutex);
    return m_randomFailures;
}

QList<HttpStubRequest> StandInCloud::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<HttpStubRequest> StandInCloud::requests(const QByteArray& method) const
{
    // requests() copies the whole list under the lock, and the filtering runs on that copy without
    // holding the mutex.
    QList<HttpStubRequest> matching;
    for (const HttpStubRequest& request : requests()) {
        if (request.method == method)
            matching.append(request);
    }
    return matching;
}

QList<QByteArray> StandInCloud::rows() const
{
    QList<QByteArray> bodies;
    for (const HttpStubRequest& request : requests("PUT"))
        bodies.append(request.body);
    return bodies;
}

QList<QByteArray> StandInCloud::storedRows() const
{
    QMutexLocker lock(&m_mutex);
    return m_stored;
}

QList<HttpStubRequest> StandInCloud::takeRequests()
{
    // The request list and the stored rows both start over, so afterwards rows() and storedRows()
    // hold only later arrivals.
    QMutexLocker lock(&m_mutex);
    m_stored.clear();
    return std::exchange(m_requests, {});
}

int StandInCloud::count(const QByteArray& method) const
{
    return requests(method).size();
}

HttpStubReply StandInCloud::handle(const HttpStubRequest& request)
{
    // Runs on the server thread. The lock covers logging, the choice of answer and the stored-row
    // bookkeeping, so a reader never sees a request without its effect.
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
    HttpStubReply reply = answer(request);
    // A dropped, truncated or raw reply gives the client no well-formed status. So only a fully
    // answered 2xx PUT counts as stored: a scripted 503 or a drop still shows up in rows(), but
    // not in storedRows().
    const bool answered = !reply.drop && !reply.truncate && reply.raw.isEmpty();
    if (request.method == "PUT" && answered && reply.status >= 200 && reply.status <= 299)
        m_stored.append(request.body);
    return reply;
}

bool StandInCloud::atRandom(double share)
{
    // The generator's raw numbers are the same on every platform, unlike its distributions'.
    return double(m_random()) < share * (double(std::mt19937::max()) + 1);
}

HttpStubReply StandInCloud::answer(const HttpStubRequest& request)
{
    // The first matching rule wins. A rule's empty pathPart or bodyPart is contained in every
    // target or body, which is how script() and scriptBody() each leave the other condition open.
    for (int i = 0; i < m_rules.size(); ++i) {
        Rule& rule = m_rules[i];
        if (rule.method == request.method && request.target.contains(rule.pathPart) &&
            request.body.contains(rule.bodyPart) && (rule.share >= 1 || atRandom(rule.share))) {
            const HttpStubReply reply = rule.reply;
            // Only a positive count is counted down: times 1 removes the rule after its first use,
            // while negative counts, such as the -1 of scriptBodyAtRandom, never expire. Removing
            // at i is harmless because the loop returns at once.
            if (rule.remaining > 0 && --rule.remaining == 0)
                m_rules.removeAt(i);
            return reply;
        }
    }
    // Reached only when no rule matched. A share of 0 turns this off without taking a draw.
    if (m_randomShare > 0 && request.method == m_randomMethod && atRandom(m_randomShare)) {
        ++m_randomFailures;
        return m_randomReply;
    }

    HttpStubReply reply;
    // Matching is on the path alone, so a query string does not hide the "/connectorId" suffix.
    // The full encoding keeps %2F inside the key and machine parts.
    const QByteArray path = QUrl::fromEncoded(request.target).path(QUrl::FullyEncoded).toUtf8();
    if (request.method == "GET" && path.endsWith("/connectorId")) {
        reply.body = QJsonDocument(QJsonObject{{"connectorId", QString::fromUtf8(m_key)}})
                         .toJson(QJsonDocument::Compact);
    } else if (request.method == "GET" && path.contains("/isEnabled/")) {
        // 11 is the length of "/isEnabled/". For the path "/api/isEnabled/k%2F1/M7", rest is
        // "k%2F1/M7" and slash is 5, which gives the key "k/1" and the machine "M7".
        const QByteArray rest = path.mid(path.indexOf("/isEnabled/") + 11);
        const int slash = rest.indexOf('/');
        const QByteArray key = QByteArray::fromPercentEncoding(rest.left(slash));
        const QString machine =
            QString::fromUtf8(QByteArray::fromPercentEncoding(rest.mid(slash + 1)));
        // A slash of -1 (none) or 0 (empty key) answers false, as does a wrong key. A machine
        // never set through setMachineEnabled counts as enabled.
        const bool enabled = slash > 0 && key == m_key && m_enabled.value(machine, true);
        reply.body =
            QJsonDocument(QJsonObject{{"enabled", enabled}}).toJson(QJsonDocument::Compact);
    } else if (request.method == "PUT") {
        // Every PUT that reaches the default answer gets 201, whatever its path, and handle() then
        // stores its body.
        reply.status = 201;
    } else {
        reply.status = 404;
        reply.body = "not found";
    }
    return reply;
}
