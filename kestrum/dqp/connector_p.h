#pragma once

#include "kestrum/dqp/connector.h"
#include "kestrum/threadendwatch.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>

class QThread;
class QTimer;
class QXmlStreamReader;

namespace Kestrum {

class XmlUpdate;

namespace DQP {

class ManagedRequest;
class MessageHandler;
struct MessageBacklog;

// The connector's state and the slots the transport reports to. Lives on the connector's
// thread; the transport is reached only by invoking its slots by name.
class KESTRUM_EXPORT ConnectorPrivate : public QObject
{
    Q_OBJECT
public:
    static const int c_maxKnownDevices = 4096;
    static const int c_maxDevicePaths = 8192;
    // Tests lower it.
    int maxKnownDevices = c_maxKnownDevices;
    static const int c_reconnectDelayMs = 1000;
    // Tests and benchmarks that reconnect many times shorten it.
    int reconnectDelayMs = c_reconnectDelayMs;
    static ConnectorPrivate* get(Connector* connector) { return connector->d; }

    ConnectorPrivate(const QString& id, Connector* owner);
    ~ConnectorPrivate() override;

    bool activate(const QString& configuration);
    void deactivate();
    int flushTimeout() const;
    void setFlushTimeout(int milliseconds);
    int receivedBacklog() const;
    int close();

    bool setConfiguration(const QString& configuration);
    bool setId(const QString& id);
    bool setCommunicator(const QString& host, quint16 port);
    bool setIdentification(const Device& device);
    bool addRequiredDevice(const Device& device);

    SendState raiseEvent(const Event& event, bool sendBlocking);
    SendState sendRequest(const Request& request, bool synchron);
    SendState sendRequestSequence(const RequestSequence& requestSequence, bool synchron);
    SendState sendResponse(const Response& response, bool sendBlocking);
    SendState sendResponseSequence(const ResponseSequence& responseSequence, bool sendBlocking);

    void appendPublishedEvents(const PublishedEvents& publishedEvents);
    void removePublishedEvents(const PublishedEvents& publishedEvents);
    void appendSubscribedEvents(const SubscribedEvents& subscribedEvents);
    void removeSubscribedEvents(const SubscribedEvents& subscribedEvents);

    // The idle blocking requests; callable on any thread.
    static const int c_maxIdleManagedRequests = 9;
    ManagedRequest* acquireManagedRequest();
    void releaseManagedRequest(ManagedRequest* request);

    // Records the path under the id it found.
    QString findDeviceID(const QHash<QString, Device>& devices, const QString& devicePath);
    Device device(const QString& deviceID) const;

    MessageHandler* messageHandler = nullptr;
    QThread* transportThread = nullptr;
    // Tells when the transport thread has truly ended, after it has quit.
    ThreadEndWatch transportEnd;
    QMutex managedRequestMutex;
    QList<ManagedRequest*> managedRequestPool;
    QString configuration;
    Communicator communicator;
    QHash<QString, Device> requiredDevices;
    QHash<QString, Device> knownDevices;
    QHash<QString, QString> deviceIDsByPath;
    // The communicator decides what it announces: both tables are bounded, the oldest entries
    // go first. Insertion order of each, and how many entries went since the last report.
    QStringList knownDeviceOrder;
    QStringList pathOrder;
    int forgottenDevices = 0;
    int forgottenPaths = 0;
    // 0 emits shutdown(), 1 restart(), 2 ignores the event.
    int shutdownAction = 2;
    Connector* const owner;
    // A member, so deactivation can withdraw an attempt that is already scheduled.
    QTimer* reconnectTimer = nullptr;
    // False once the user deactivated: an attempt already under way is closed when it connects.
    bool attemptWanted = false;

