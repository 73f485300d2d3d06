/*
 * Runs the singleton log store. A private part owns a worker thread and a StoreHandler moved onto
 * that thread, and forwards the handler's change signals to the public object. Activation starts
 * the thread and connects five hub signals directly to the handler's enqueue, so records reach its
 * queue on the emitting thread. Stopping removes those connections and has the handler write what
 * waits before the thread quits. Setters post their work to the handler's thread, so calls made
 * before activation wait in its queue. The singleton is created under a mutex and deleted by an
 * application post routine, which switches the destructor to a synchronous teardown.
 */
#include "kestrum/databaselogger.h"
#include "kestrum/databaselogger_p.h"

#include "kestrum/coreapplication_p.h"
#include "kestrum/eventmanager.h"
#include "kestrum/eventmanager_p.h"
#include "kestrum/storehandler_p.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QXmlStreamReader>

#include <atomic>

namespace Kestrum {

namespace {

using Signal = void (EventManager::*)(const QString&);
// The one-argument overloads of the hub signals that activate connects to the handler; QOverload
// picks that form of each.
const Signal c_storedSignals[] = {
    QOverload<const QString&>::of(&EventManager::information),
    QOverload<const QString&>::of(&EventManager::processing),
    QOverload<const QString&>::of(&EventManager::warning),
    QOverload<const QString&>::of(&EventManager::critical),
    QOverload<const QString&>::of(&EventManager::fatal),
};

// Guards instancePointer and s_closingDown while the singleton is created or cleaned up.
QMutex s_instanceMutex;
// Set by the post routine so the destructor knows no event loop will run deleteLater any more;
// cleared when a new instance is made.
std::atomic<bool> s_closingDown{false};

} // namespace

// ---------------------------------------------------------------------------------------------

void activateLogStore()
{
    DatabaseLogger::instance()->activate();
}

// ---------------------------------------------------------------------------------------------

DatabaseLoggerPrivate::DatabaseLoggerPrivate(DatabaseLogger* q) : q_ptr(q)
{
    // The thread is a child of the private part and goes with it; the handler has no parent, as
    // moveToThread refuses an object with one, so the destructor deletes it by hand.
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("Kestrum::LogStore"));
    handler = new StoreHandler;
    handler->moveToThread(thread);
    // The handler lives on another thread, so these connections are queued and the public signals
    // are emitted on the public object's thread.
    connect(handler, &StoreHandler::databaseChanged, q, &DatabaseLogger::databaseChanged);
    connect(handler, &StoreHandler::maxMessageCountChanged, q,
            &DatabaseLogger::maxMessageCountChanged);
    connect(handler, &StoreHandler::storeOptionsChanged, q, &DatabaseLogger::storeOptionsChanged);
}

DatabaseLoggerPrivate::~DatabaseLoggerPrivate()
{
    // Stopping first ends the thread's work before the handler it uses is deleted.
    stop();
    delete handler;
}

void DatabaseLoggerPrivate::activate()
{
    if (!thread->isRunning()) {
        thread->start(QThread::InheritPriority);
        // Calls posted before the store loop runs wait for it; a local wait is only made where
        // the library's application loop runs, and never from the store thread itself.
        if (mayWaitInEventLoop() && QThread::currentThread() != thread) {
            QEventLoop loop;
            // A queued call on the store thread posts quit back to this loop, so exec returns only
            // after the store thread has handled the calls queued before it.
            QMetaObject::invokeMethod(
                handler,
                [&loop]() {
                    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
                },
                Qt::QueuedConnection);
            loop.exec();
        }
    }
    // A second activation keeps the existing connections, so each record is enqueued once.
    if (!hubConnections.isEmpty())
        return;
    EventManager* hub = EventManager::instance();
    StoreHandler* const h = handler;
    for (Signal signal : c_storedSignals) {
        // Direct connections run enqueue on the thread that emits; with h as context, the
        // connection ends when the handler is destroyed.
        hubConnections << connect(
            hub, signal, h, [h](const QString& record) { h->enqueue(record); },
            Qt::DirectConnection);
    }
}

