#include "lwjs.h"

#include "connection.h"
#include "lwjslogging.h"

#include <QTcpServer>
#include <QTcpSocket>

Lwjs::Lwjs(QObject* parent) : QObject(parent), server(new QTcpServer(this))
{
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

quint16 Lwjs::serverPort() const
{
    return server->isListening() ? server->serverPort() : 0;
}

void Lwjs::createConnection()
{
    QTcpSocket* socket = server->nextPendingConnection();
    if (!socket)
        return;
    auto* connection = new Connection(socket, m_timeout, m_noEagerTermination, this);
    connections.append(connection);
    connect(connection, &Connection::finished, this, &Lwjs::removeConnection);
    connect(connection, &Connection::dataParsed, this, &Lwjs::receiveData);
}

void Lwjs::removeConnection(Connection* pConnection)
{
    connections.removeOne(pConnection);
    // Usually called from inside the connection's own socket signal.
    pConnection->deleteLater();
}

void Lwjs::receiveData(const QHostAddress& source, const QVariantMap& data)
{
    emit dataReceived(source, data);
}
