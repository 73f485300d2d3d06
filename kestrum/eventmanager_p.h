#pragma once

#include "kestrum/eventmanager.h"

#include <QMutex>
#include <QObject>
#include <QPair>
#include <QThread>

#include <atomic>
#include <deque>

namespace Kestrum {

class EventManagerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit EventManagerPrivate(EventManager::QtEventMask mask, EventManager* q);
    ~EventManagerPrivate() override;

    void sendMessage(const char* kind, const QString& source, const QString& message,
                     EventManager::MessageType type);
    void sendMessage(const char* kind, const QString& source, qint64 elapsed,
                     const QString& message, EventManager::MessageType type);

    void startDispatching();
    bool stopDispatching();
    void clear();
    // Hands on everything the hub holds: the dispatch thread relays what waits for it, and the
    // manager's thread emits what waits there when the caller is that thread.
    void flush();
    // Asks the dispatch thread to take what waits for it.
    void wakeDispatch();
    // Moves the dispatch thread from the idle scheduling class to the normal one, for the stop:
    // the process cannot end before each of its threads has had a turn, and a busy machine gives
    // a thread of the idle class none for seconds. Qt's priority change keeps the class.
    void leaveIdlePriority();
    // The priority to start the dispatch thread with: the stored one, but not idle where the
    // process could not leave the idle class again.
    QThread::Priority startPriority() const;

    std::atomic<bool> logEvents{true};
    std::atomic<int> qtEventMask;
    EventHandler* handler = nullptr;
    QThread* thread = nullptr;
    std::atomic<int> priority{QThread::IdlePriority};
    std::atomic<qint64> currentID{0};
    EventManager* q_ptr = nullptr;

    // Each leg of a record's way holds at most this many records; beyond it the oldest go.
    static constexpr int c_maxPending = 100000;
    std::atomic<int> maxPending{c_maxPending};

    // One leg: records waiting for the thread that takes them on, and how many were dropped
    // since that thread last took them.
    struct Leg
    {
        std::deque<QPair<int, QString>> records;
        qint64 dropped = 0;
        bool wakePosted = false;
    };

private:
    void send(const char* kind, const QString& source, const qint64* elapsed,
              const QString& message, EventManager::MessageType type);
    // Adds a record to a leg; true when the taker must be woken.
    bool push(Leg& leg, int kind, const QString& record, const char* legName);
    std::deque<QPair<int, QString>> take(Leg& leg, qint64* dropped);
    void reportDropped(qint64 dropped, const char* legName);
    // Runs in the dispatch thread: emits the handler's signals.
    void dispatch();
    // Runs in the manager's thread: emits the manager's signals.
    void deliver();
    void relay(int kind, const QString& record);

    QMutex m_lock;
    Leg m_toDispatch;
    Leg m_toDeliver;
    // The running dispatch thread's handle; the thread clears it under the lock as it finishes.
    QMutex m_handleLock;
    Qt::HANDLE m_dispatchHandle = nullptr;
};

// Hands on everything the event hub holds, if a hub exists; used when the process closes down.
void flushEventHub();

} // namespace Kestrum
