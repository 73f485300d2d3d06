#pragma once

#include "kestrum/eventmanager.h"

#include <QObject>
#include <QThread>

#include <atomic>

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

    std::atomic<bool> logEvents{true};
    std::atomic<int> qtEventMask;
    EventHandler* handler = nullptr;
    QThread* thread = nullptr;
    std::atomic<int> priority{QThread::IdlePriority};
    std::atomic<qint64> currentID{0};
    EventManager* q_ptr = nullptr;

    // Records handed to the dispatch thread and not yet relayed; bounded so that a stopped
    // dispatch thread cannot make the queue grow without end.
    std::atomic<int> pending{0};
    static const int c_maxPending = 100000;

private:
    void send(const char* kind, const QString& source, const qint64* elapsed,
              const QString& message, EventManager::MessageType type);
};

} // namespace Kestrum
