#include "kestrum/eventmanager.h"
#include "kestrum/eventmanager_p.h"

#include "kestrum/coreapplication_p.h"
#include "kestrum/xmltree.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QXmlStreamWriter>

namespace Kestrum {

namespace {

enum Kind { Information, Warning, Critical, Fatal, Processing, Finished };

const char* const c_kindWords[] = {"INFORMATION", "WARNING", "CRITICAL",
                                   "FATAL",       "PROCESSING", "FINISHED"};

Kind kindOf(const char* kind)
{
    switch (kind[0]) {
    case 'i': return Information;
    case 'w': return Warning;
    case 'c': return Critical;
    case 'f': return kind[1] == 'a' ? Fatal : Finished;
    default: return Processing;
    }
}

void emitRecord(EventHandler* handler, Kind kind, const QString& record)
{
    switch (kind) {
    case Information: emit handler->information(record); break;
    case Warning: emit handler->warning(record); break;
    case Critical: emit handler->critical(record); break;
    case Fatal: emit handler->fatal(record); break;
    case Processing: emit handler->processing(record); break;
    case Finished: emit handler->finished(record); break;
    }
}

bool isXmlChar(QChar c)
{
    const ushort u = c.unicode();
    return u >= 0x20 ? (u != 0xFFFE && u != 0xFFFF) : (u == 0x9 || u == 0xA || u == 0xD);
}

// Characters that XML cannot carry would make the record unreadable for every sink.
QString xmlSafe(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (!isXmlChar(text.at(i))) {
            QString safe = text;
            for (int j = i; j < safe.size(); ++j) {
                if (!isXmlChar(safe.at(j)))
                    safe[j] = QChar::ReplacementCharacter;
            }
            return safe;
        }
    }
    return text;
}

bool isWellFormedFragment(const QString& message)
{
    QString scratch;
    QXmlStreamWriter writer(&scratch);
    return writeTree(message, writer, false);
}

} // namespace

// ---------------------------------------------------------------------------------------------

EventHandler::EventHandler(QObject* parent)
    : QObject(parent)
{
}

EventHandler::~EventHandler() = default;

void EventHandler::clear()
{
    // The signals are blocked by the caller: every record still waiting is emitted into nothing.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// ---------------------------------------------------------------------------------------------

EventManagerPrivate::EventManagerPrivate(EventManager::QtEventMask mask, EventManager* q)
    : qtEventMask(mask)
    , q_ptr(q)
{
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("Kestrum::EventDispatch"));
    handler = new EventHandler;
    handler->moveToThread(thread);
    connect(handler, &EventHandler::information, q,
            QOverload<const QString&>::of(&EventManager::information));
    connect(handler, &EventHandler::warning, q,
            QOverload<const QString&>::of(&EventManager::warning));
    connect(handler, &EventHandler::critical, q,
            QOverload<const QString&>::of(&EventManager::critical));
    connect(handler, &EventHandler::processing, q,
            QOverload<const QString&>::of(&EventManager::processing));
    connect(handler, &EventHandler::finished, q,
            QOverload<const QString&>::of(&EventManager::finished));
    connect(handler, &EventHandler::fatal, q,
            QOverload<const QString&>::of(&EventManager::fatal));
    connect(handler, &EventHandler::progress, q, &EventManager::progress);
    // Records posted before the loop runs wait for it, so the creator need not wait here.
    thread->start(QThread::Priority(priority.load()));
}

EventManagerPrivate::~EventManagerPrivate()
{
    stopDispatching();
    delete handler;
}

void EventManagerPrivate::sendMessage(const char* kind, const QString& source,
                                      const QString& message, EventManager::MessageType type)
{
    send(kind, source, nullptr, message, type);
}

void EventManagerPrivate::sendMessage(const char* kind, const QString& source, qint64 elapsed,
                                      const QString& message, EventManager::MessageType type)
{
    send(kind, source, &elapsed, message, type);
}

