#pragma once

#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/messagehandler.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <map>
#include <utility>

class QTcpSocket;
class QTimer;
class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

// What the handler has handed to the thread that created it (the connector's) and that thread has
// not taken yet: queued signals are kept until the receiving thread runs them, so a peer that
// sends faster than that thread works would otherwise fill its queue without bound.
struct MessageBacklog
{
    // Bytes of the frames plus an allowance per record handed on.
    QAtomicInteger<qint64> cost = 0;
    // 1 while reading waits for the backlog to shrink.
    QAtomicInt paused = 0;
    // Reading resumes once the backlog has shrunk to this; half the handler's bound, set before
    // any cost is counted.
    QAtomicInteger<qint64> resumeAt = 0;
};

// Gives back the cost of records handed on, once the receiving thread is done with them; reading
// resumes when the backlog has shrunk to half. Callable on any thread.
KESTRUM_EXPORT void releaseBacklog(const QSharedPointer<MessageBacklog>& backlog,
                                   const QPointer<MessageHandler>& handler, qint64 cost);

// Handles one packet as the transport handles the packet of a frame, on the calling thread and
// without a socket; what it hands on leaves through the handler's signals. With
// keepPendingRequest(), which keeps a request pending as a sent one is kept, for the tests that
// follow a packet from its text to the records.
KESTRUM_EXPORT void processPacket(MessageHandler* handler, const QByteArray& packet);
KESTRUM_EXPORT void keepPendingRequest(MessageHandler* handler, const Request& request);

// Hands a record to one of the handler's send slots from another thread and waits until its
// frame is written or refused; true when it was written.
bool handOverBlocking(QObject* handler, const char* slot, const char* type, const void* record);

class MessageHandlerPrivate
{
public:
    // Reading pauses at this backlog and resumes at half of it; the socket's own buffer is
    // bounded, so meanwhile the peer is held back by TCP.
    static constexpr qint64 c_maxBacklog = 64 * 1024 * 1024;
    // Tests lower it, before the first frame is read.
    qint64 maxBacklog = c_maxBacklog;
    // What a record handed on costs beyond its frame's bytes: its objects and its texts as
    // UTF-16 take several times the frame. Counted too low, a flood of small events filled the
    // backlog with ten times its bound in memory before reading paused.
    static constexpr qint64 c_recordCost = 4096;
    static constexpr qint64 c_readBufferSize = 1024 * 1024;
    // How long one pass reads frames before the thread's other events get their turn.
    static constexpr int c_readSliceMs = 10;
    // An answer that never comes (a device gone without a departure, a synchronous request
    // given up) would keep its request for good; at most this many requests and sequences wait
    // for an answer, beyond it the oldest is forgotten.
    static constexpr size_t c_maxPending = 10000;
    // Tests lower it, before the first send.
    size_t maxPending = c_maxPending;

    // A communicator that stops reading would have every raised event and answer kept in the
    // socket's buffer; beyond this many unsent bytes frames are refused.
    static constexpr qint64 c_maxBytesToWrite = 64 * 1024 * 1024;
    // Tests lower it.
    qint64 maxBytesToWrite = c_maxBytesToWrite;

    // A communicator that does not read would keep a closing connection until it took every
    // unsent byte, which may be never; after this long the rest is dropped with the connection.
    static constexpr int c_flushTimeoutMs = 2000;
    // Set by the connector's thread, read when the connection closes.
    QAtomicInt flushTimeoutMs = c_flushTimeoutMs;

    explicit MessageHandlerPrivate(MessageHandler* q) : q_ptr(q) {}

    // For code inside the library that drives the packet reading without a socket.
    static MessageHandlerPrivate* get(MessageHandler* handler) { return handler->d_func(); }

    // The communicator's address as the log names it.
    QString peer() const;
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

    // Takes the packet's bytes, to let them go once it has their text.
    void processReceiveBuffer(QByteArray packet, const QList<QByteArray>& blocks);
    void readRequest(QXmlStreamReader& reader, const QString& src, const QString& dest,
                     const QList<QByteArray>& blocks);
    void readResponse(QXmlStreamReader& reader, const QString& src, const QString& dest,
                      const QList<QByteArray>& blocks);
    bool readResponseSequence(QXmlStreamReader& reader, const QString& key, const QString& id);
    void readEventRaised(QXmlStreamReader& reader, const QList<QByteArray>& blocks);
    void processDeviceConnect(const Event& event);
    void processDeviceDisconnect(const Event& event);

    // Reads and handles frames until the socket is drained or the backlog is full.
    void readFrames();
    // Counts a handled frame into the backlog; the receiving thread takes it out again once it
    // has run everything handed on before.
    void account(qint64 frameBytes);
    void resumeReading();
    // Drops the connection at once, saying how many unsent bytes go with it.
    void abortUnsent(const QString& source);

    // Stores a sent request or sequence as pending, forgetting the oldest beyond c_maxPending.
    template <typename Record>
    void keepPending(QMap<QString, QMap<QString, Record>>& table, const QString& source,
                     const Record& record);
    // Takes an entry that left its table (answered, or its device departed) out of the order.
    void unlistPending(bool sequence, const QString& key, const QString& id);

    MessageHandler* const q_ptr;
    Q_DECLARE_PUBLIC(MessageHandler)

    QTcpSocket* socket = nullptr;
    FrameReader reader;
    // Set while frames are read, so a slot reached from a signal cannot delete the socket under
    // the reading loop.
    bool reading = false;
    // Records handed on while the current frame is handled.
    int handedOn = 0;
    QSharedPointer<MessageBacklog> backlog{new MessageBacklog};
    // Lives on the creating thread; calls queued to it run after the signals queued before them.
    QObject* pacer = nullptr;
    // Runs while a closing connection flushes its unsent bytes.
    QTimer* flushTimer = nullptr;
    // Outer key: the addressee's path or "communicator"; inner key: the message id. Filled only by
    // our own sends, emptied by the answers.
    QMap<QString, QMap<QString, Request>> pendingRequests;
    QMap<QString, QMap<QString, RequestSequence>> pendingSequences;
    // A request or sequence kept pending: (is a sequence, key, id).
    struct PendingKey
    {
        bool sequence;
        QString key;
        QString id;
        bool operator==(const PendingKey& other) const
        {
            return sequence == other.sequence && key == other.key && id == other.id;
        }
        friend uint qHash(const PendingKey& pending, uint seed = 0)
        {
            const uint hash = qHash(pending.key, seed);
            return hash ^ (qHash(pending.id, seed) + 0x9e3779b9u + (hash << 6) + (hash >> 2)) ^
                   uint(pending.sequence);
        }
    };
    // Every request and sequence that waits for an answer by the serial of its send, oldest
    // first, and the serial of each. An entry leaves both with its table entry: the order held
    // every request ever sent, answered or not, and grew with each session up to the bound.
    std::map<quint64, PendingKey> pendingOrder;
    QHash<PendingKey, quint64> pendingSerials;
    quint64 nextSerial = 0;
    qint64 pendingForgotten = 0;
    // Whether this connection's packets were said to hold text that is not valid UTF-8.
    bool invalidTextTold = false;
    // Frames refused since the unsent bytes went beyond maxBytesToWrite.
    qint64 framesRefused = 0;
};

} // namespace DQP
} // namespace Kestrum
