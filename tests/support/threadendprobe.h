#pragma once

// Holds up the end of chosen threads for a moment once their work is done, at the point where Qt
// has yet to give back the thread's data, and counts the threads that came through there. A stop
// that returns before its threads have truly ended leaves the count short; a process that ended
// right then would keep Qt's data of them. A thread is taken on when, while the probe lives, it
// handles an event for an object of the given class or for a child of one.

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

// Once armed, holds up the end of its thread: thread_local objects go before Qt gives back the
// thread's data.
struct ThreadEndHoldUp
{
    bool armed = false;
    ~ThreadEndHoldUp()
    {
        if (armed)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

class ThreadEndProbe
{
public:
    explicit ThreadEndProbe(const char* className)
    {
        s_className = className;
        s_active = true;
        QInternal::registerCallback(QInternal::EventNotifyCallback, &ThreadEndProbe::onEvent);
    }
    ~ThreadEndProbe()
    {
        QInternal::unregisterCallback(QInternal::EventNotifyCallback, &ThreadEndProbe::onEvent);
        s_active = false;
    }
    ThreadEndProbe(const ThreadEndProbe&) = delete;
    ThreadEndProbe& operator=(const ThreadEndProbe&) = delete;

    int taken() const { return s_taken; }
    int ended() const { return s_ended; }

private:
    // Its destructor runs at the thread's end after the thread_local objects, in the round of
    // Qt's own that gives the thread's data back.
    static pthread_key_t endKey()
    {
        static const pthread_key_t key = [] {
            pthread_key_t created;
            pthread_key_create(&created, [](void*) { ++s_ended; });
            return created;
        }();
        return key;
    }

    static bool onEvent(void** data)
    {
        if (!s_active || t_holdUp.armed || QThread::currentThread() == qApp->thread())
            return false;
        const auto* receiver = static_cast<const QObject*>(data[0]);
        const QObject* parent = receiver->parent();
        if (!receiver->inherits(s_className) && !(parent && parent->inherits(s_className)))
            return false;
        t_holdUp.armed = true;
        pthread_setspecific(endKey(), &s_ended);
        ++s_taken;
        return false;
    }

    static inline const char* s_className = nullptr;
    static inline std::atomic<bool> s_active{false};
    static inline std::atomic<int> s_taken{0};
    static inline std::atomic<int> s_ended{0};
    static inline thread_local ThreadEndHoldUp t_holdUp;
};