    // A slice of the received backlog ends once it took this long, so that whatever else waits
    // in the event loop (a stop request among it) gets its turn.
    static const int c_receivedSliceMs = 20;
    // One record the transport handed on: how to handle it here, and what it costs the
    // transport's backlog until it is handled.
    struct Received
    {
        std::function<void()> handle;
        qint64 cost = 0;
        // Sent by the peer, not a notice of the transport's own (connected, closed, failed).
        bool fromPeer = true;
    };
    // Filled on the transport's thread, emptied on this one.
    mutable QMutex receivedMutex;
    std::deque<Received> received;
    // A call of handleReceived() is on its way.
    bool handlingPosted = false;
    // The transport pauses reading while its backlog, these records included, is full.
    QSharedPointer<MessageBacklog> backlog;
    QPointer<MessageHandler> transport;
    // Set by close(): nothing more is taken, nothing more is activated.
    bool closed = false;

protected slots:
    // Record types are spelled unqualified: the answers to the connector's own requests invoke
    // their slots by name with the registered short name, as "onIndentification(Response)".
    void onConnectToHost();
    void onConnectionEstablised();
    void onConnectionClosed();
    void onConnectionError(int socketError, const QString& socketErrorMsg);
    void onDeviceConnected(const QString& devicePath, const QString& identification);
    void onDeviceDisconnected(const QString& devicePath, const QString& identification);
    void onCommunicatorRequest(const Request& request);
    void onShutdown();
    void onRequest(const Request& request);
    void onResponse(const Response& response);
    void onEvent(const Event& event);
    void onRequestSequence(const RequestSequence& requestSequence);
    void onResponseSequence(const ResponseSequence& responseSequence);
    void onIndentification(const Response& response);
    void onPublishedSubscribedEvents(const Response& response);

private:
    // On the transport's thread: queues a record and makes sure its handling is on its way.
    void take(qint64 bytes, std::function<void()> handle, bool fromPeer = true);
    void connectTransport();
    // Handles received records until the queue is empty or the slice has run out.
    void handleReceived();

    // What a document reading may change, kept so a refused document changes nothing.
    struct Snapshot;
    Snapshot snapshot() const;
    void restore(const Snapshot& before);
    bool applyConfiguration(const QString& document);
    // Edits the stored document (the built-in one when none is stored) and applies it; the
    // edit gets the communicator id before the edit as a string literal of the path language.
    bool editConfiguration(const Snapshot& before,
                           const std::function<void(XmlUpdate&, const QString&)>& edit);
    // Whether setId takes the id: not empty, and held by the document so that its reader finds
    // it again. Logs setId's refusal otherwise.
    static bool acceptsId(const QString& id);
    // Whether the edit paths can name the entry of the connector's own id; logs the refusal of
    // the edit `source` otherwise.
    bool ownEntryAddressable(const QString& source) const;
    static QString builtInConfiguration();

    bool readIdentification(QXmlStreamReader& reader, const Device& device, bool versionRequired);
    bool readCommunicatorList(QXmlStreamReader& reader);
    void readEvents(QXmlStreamReader& reader, const Device& device);
    void readDeviceList(QXmlStreamReader& reader);
    void readShutdown(QXmlStreamReader& reader);

    // Invokes a transport slot by its name and argument count.
    bool invokeTransport(const char* slot, Qt::ConnectionType type,
                         QGenericArgument first = QGenericArgument(nullptr),
                         QGenericArgument second = QGenericArgument(nullptr));
    void failIdentification(const QString& error);
    static void logAnswerError(const QString& source, const QString& error);
    void sendPublishedSubscribedEvents();
    // Tells the communicator of a change of the own event sets; a failure is logged by the send.
    void sendEventSetChange(RequestType type, const QString& element, const QStringList& events);
    // Logs the failure of a synchronous send by where it went.
    SendState failedSynchronousSend(const QString& source, const QString& destination);
    void forgetDevices();
    // Fills an empty source with the own path and an empty destination with the path of the
    // device id; false after logging "<prefix>, deviceID '%1' ..." under the operation.
    bool fillAddresses(QString& source, QString& destination, const QString& deviceID,
                       const QString& operation, const QString& messagePrefix);
    QString resolveSender(const QString& path, bool event);
    void rememberPath(const QString& path, const QString& id);
    void forgetPath(const QString& path);
    void rememberKnownDevice(const QString& id, const Device& device);
    void forgetKnownDevice(const QString& id);
    // One warning when a table starts dropping, one with the count when it has room again.
    static void noteForgotten(int& count, bool forgotten, int limit, const QString& what);
    QString nextMessageID();
};

} // namespace DQP
} // namespace Kestrum