void DatabaseLoggerPrivate::stop()
{
    for (const QMetaObject::Connection& connection : qAsConst(hubConnections))
        disconnect(connection);
    hubConnections.clear();
    if (!thread->isRunning())
        return;
    // Waiting for its own thread would deadlock, so the handler writes at once and the thread ends
    // when control returns to its loop.
    if (QThread::currentThread() == thread) {
        handler->writeWaiting();
        thread->quit();
        return;
    }
    // A plain quit would leave behind what is queued for the store thread: the last call in
    // its queue writes everything still waiting and then ends the thread.
    StoreHandler* const h = handler;
    QThread* const t = thread;
    QMetaObject::invokeMethod(
        h,
        [h, t] {
            h->writeWaiting();
            t->quit();
        },
        Qt::QueuedConnection);
    // Blocks until the queued write has run and the thread's loop has returned.
    thread->wait();
}

// ---------------------------------------------------------------------------------------------

DatabaseLogger* DatabaseLogger::instancePointer = nullptr;

DatabaseLogger::DatabaseLogger() : d_ptr(new DatabaseLoggerPrivate(this)) {}

DatabaseLogger::~DatabaseLogger()
{
    // Cleared first so the private part no longer points at a public object that is being
    // destroyed.
    d_ptr->q_ptr = nullptr;
    // Once the application is closing down no event loop will delete the private part, and its
    // thread must not outlive it: both end here then.
    if (s_closingDown || !QCoreApplication::instance() || QCoreApplication::closingDown()) {
        // Records made just before the application goes away are still on the hub's way: the
        // hub hands them on first, and the store writes them before its thread ends.
        if (d_ptr->thread->isRunning())
            flushEventHub();
        delete d_ptr;
    } else {
        d_ptr->stop();
        // While the application runs, stop waits for the thread, and the private part goes to the
        // event loop for deletion.
        d_ptr->deleteLater();
    }
}

DatabaseLogger* DatabaseLogger::instance()
{
    QMutexLocker locker(&s_instanceMutex);
    if (!instancePointer) {
        registerTypes();
        instancePointer = new DatabaseLogger;
        instancePointer->setObjectName(QStringLiteral("Kestrum--DatabaseLogger"));
        s_closingDown = false;
        // The post routine runs when the application object is destroyed and deletes the
        // singleton; each new instance registers again.
        qAddPostRoutine(&cleanupDatabaseLoggerInstance);
    }
    return instancePointer;
}

DatabaseLogger* DatabaseLogger::instance(StoreOptions storeOptions, const QString& databaseName,
                                         const QString& databaseLocation, int maxMessageCount)
{
    DatabaseLogger* logger = instance();
    // Options and count are queued before the database, so the handler receives them first.
    logger->setStoreOptions(storeOptions);
    logger->setMaxMessageCount(maxMessageCount);
    logger->setDatabase(databaseName, databaseLocation);
    return logger;
}

bool DatabaseLogger::instanceExists()
{
    QMutexLocker locker(&s_instanceMutex);
    return instancePointer != nullptr;
}

void cleanupDatabaseLoggerInstance()
{
    DatabaseLogger* logger = nullptr;
    {
        QMutexLocker locker(&s_instanceMutex);
        // The pointer is taken and cleared under the mutex, but deleted outside it, so the mutex
        // is not held while the destructor waits for the store thread.
        logger = DatabaseLogger::instancePointer;
        DatabaseLogger::instancePointer = nullptr;
        s_closingDown = true;
    }
    delete logger;
}

void DatabaseLogger::setEnabled(bool enabled)
{
    // Whether the thread runs stands for enabled, so repeating the current value does nothing.
    const bool running = d_ptr->thread->isRunning();
    if (enabled && !running)
        activate();
    else if (!enabled && running)
        deactivate();
}

void DatabaseLogger::setDatabase(const QString& databaseName, const QString& databaseLocation)
{
    StoreHandler* handler = d_ptr->handler;
    // Queued on the handler's thread: the call returns at once, and the queued calls run in order
    // once the thread runs.
    QMetaObject::invokeMethod(
        handler, [=]() { handler->setDatabase(databaseName, databaseLocation); },
        Qt::QueuedConnection);
}

