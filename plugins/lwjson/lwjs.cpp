#include "lwjs.h"

#include "connection.h"
#include "lwjslogging.h"
#include "messagebudget.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace {
constexpr int c_defaultMaxConnections = 256;
constexpr qint64 c_defaultMessageBudget = 64 * 1024 * 1024;
} // namespace

Lwjs::Lwjs(QObject* parent)
    : QObject(parent), server(new QTcpServer(this)), m_maxConnections(c_defaultMaxConnections),
      m_budget(std::make_shared<MessageBudget>(c_defaultMessageBudget))
{
    // The server goes on accepting in one go until its queue of waiting sockets is full, even
    // after accepting was paused; with a queue of one, at most one socket waits there while
    // the receiver is full.
    server->setMaxPendingConnections(1);
    connect(server, &QTcpServer::newConnection, this, &Lwjs::createConnection);
}

Lwjs::~Lwjs()
{
    // Connections and the server are children; stop listening before they go.
    server->close();
}

void Lwjs::start(bool* ok)
{
    server->close();
    bool listening = false;
    if (m_listenInterface.isNull() || m_listenPort > 65535)
        qCWarning(lcLwjs) << "Refusing to listen without a valid address and port";
    else
        listening = server->listen(m_listenInterface, quint16(m_listenPort));
    m_acceptingPaused = false;
    if (listening)
        updateAccepting();
    if (ok)
        *ok = listening;
}

void Lwjs::stop()
{
    server->close();
}

void Lwjs::setNoEagerTermination(bool noEagerTermination)
{
    m_noEagerTermination = noEagerTermination;
}

void Lwjs::setListenInterface(const QHostAddress& address)
{
    m_listenInterface = address;
}

void Lwjs::setListenPort(quint64 port)
{
    m_listenPort = port;
}

void Lwjs::setTimeout(std::chrono::milliseconds timeout)
{
    m_timeout = timeout;
}

void Lwjs::setMaxConnections(int maxConnections)
{
    m_maxConnections = std::max(1, maxConnections);
    acceptPending();
}

void Lwjs::setMessageDeadline(std::chrono::milliseconds deadline)
{
    m_messageDeadline = deadline;
}

void Lwjs::setMessageBudget(qint64 bytes)
{
    m_budget->setLimit(bytes);
}

qint64 Lwjs::unfinishedBytes() const
{
    return m_budget->used();
}

quint16 Lwjs::serverPort() const
{
    return server->isListening() ? server->serverPort() : 0;
}

void Lwjs::createConnection()
{
    acceptPending();
}

void Lwjs::acceptPending()
{
    while (connections.size() < m_maxConnections) {
        QTcpSocket* socket = server->nextPendingConnection();
        if (!socket)
            break;
        auto* connection = new Connection(socket, m_timeout, m_noEagerTermination, m_budget, this);
        if (m_messageDeadline.count() != 0)
            connection->setMessageDeadline(m_messageDeadline);
        connections.append(connection);
        connection->setHandlers([this](Connection* finished) { removeConnection(finished); },
                                [this](const QHostAddress& source, const QVariantMap& data) {
                                    emit dataReceived(source, data);
                                });
    }
    updateAccepting();
}

void Lwjs::updateAccepting()
{
    // Pausing and resuming reach into the listening socket, which a closed server lacks.
    if (!server->isListening())
        return;
    if (connections.size() >= m_maxConnections) {
        // Taking a waiting socket switches accepting on again, so pause every time.
        server->pauseAccepting();
        if (!m_acceptingPaused) {
            m_acceptingPaused = true;
            qCWarning(lcLwjs) << QStringLiteral("%1 connections are open, the most allowed; no "
                                                "further connection is accepted until one closes")
                                     .arg(connections.size());
        }
    } else if (m_acceptingPaused) {
        m_acceptingPaused = false;
        server->resumeAccepting();
        qCWarning(lcLwjs) << QStringLiteral("Accepting connections again (%1 of at most %2 open)")
                                 .arg(connections.size())
                                 .arg(m_maxConnections);
    }
}

void Lwjs::removeConnection(Connection* pConnection)
{
    const bool removed = connections.removeOne(pConnection);
    // Usually called from inside the connection's own socket signal.
    pConnection->deleteLater();
    if (removed)
        acceptPending();
}