void EventManagerPrivate::send(const char* kindName, const QString& source, const qint64* elapsed,
                               const QString& message, EventManager::MessageType type)
{
    if (!logEvents.load())
        return;
    if (pending.fetch_add(1) >= c_maxPending) {
        pending.fetch_sub(1);
        return;
    }
    const Kind kind = kindOf(kindName);
    const qint64 id = currentID.fetch_add(1) + 1;

    // A body that is not well-formed would leave an element open and cut the record: such a
    // body goes in as escaped text instead.
    const bool markup = (type == EventManager::MessageType::Html
                         || type == EventManager::MessageType::Xml)
        && isWellFormedFragment(message);

    QString record;
    QXmlStreamWriter writer(&record);
    writer.writeStartElement(QStringLiteral("Log"));
    writer.writeAttribute(QStringLiteral("ID"), QString::number(id));
    writer.writeAttribute(QStringLiteral("SRC"), xmlSafe(source));
    writer.writeAttribute(QStringLiteral("LOG_TYPE"), QLatin1String(c_kindWords[kind]));
    writer.writeAttribute(QStringLiteral("STAMP"), QDateTime::currentDateTime().toString(
                                                       QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")));
    if (elapsed)
        writer.writeAttribute(QStringLiteral("ELAPSED"), QString::number(*elapsed));
    if (markup) {
        writer.writeAttribute(QStringLiteral("MSG_TYPE"),
                              type == EventManager::MessageType::Html ? QStringLiteral("HTML")
                                                                      : QStringLiteral("XML"));
        writeTree(message, writer, false);
    } else if (!message.isEmpty()) {
        writer.writeCharacters(xmlSafe(message));
    }
    writer.writeEndElement();

    EventHandler* const h = handler;
    QMetaObject::invokeMethod(
        h,
        [this, h, kind, record]() {
            pending.fetch_sub(1);
            emitRecord(h, kind, record);
        },
        Qt::QueuedConnection);
}

void EventManagerPrivate::startDispatching()
{
    if (thread->isRunning())
        return;
    thread->start(QThread::Priority(priority.load()));
    if (!mayWaitInEventLoop() || QThread::currentThread() == thread)
        return;
    // Wait until the dispatch thread's loop answers; it answers even if it started long ago.
    QEventLoop loop;
    QMetaObject::invokeMethod(
        handler,
        [&loop]() { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); },
        Qt::QueuedConnection);
    loop.exec();
}

bool EventManagerPrivate::stopDispatching()
{
    if (!thread->isRunning())
        return false;
    thread->quit();
    // The dispatch thread cannot wait for its own end; it ends after the current event.
    if (QThread::currentThread() == thread)
        return false;
    return thread->wait();
}

void EventManagerPrivate::clear()
{
    handler->blockSignals(true);
    const bool wasRunning = thread->isRunning();
    if (!wasRunning)
        thread->start(QThread::InheritPriority);
    // Events posted to a thread whose loop has not started yet wait for it, so the blocking
    // call needs no start-up wait; from the dispatch thread itself it must not block at all.
    if (QThread::currentThread() == thread)
        handler->clear();
    else
        QMetaObject::invokeMethod(handler, "clear", Qt::BlockingQueuedConnection);
    if (!wasRunning) {
        thread->quit();
        thread->wait();
    }
    handler->blockSignals(false);
}

// ---------------------------------------------------------------------------------------------

EventManager::EventManager(QtEventMask mask)
    : d_ptr(new EventManagerPrivate(mask, this))
{
}

EventManager::~EventManager()
{
    delete d_ptr;
}

EventManager* EventManager::instance()
{
    static EventManager* const manager = [] {
        auto* m = new EventManager(NoQtEvents);
        m->setObjectName(QStringLiteral("%1::EventManager").arg(QStringLiteral("Kestrum")));
        // A first caller on a short-lived worker must not take the hub with it: the hub lives
        // on the application's thread whenever there is an application object.
        if (QCoreApplication* app = QCoreApplication::instance()) {
            if (m->thread() != app->thread()) {
                m->d_ptr->moveToThread(app->thread());
                m->moveToThread(app->thread());
            }
        }
        return m;
    }();
    return manager;
}

#define KESTRUM_RECORD_MAKER(name)                                                             \
    void EventManager::name(const QString& source, const QString& message, MessageType type)   \
    {                                                                                          \
        instance()->d_ptr->sendMessage(#name, source, message, type);                         \
    }                                                                                          \
    void EventManager::name(const QString& source, qint64 elapsed, const QString& message,     \
                            MessageType type)                                                  \
    {                                                                                          \
        instance()->d_ptr->sendMessage(#name, source, elapsed, message, type);                \
    }

KESTRUM_RECORD_MAKER(information)
KESTRUM_RECORD_MAKER(warning)
KESTRUM_RECORD_MAKER(critical)
KESTRUM_RECORD_MAKER(fatal)
KESTRUM_RECORD_MAKER(processing)
KESTRUM_RECORD_MAKER(finished)

#undef KESTRUM_RECORD_MAKER

qint64 EventManager::currentID()
{
    return instance()->d_ptr->currentID.load();
}

bool EventManager::isLogging()
{
    return instance()->d_ptr->logEvents.load();
}

void EventManager::setLogEvents(bool logEvents)
{
    instance()->d_ptr->logEvents = logEvents;
}

EventManager::QtEventMask EventManager::qtEventMask()
{
    return QtEventMask(instance()->d_ptr->qtEventMask.load());
}

void EventManager::setQtEventMask(QtEventMask mask)
{
    instance()->d_ptr->qtEventMask = mask;
}

bool EventManager::isDispatching()
{
    return instance()->d_ptr->thread->isRunning();
}

void EventManager::startDispatching()
{
    instance()->d_ptr->startDispatching();
}

bool EventManager::stopDispatching()
{
    return instance()->d_ptr->stopDispatching();
}

QThread::Priority EventManager::priority()
{
    return instance()->d_ptr->thread->priority();
}

void EventManager::setPriority(QThread::Priority priority)
{
    EventManagerPrivate* d = instance()->d_ptr;
    d->priority = priority;
    if (d->thread->isRunning())
        d->thread->setPriority(priority);
}

void EventManager::clear()
{
    instance()->d_ptr->clear();
}

EventHandler* EventManager::eventHandler() const
{
    return d_ptr->handler;
}

} // namespace Kestrum
