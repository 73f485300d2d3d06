#pragma once

// A stand-in DQP communicator for the tests: a TCP server on 127.0.0.1 that speaks framed DQP
// packets the way the message router does, from the protocol description alone. It works on
// the raw XML text, never on the library's records, so a misreading on either side shows.
//
// It runs on a thread of its own, so a test thread that blocks on a request is still answered.
// Every public call may be made from the test's thread while it runs; an injector returns once
// its bytes are in the connections' send buffers.
//
// Default answers, each replaceable:
// - identification (a request without DEST whose body is "Identification"): an Ack carrying
//   "Group" (setGroup(), "Plant" by default) addressed to the client's new path;
// - event registration (a request without DEST whose body is "PublishedEvents" or
//   "SubscribedEvents"): an Ack;
// - any other request without DEST: an Ack without body;
// - a request to a device (non-empty DEST): an Ack with SRC = the DEST received and DEST = the
//   SRC received, body and data blocks as setDeviceAnswer() says; a sequence gets an overall
//   Ack and one Ack per member.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class StandInDqpCommunicatorPrivate;

class StandInDqpCommunicator : public QObject
{
    Q_OBJECT
public:
    enum class IdentificationReply
    {
        Group,      // Ack with the group
        EmptyGroup, // Ack with an empty "Group" element
        TwoGroups,  // Ack with the group and then an empty "Group" element
        NoGroup,    // Ack without any "Group" element
        Nack,       // negative answer carrying the error text
        Silence,    // no answer
        Close,      // closes the connection instead of answering
    };

    enum class Reply
    {
        Ack,
        Nack,
        Silence,
        Close,
    };

    struct DeviceAnswer
    {
        Reply reply = Reply::Ack;
        // XML fragment: the answer's body for an Ack, the inside of "Nack" for a Nack.
        QString body;
        QList<QByteArray> dataBlocks;
    };

    // One packet as it arrived, with what the stand-in read out of it.
    struct ReceivedPacket
    {
        QByteArray packet;
        QList<QByteArray> dataBlocks;
        bool wellFormed = false;
        QString root; // name of the packet's first element ("Packet" when right)
        bool hasSrc = false;
        bool hasDest = false;
        QString src; // as received, not trimmed
        QString dest;
        QString element;      // the record: "Request", "Response", "EventRaised", ...
        QString id;           // its "ID"
        QString action;       // a request's "ACTION"
        QString body;         // name of the first element inside a request or response
        QString eventType;    // "TYPE" of an event's "Event" element
        QString eventSubtype; // its "SUBTYPE"
        QString record;       // the record element as text
    };

    explicit StandInDqpCommunicator(QObject* parent = nullptr);
    ~StandInDqpCommunicator() override;

    // Listens on 127.0.0.1; port 0 takes a free port. Listening again after close() on port()
    // lets a client reconnect to the address it knows.
    bool listen(quint16 port = 0);
    quint16 port() const;
    // Stops listening and closes every connection.
    void close();
    // Closes every connection (each after its pending bytes), listening on.
    void closeConnections();
    // Connections accepted since construction / open now.
    int connectionCount() const;
    int openConnections() const;

    void setGroup(const QString& group);
    QString group() const;
    void setIdentificationReply(IdentificationReply reply,
                                const QString& error = QStringLiteral("<Error>refused</Error>"));
    void setRegistrationReply(Reply reply,
                              const QString& error = QStringLiteral("<Error>refused</Error>"));
    // How requests to devices are answered: by the name of the request's first body element,
    // or for every other request when `body` is empty.
    void setDeviceAnswer(const QString& body, const DeviceAnswer& answer);

    // The path (group.type.name) of the client that identified itself last; empty before.
    QString clientPath() const;

    QList<ReceivedPacket> packets() const;
    // The packets whose record is `element` (and, when given, whose body or event type is
    // `name`).
    QList<ReceivedPacket> packets(const QString& element, const QString& name = QString()) const;
    void clearPackets();

    // Injectors; each goes to every open connection. A path is group.type.name.
    static QString identification(const QString& path, const QString& version);
    void announceDevice(const QString& path, const QString& version);
    // DEVICE_CONNECT whose "Event" holds the given XML (any number of "Identification"s).
    void announceDeviceRaw(const QString& path, const QString& content);
    void departDevice(const QString& path);
    void departDeviceRaw(const QString& path, const QString& content);
    void raiseDeviceEvent(const QString& path, const QString& type, const QString& subtype,
                          const QString& content,
                          const QList<QByteArray>& dataBlocks = QList<QByteArray>());
    void sendShutdown();
    // The communicator's own request (no SRC) reporting a subscription to a published event.
    void reportSubscription(const QString& action, const QString& type,
                            const QString& subtype = QString());
    // A request from a device to the client.
    void sendDeviceRequest(const QString& path, const QString& id, const QString& action,
                           const QString& body,
                           const QList<QByteArray>& dataBlocks = QList<QByteArray>());
    // Any packet text, framed by the stand-in's codec.
    void sendPacket(const QByteArray& packet,
                    const QList<QByteArray>& dataBlocks = QList<QByteArray>());
    // Bytes as they are, framed or not.
    void sendRaw(const QByteArray& bytes);

    // The same announcement `count` times over, written at once: a backlog for the client.
    void announceDeviceRepeatedly(const QString& path, const QString& version, int count);

    // A communicator that stops reading: what clients send stays in their own buffers (and
    // in the system's) until reading resumes; nothing is answered meanwhile.
    void setReading(bool reading);

    // Frames received that the stand-in's codec refused.
    int malformedFrames() const;

signals:
    // Queued to the owner's thread after each received packet was recorded (and answered).
    void packetReceived();

private:
    StandInDqpCommunicatorPrivate* const d;
    Q_DISABLE_COPY(StandInDqpCommunicator)
};