void DatabaseLogger::setStoreOptions(StoreOptions storeOptions)
{
    StoreHandler* handler = d_ptr->handler;
    QMetaObject::invokeMethod(
        handler, [=]() { handler->setStoreOptions(storeOptions); }, Qt::QueuedConnection);
}

void DatabaseLogger::setMaxMessageCount(int maxMessageCount)
{
    StoreHandler* handler = d_ptr->handler;
    QMetaObject::invokeMethod(
        handler, [=]() { handler->setMaxMessageCount(maxMessageCount); }, Qt::QueuedConnection);
}

void DatabaseLogger::activate(StoreOptions storeOptions)
{
    setStoreOptions(storeOptions);
    activate();
}

void DatabaseLogger::activate()
{
    d_ptr->activate();
    // Emitted on every call, even when the store already ran.
    emit statusChanged(true);
}

void DatabaseLogger::deactivate()
{
    d_ptr->stop();
    emit statusChanged(false);
}

bool DatabaseLogger::setConfiguration(const QString& xml)
{
    // Each Database child of the root is read in turn, so the last one decides enable, while
    // values read from earlier enabled ones stay. For example, a root holding Database with
    // ENABLED="true", a Name of log and a Warning child gives name "log", options Warning only and
    // count -1.
    QXmlStreamReader reader(xml);
    bool enable = false;
    QString location;
    QString name;
    int maxMessageCount = -1;
    StoreOptions options;
    if (reader.readNextStartElement()) {
        while (reader.readNextStartElement()) {
            if (reader.name() != QLatin1String("Database")) {
                reader.skipCurrentElement();
                continue;
            }
            enable = reader.attributes()
                         .value(QLatin1String("ENABLED"))
                         .compare(QLatin1String("TRUE"), Qt::CaseInsensitive) == 0;
            if (!enable) {
                reader.skipCurrentElement();
                continue;
            }
            bool flagSeen = false;
            while (reader.readNextStartElement()) {
                const QStringRef child = reader.name();
                if (child == QLatin1String("Location")) {
                    location = reader.readElementText();
                } else if (child == QLatin1String("Name")) {
                    name = reader.readElementText();
                } else if (child == QLatin1String("MaxMessageCount")) {
                    bool ok = false;
                    const int value = reader.readElementText().trimmed().toInt(&ok);
                    // A count that is not a number becomes 0; without the element, -1 stays.
                    maxMessageCount = ok ? value : 0;
                } else {
                    static const struct
                    {
                        const char* element;
                        StoreOption option;
                    } flags[] = {
                        {"Information", StoreOption::Information},
                        {"Warning", StoreOption::Warning},
                        {"Critical", StoreOption::Critical},
                        {"Fatal", StoreOption::Fatal},
                        {"Processing", StoreOption::Processing},
                        {"Finished", StoreOption::Finished},
                    };
                    for (const auto& flag : flags) {
                        if (child == QLatin1String(flag.element)) {
                            options |= flag.option;
                            flagSeen = true;
                        }
                    }
                    reader.skipCurrentElement();
                }
            }
            // An enabled element without any option child stores every option.
            if (!flagSeen)
                options = StoreOptions(c_allOptions);
        }
    }
    // Only a text that is well-formed to its end counts: one that breaks off after an enabled
    // element is no configuration at all.
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError())
        enable = false;

    // A configuration that is disabled, has no Database element or is broken switches the store
    // off and still counts as applied.
    if (!enable) {
        setEnabled(false);
        return true;
    }
    try {
        // An enabled configuration needs a name; without one, a critical record goes to the hub
        // and nothing is changed.
        if (name.isEmpty())
            throw QStringLiteral("invalid configuration, no database name given");
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("setConfiguration"), failure);
        return false;
    }
    // The order matches instance(...), so the handler gets count and options before the database;
    // setEnabled then starts the thread if it is not running.
    setMaxMessageCount(maxMessageCount);
    setStoreOptions(options);
    setDatabase(name, location);
    setEnabled(true);
    return true;
}

} // namespace Kestrum
