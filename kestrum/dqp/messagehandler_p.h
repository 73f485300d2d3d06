#pragma once

#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/messagehandler.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

class QTcpSocket;
class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class MessageHandlerPrivate
{
public:
    explicit MessageHandlerPrivate(MessageHandler* q) : q_ptr(q) {}

    // The table key of a peer: its path, or "communicator" for the communicator itself.
    static QString tableKey(const QString& path);

    bool isConnected() const;
    // Writes a packet around the record (SRC and DEST only when `addresses`) and sends it with the
    // blocks; logs `notConnected` with `source` when there is no connection.
    template <typename Record>
    bool send(const Record& record, const QString& source, const QString& notConnected,
              bool addresses, const QString& src, const QString& dest,
              const QList<QByteArray>& blocks);
    bool writeNetworkPacket(const QByteArray& packet, const QList<QByteArray>& blocks);

    void processReceiveBuffer(const QByteArray& packet, const QList<QByteArray>& blocks);
    void readRequest(QXmlStreamReader& reader, const QString& src, const QString& dest,
                     const QList<QByteArray>& blocks);
    void readResponse(QXmlStreamReader& reader, const QString& src, const QString& dest,
                      const QList<QByteArray>& blocks);
    bool readResponseSequence(QXmlStreamReader& reader, const QString& key, const QString& id);
    void readEventRaised(QXmlStreamReader& reader, const QList<QByteArray>& blocks);
    void processDeviceConnect(const Event& event);
    void processDeviceDisconnect(const Event& event);

    MessageHandler* const q_ptr;
    Q_DECLARE_PUBLIC(MessageHandler)

    QTcpSocket* socket = nullptr;
    FrameReader reader;
    // Set while frames are read, so a slot reached from a signal cannot delete the socket under
    // the reading loop.
    bool reading = false;
    // Outer key: the addressee's path or "communicator"; inner key: the message id. Filled only by
    // our own sends, emptied by the answers.
    QMap<QString, QMap<QString, Request>> pendingRequests;
    QMap<QString, QMap<QString, RequestSequence>> pendingSequences;
};

} // namespace DQP
} // namespace Kestrum
