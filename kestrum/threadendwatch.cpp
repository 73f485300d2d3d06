#include "kestrum/threadendwatch.h"

#include <pthread.h>

namespace {

// What a watched thread carries to its end.
struct Watch
{
    std::shared_ptr<QSemaphore> ended;
    bool secondRound = false;
};

void onThreadEnd(void* value);

// One key for the process; false when the system has none left.
bool endKey(pthread_key_t* key)
{
    static pthread_key_t s_key;
    static const bool s_created = pthread_key_create(&s_key, onThreadEnd) == 0;
    *key = s_key;
    return s_created;
}

// Runs in the ending thread; the value set again asks for another round.
void onThreadEnd(void* value)
{
    auto* watch = static_cast<Watch*>(value);
    pthread_key_t key;
    if (!watch->secondRound && endKey(&key) && pthread_setspecific(key, watch) == 0) {
        watch->secondRound = true;
        return;
    }
    const std::shared_ptr<QSemaphore> ended = std::move(watch->ended);
    delete watch;
    ended->release();
}

} // namespace

namespace Kestrum {

ThreadEndWatch::ThreadEndWatch() : m_ended(std::make_shared<QSemaphore>()) {}

ThreadEndWatch::~ThreadEndWatch() = default;

void ThreadEndWatch::watchCurrentThread()
{
    pthread_key_t key;
    if (!endKey(&key))
        return;
    auto* watch = new Watch{m_ended};
    if (pthread_setspecific(key, watch) != 0) {
        delete watch;
        return;
    }
    m_watched.ref();
}

bool ThreadEndWatch::waitForEnds(int timeoutMs)
{
    return m_ended->tryAcquire(m_watched.loadAcquire(), timeoutMs);
}

} // namespace Kestrum
