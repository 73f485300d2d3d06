/*
 * Runs one process-wide log hub, reached through the static EventManager entry points. Each call
 * formats a Log XML element with a rising ID and pushes it onto the dispatch leg, a bounded queue
 * read on a dedicated thread. There dispatch() emits it from the EventHandler, and direct
 * connections relay it onto a second bounded leg. deliver() drains that leg on the manager's own
 * thread and re-emits the record from the EventManager. Both legs share m_lock, drop their oldest
 * record when full and report the count later. The dispatch thread may start at idle priority and
 * is lifted back when the application is about to quit.
 */
#include "kestrum/eventmanager.h"
#include "kestrum/eventmanager_p.h"

#include "kestrum/coreapplication_p.h"
#include "kestrum/xmltext_p.h"
#include "kestrum/xmltree.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QXmlStreamWriter>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kestrum {

namespace {

// Diagnostics about the hub itself go to Qt's logging, because the hub cannot carry its own
// warning while a leg is full.
Q_LOGGING_CATEGORY(lcHub, "kestrum.hub")

enum Kind
{
    Information,
    Warning,
    Critical,
    Fatal,
    Processing,
    Finished,
    // Progress has no word in c_kindWords and kindOf never yields it, so send() never builds a
    // Progress record.
    Progress
};

// Indexed by Kind, so the words must stay in the order of the first six enum values.
const char* const c_kindWords[] = {"INFORMATION", "WARNING",    "CRITICAL",
                                   "FATAL",       "PROCESSING", "FINISHED"};

// Chooses by the first letter, and for f by the second: "fatal" gives Fatal and "finished" gives
// Finished. Any other first letter, including that of "processing", gives Processing. The text
// must not be empty, since kind[0] is always read.
Kind kindOf(const char* kind)
{
    switch (kind[0]) {
    case 'i':
        return Information;
    case 'w':
        return Warning;
    case 'c':
        return Critical;
    case 'f':
        return kind[1] == 'a' ? Fatal : Finished;
    default:
        return Processing;
    }
}

void emitRecord(EventHandler* handler, Kind kind, const QString& record)
{
    switch (kind) {
    case Information:
        emit handler->information(record);
        break;
    case Warning:
        emit handler->warning(record);
        break;
    case Critical:
        emit handler->critical(record);
        break;
    case Fatal:
        emit handler->fatal(record);
        break;
    case Processing:
        emit handler->processing(record);
        break;
    case Finished:
        emit handler->finished(record);
        break;
    case Progress:
        emit handler->progress(record);
        break;
    }
}

// kind arrives as the int stored in a leg; a value matching no case emits nothing.
void emitRecord(EventManager* manager, int kind, const QString& record)
{
    switch (kind) {
    case Information:
        emit manager->information(record);
        break;
    case Warning:
        emit manager->warning(record);
        break;
    case Critical:
        emit manager->critical(record);
        break;
    case Fatal:
        emit manager->fatal(record);
        break;
    case Processing:
        emit manager->processing(record);
        break;
    case Finished:
        emit manager->finished(record);
        break;
    case Progress:
        emit manager->progress(record);
        break;
    }
}

// The thread that loaded the library: the process's main thread for a program that links it.
// A hub first asked for on a worker before any application object exists moves there.
QThread* const s_loadingThread = QThread::currentThread();

// Null until instance() publishes the private part. flushEventHub and the pre-routine read it
// without taking any lock.
std::atomic<EventManagerPrivate*> s_hub{nullptr};
// Each hub reads this only once, in its constructor, so setInitialPriority only matters before the
// first instance() call.
std::atomic<int> s_initialPriority{QThread::IdlePriority};

// Whether the kernel lets this process move a thread out of the idle scheduling class again: it
// asks for CAP_SYS_NICE, or for a nice limit that reaches the thread's nice value.
bool mayLeaveIdleClass()
{
    // Version 3 with pid 0 asks about the calling thread, and the capability set comes back split
    // into 32-bit words, so CAP_SYS_NICE is found by word and bit.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, capabilities) == 0 &&
        (capabilities[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0)
        return true;
    rlimit limit{};
    // getpriority can legitimately return -1, so errno is cleared first and checked afterwards to
    // tell a failure from that value.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    // RLIMIT_NICE allows nice values down to 20 minus the limit, so returning to nice n needs a
    // limit of at least 20 - n: nice 0 needs 20, nice 10 needs 10. A failed capget falls through
    // to this check.
    return errno == 0 && getrlimit(RLIMIT_NICE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= rlim_t(20 - nice));
}

// Makes the hub leave idle priority once the application's loop ends: the stop has begun.
void followApplication(QCoreApplication* application, EventManagerPrivate* hub)
{
    // A direct connection runs the slot in the thread that emits aboutToQuit, while that thread's
    // loop is still running; with the hub as context, the connection ends when the hub is deleted.
    QObject::connect(application, &QCoreApplication::aboutToQuit, hub,
                     &EventManagerPrivate::leaveIdlePriority, Qt::DirectConnection);
}

// The text is written into a scratch writer only to learn whether writeTree accepts it; send()
// passes the same false flag for the real write, so both calls judge alike.
bool isWellFormedFragment(const QString& message)
{
    QString scratch;
    QXmlStreamWriter writer(&scratch);
    return writeTree(message, writer, false);
}

} // namespace

// ---------------------------------------------------------------------------------------------

EventHandler::EventHandler(QObject* parent) : QObject(parent) {}

EventHandler::~EventHandler() = default;

void EventHandler::clear()
{
    // Serves whatever waits in the dispatch thread's own queue.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// ---------------------------------------------------------------------------------------------

EventManagerPrivate::EventManagerPrivate(EventManager::QtEventMask mask, EventManager* q)
    : qtEventMask(mask), q_ptr(q)
{
    // The thread is a child of the private part and goes with it. The handler has no parent, so
    // moveToThread can take it onto the dispatch thread, where its queued dispatch() calls run.
    thread = new QThread(this);
    thread->setObjectName(QStringLiteral("Kestrum::EventDispatch"));
    handler = new EventHandler;
    handler->moveToThread(thread);
    // The relay runs where the handler emits; the manager's thread takes the records from
    // there in batches, so that leg is bounded like the first one.
    connect(
        handler, &EventHandler::information, this,
        [this](const QString& record) { relay(Information, record); }, Qt::DirectConnection);
    connect(
        handler, &EventHandler::warning, this,
        [this](const QString& record) { relay(Warning, record); }, Qt::DirectConnection);
    connect(
        handler, &EventHandler::critical, this,
        [this](const QString& record) { relay(Critical, record); }, Qt::DirectConnection);
    connect(
        handler, &EventHandler::processing, this,
        [this](const QString& record) { relay(Processing, record); }, Qt::DirectConnection);
    connect(
        handler, &EventHandler::finished, this,
        [this](const QString& record) { relay(Finished, record); }, Qt::DirectConnection);
    connect(
        handler, &EventHandler::fatal, this,
        [this](const QString& record) { relay(Fatal, record); }, Qt::DirectConnection);
    connect(
        handler, &EventHandler::progress, this,
        [this](const QString& record) { relay(Progress, record); }, Qt::DirectConnection);
    // The native handle is stored, and cleared on finish, under m_handleLock, so leaveIdlePriority
    // can change the running thread's scheduling from another thread.
    connect(
        thread, &QThread::started, this,
        [this] {
            QMutexLocker locker(&m_handleLock);
            m_dispatchHandle = QThread::currentThreadId();
        },
        Qt::DirectConnection);
    connect(
        thread, &QThread::finished, this,
        [this] {
            QMutexLocker locker(&m_handleLock);
            m_dispatchHandle = nullptr;
        },
        Qt::DirectConnection);
    // The start priority comes from the process-wide default as it stands at construction.
    priority = s_initialPriority.load();
    // Records posted before the loop runs wait for it, so the creator need not wait here.
    thread->start(startPriority());
}

EventManagerPrivate::~EventManagerPrivate()
{
    // The thread is stopped before the handler is deleted, so no dispatch() call can still be
    // running against it.
    stopDispatching();
    delete handler;
}

void EventManagerPrivate::sendMessage(const char* kind, const QString& source,
                                      const QString& message, EventManager::MessageType type)
{
    // A null elapsed pointer makes send() leave out the ELAPSED attribute.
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
    // With logging off nothing is built and no ID is used up.
    if (!logEvents.load())
        return;
    const Kind kind = kindOf(kindName);
    // fetch_add returns the old value, so each record gets one more than the last, and currentID()
    // reports the latest ID handed out.
    const qint64 id = currentID.fetch_add(1) + 1;

    // A body that is not well-formed would leave an element open and cut the record: such a
    // body goes in as escaped text instead.
    const bool markup =
        (type == EventManager::MessageType::Html || type == EventManager::MessageType::Xml) &&
        isWellFormedFragment(message);

    QString record;
    QXmlStreamWriter writer(&record);
    writer.writeStartElement(QStringLiteral("Log"));
    writer.writeAttribute(QStringLiteral("ID"), QString::number(id));
    // A record looks like <Log ID="5" SRC="..." LOG_TYPE="WARNING" STAMP="...">body</Log>; ELAPSED
    // and MSG_TYPE are added only when they apply.
    writer.writeAttribute(QStringLiteral("SRC"), xmlSafeText(source));
    writer.writeAttribute(QStringLiteral("LOG_TYPE"), QLatin1String(c_kindWords[kind]));
    writer.writeAttribute(QStringLiteral("STAMP"), QDateTime::currentDateTime().toString(
                                                       QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")));
    if (elapsed)
        writer.writeAttribute(QStringLiteral("ELAPSED"), QString::number(*elapsed));
    if (markup) {
        writer.writeAttribute(QStringLiteral("MSG_TYPE"), type == EventManager::MessageType::Html
                                                              ? QStringLiteral("HTML")
                                                              : QStringLiteral("XML"));
        writeTree(message, writer, false);
    } else if (!message.isEmpty()) {
        writer.writeCharacters(xmlSafeText(message));
    }
    writer.writeEndElement();

    bool wake = false;
    {
        // Only the push holds the lock, and the queued call is posted after it is released. A
        // burst between two takes posts a single wake-up.
        QMutexLocker locker(&m_lock);
        wake = push(m_toDispatch, kind, record, "dispatch");
    }
    if (wake)
        QMetaObject::invokeMethod(
            handler, [this] { dispatch(); }, Qt::QueuedConnection);
}

bool EventManagerPrivate::push(Leg& leg, int kind, const QString& record, const char* legName)
{
    // The bound is read again on every push, so setMaxPending takes effect at once. At the bound
    // the oldest record goes: with a bound of 1, each push replaces the one before.
    const int bound = maxPending.load();
    if (leg.records.size() >= size_t(bound)) {
        leg.records.pop_front();
        // Said once when dropping starts; the count follows when the taker catches up. The
        // hub cannot carry this line itself while the leg is full.
        if (leg.dropped++ == 0)
            qCWarning(lcHub, "log records are dropped: more than %d wait for the %s thread", bound,
                      legName);
    }
    leg.records.emplace_back(kind, record);
    // Only the first push after a take asks for a wake-up; take() resets the flag.
    if (leg.wakePosted)
        return false;
    leg.wakePosted = true;
    return true;
}

std::deque<QPair<int, QString>> EventManagerPrivate::take(Leg& leg, qint64* dropped)
{
    QMutexLocker locker(&m_lock);
    std::deque<QPair<int, QString>> records;
    // Swapping the deque out lets the caller emit without holding m_lock. The dropped count is
    // handed over and reset together with the records.
    records.swap(leg.records);
    leg.wakePosted = false;
    *dropped = leg.dropped;
    leg.dropped = 0;
    return records;
}

void EventManagerPrivate::reportDropped(qint64 dropped, const char* legName)
{
    if (dropped == 0)
        return;
    const QString text = QStringLiteral("%1 log records dropped: too many waited for the %2 "
                                        "thread")
                             .arg(dropped)
                             .arg(QLatin1String(legName));
    qCWarning(lcHub, "%s", qPrintable(text));
    // The count goes out as an ordinary warning record through send(), onto the dispatch leg,
    // after that leg has just been emptied.
    sendMessage("warning", QStringLiteral("EventManager"), text, EventManager::MessageType::Text);
}

// Runs on the dispatch thread through a queued call, or in the caller's thread from flush() when
// that thread is stopped. The handler's signals reach relay() directly, in the same thread.
void EventManagerPrivate::dispatch()
{
    qint64 dropped = 0;
    const std::deque<QPair<int, QString>> records = take(m_toDispatch, &dropped);
    for (const auto& record : records)
        emitRecord(handler, Kind(record.first), record.second);
    reportDropped(dropped, "dispatch");
}

// Feeds the second leg. deliver() is posted to the thread the private part lives on, the hub's
// home thread.
void EventManagerPrivate::relay(int kind, const QString& record)
{
    bool wake = false;
    {
        QMutexLocker locker(&m_lock);
        wake = push(m_toDeliver, kind, record, "receiving");
    }
    if (wake)
        QMetaObject::invokeMethod(
            this, [this] { deliver(); }, Qt::QueuedConnection);
}

// Runs on the private part's thread, which instance() makes the manager's thread too, so
// EventManager's signals are emitted there.
void EventManagerPrivate::deliver()
{
    qint64 dropped = 0;
    const std::deque<QPair<int, QString>> records = take(m_toDeliver, &dropped);
    for (const auto& record : records)
        emitRecord(q_ptr, record.first, record.second);
    reportDropped(dropped, "receiving");
}

void EventManagerPrivate::flush()
{
    // From the dispatch thread a blocking call would wait on itself, so this step is skipped
    // there. From elsewhere the caller waits until dispatch() has run, or runs it itself when the
    // thread is stopped.
    if (QThread::currentThread() != thread) {
        if (thread->isRunning())
            QMetaObject::invokeMethod(
                handler, [this] { dispatch(); }, Qt::BlockingQueuedConnection);
        else
            dispatch();
    }
    // Only on the manager's thread does delivery run at once; from any other thread the delivery
    // leg stays queued.
    if (QThread::currentThread() == q_ptr->thread())
        deliver();
}

// Posts regardless of wakePosted; dispatch() on an empty leg just emits nothing.
void EventManagerPrivate::wakeDispatch()
{
    QMetaObject::invokeMethod(
        handler, [this] { dispatch(); }, Qt::QueuedConnection);
}

// Does nothing before the first instance() call has created a hub.
void flushEventHub()
{
    if (EventManagerPrivate* hub = s_hub.load())
        hub->flush();
}

QThread::Priority EventManagerPrivate::startPriority() const
{
    const auto stored = QThread::Priority(priority.load());
    // Idle is only used when mayLeaveIdleClass() says the thread can later leave the idle class;
    // otherwise the thread inherits the creator's priority.
    return stored == QThread::IdlePriority && !mayLeaveIdleClass() ? QThread::InheritPriority
                                                                   : stored;
}

void EventManagerPrivate::leaveIdlePriority()
{
    // Holding m_handleLock keeps the finished handler from clearing the handle while it is in use.
    // Without a running dispatch thread there is nothing to change.
    QMutexLocker locker(&m_handleLock);
    if (!m_dispatchHandle)
        return;
    const auto handle = pthread_t(m_dispatchHandle);
    int policy = 0;
    sched_param parameters{};
    // Only a thread actually in SCHED_IDLE is moved; SCHED_OTHER requires a static priority of 0.
    if (pthread_getschedparam(handle, &policy, &parameters) != 0 || policy != SCHED_IDLE)
        return;
    parameters.sched_priority = 0;
    const int error = pthread_setschedparam(handle, SCHED_OTHER, &parameters);
    if (error != 0) {
        qCWarning(lcHub,
                  "the log dispatch thread stays at idle priority (%s): on a busy machine "
                  "the process may take long to end",
                  std::strerror(error));
        return;
    }
    // Qt's record follows; its own change would have kept the idle class.
    thread->setPriority(QThread::NormalPriority);
}

// Does nothing if the thread already runs. After stopDispatching() the leg may still hold records
// with wakePosted set, so pushes made meanwhile posted no wake; the wakeDispatch() call here sends
// them out.
void EventManagerPrivate::startDispatching()
{
    if (thread->isRunning())
        return;
    thread->start(startPriority());
    // Whatever was handed over while the thread stood goes out now.
    wakeDispatch();
    // When mayWaitInEventLoop() says no, or the call comes from the dispatch thread itself, the
    // method returns without waiting.
    if (!mayWaitInEventLoop() || QThread::currentThread() == thread)
        return;
    // Wait until the dispatch thread's loop answers; it answers even if it started long ago.
    QEventLoop loop;
    // The handler's reply is queued back to the caller's thread, where the local loop runs. While
    // waiting, that loop also serves the caller's other events.
    QMetaObject::invokeMethod(
        handler,
        [&loop]() { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); },
        Qt::QueuedConnection);
    loop.exec();
}

// Returns false when the thread was not running or the call comes from the dispatch thread;
// otherwise it returns the result of wait(). Records still waiting stay in the leg until the next
// start.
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

// wakePosted is left as it is; a wake-up already posted then runs dispatch() on an empty leg.
void EventManagerPrivate::clear()
{
    // Only what waits for the dispatch thread goes; what has crossed already is delivered.
    size_t discarded = 0;
    {
        QMutexLocker locker(&m_lock);
        discarded = m_toDispatch.records.size();
        m_toDispatch.records.clear();
        m_toDispatch.dropped = 0;
    }
    if (discarded > 0)
        qCInfo(lcHub, "%llu waiting log records discarded on request", qulonglong(discarded));
}

// ---------------------------------------------------------------------------------------------

EventManager::EventManager(QtEventMask mask) : d_ptr(new EventManagerPrivate(mask, this)) {}

EventManager::~EventManager()
{
    delete d_ptr;
}

// A function-local static is built once, even when several threads call first. The mask starts at
// NoQtEvents.
EventManager* EventManager::instance()
{
    static EventManager* const manager = [] {
        auto* m = new EventManager(NoQtEvents);
        m->setObjectName(QStringLiteral("%1::EventManager").arg(QStringLiteral("Kestrum")));
        // A first caller on a short-lived worker must not take the hub with it: the hub lives
        // on the application's thread, or on the main thread before there is an application.
        QCoreApplication* app = QCoreApplication::instance();
        QThread* home = app ? app->thread() : s_loadingThread;
        // With an application already present, the hub follows its quit at once. Otherwise the
        // pre-routine, run when the application object is built, wakes the dispatch thread and
        // follows the application.
        if (app)
            followApplication(app, m->d_ptr);
        // A dispatch thread whose loop began before any application object may miss the
        // wake-up of a record made then; the application's construction wakes it again.
        if (!app)
            qAddPreRoutine([] {
                if (EventManagerPrivate* hub = s_hub.load()) {
                    hub->wakeDispatch();
                    followApplication(QCoreApplication::instance(), hub);
                }
            });
        // The private part and the manager move together, so deliver() and the manager's signals
        // run on the home thread. The thread object moves along as the private part's child, while
        // the handler stays on the dispatch thread.
        if (home && m->thread() != home) {
            m->d_ptr->moveToThread(home);
            m->moveToThread(home);
        }
        // Published only after the move, so the pre-routine and flushEventHub see the hub where it
        // will stay.
        s_hub = m->d_ptr;
        return m;
    }();
    return manager;
}

// Each use defines both static overloads and passes the function name as the kind text, which
// kindOf reads by its letters.
#define KESTRUM_RECORD_MAKER(name)                                                                 \
    void EventManager::name(const QString& source, const QString& message, MessageType type)       \
    {                                                                                              \
        instance()->d_ptr->sendMessage(#name, source, message, type);                              \
    }                                                                                              \
    void EventManager::name(const QString& source, qint64 elapsed, const QString& message,         \
                            MessageType type)                                                      \
    {                                                                                              \
        instance()->d_ptr->sendMessage(#name, source, elapsed, message, type);                     \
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
    // Switching off stops new records at send(); records already in a leg still go out.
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
    // Reports the running thread's priority, which may differ from the stored one, for example
    // when startPriority() chose InheritPriority.
    return instance()->d_ptr->thread->priority();
}

void EventManager::setPriority(QThread::Priority priority)
{
    EventManagerPrivate* d = instance()->d_ptr;
    // The stored value is used at the next start; a running thread also gets it now.
    d->priority = priority;
    if (d->thread->isRunning())
        d->thread->setPriority(priority);
}

void EventManager::setInitialPriority(QThread::Priority priority)
{
    s_initialPriority = priority;
}

int EventManager::maxPending()
{
    return instance()->d_ptr->maxPending.load();
}

void EventManager::setMaxPending(int maxPending)
{
    // Values below 1 become 1, e.g. 0 or -5, so push() always keeps at least the newest record.
    instance()->d_ptr->maxPending = qMax(1, maxPending);
}

void EventManager::clear()
{
    instance()->d_ptr->clear();
}

EventHandler* EventManager::eventHandler() const
{
    // The handler lives on the dispatch thread, so a receiver connecting to it there gets records
    // before they cross to the manager's thread.
    return d_ptr->handler;
}

} // namespace Kestrum
