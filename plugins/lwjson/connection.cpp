#include "connection.h"

#include "charcountstreamsplitter.h"
#include "jsonparser.h"
#include "lwjslogging.h"

#include <QTcpSocket>
#include <QTimer>

namespace {
// Largest message a machine may send, in bytes.
constexpr int c_maxMessageSize = 2097152;
} // namespace

Connection::Connection(QTcpSocket* socket, std::chrono::milliseconds timeout,
                       bool noEagerTermination, QObject* parent)
    : QObject(parent), socket(socket), timer(new QTimer(this)),
      splitter(new CharCountStreamsplitter('{', '}', c_maxMessageSize, !noEagerTermination, this)),
      parser(new JsonParser(this)), peer(socket->peerAddress()),
      noEagerTermination(noEagerTermination), timeout(timeout)
{
    socket->setParent(this);
    timer->setInterval(timeout);

    connect(socket, &QTcpSocket::readyRead, this, &Connection::readData);
    connect(socket, &QTcpSocket::disconnected, this, &Connection::finish);
    connect(timer, &QTimer::timeout, this, &Connection::timeoutReached);
    connect(this, &Connection::dataRead, splitter, &CharCountStreamsplitter::receiveData);
    connect(splitter, &CharCountStreamsplitter::messageComplete, parser, &JsonParser::receiveJson);
    connect(parser, &JsonParser::jsonParsed, this, &Connection::receivedParsedData);

    if (timeout.count() != 0)
        timer->start();
}

Connection::~Connection()
{
    // The socket goes with its parent; its signals must not reach a half-destroyed connection.
    socket->disconnect(this);
}

void Connection::readData()
{
    if (closed)
        return;
    if (timeout.count() != 0)
        timer->start();
    const QByteArray data = socket->readAll();
    dataPending = true;
    emit dataRead(data);
}

void Connection::killConnection()
{
    qCDebug(lcLwjs) << "Kill Connection called";
    if (!timedOut && (dataPending || (noEagerTermination && !peerFinished)))
        return;
    close();
}

void Connection::finish()
{
    peerFinished = true;
    // Whatever the peer sent has been read by now; an unfinished message can never complete,
    // and without a time-out nothing else would ever release the connection.
    close();
}

void Connection::receivedParsedData(const QVariantMap& data)
{
    if (closed)
        return;
    dataPending = false;
    emit dataParsed(peer, data);
    killConnection();
}

void Connection::timeoutReached()
{
    timer->stop();
    timedOut = true;
    killConnection();
}

void Connection::close()
{
    if (closed)
        return;
    closed = true;
    timer->stop();
    // Aborting may report the disconnect at once; the flag above keeps that from re-entering.
    socket->abort();
    emit finished(this);
}
