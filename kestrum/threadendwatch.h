#pragma once

// Tells when threads have truly ended. QThread::wait() returns once a thread has finished its
// work, but the thread's own end still runs on: only then does Qt give back the thread's data,
// from a thread-specific-data destructor. A process that ends in that moment keeps the data for
// good, since QtCore deletes the key of that destructor as the process ends, so a stop must not
// return before its threads have let go. A watched thread reports from a destructor of this
// class's own key in the second round of such destructors: every destructor that asks for no
// further round, QtCore's among them, has run in the first.

#include "kestrum/kestrum_export.h"

#include <QAtomicInt>
#include <QSemaphore>

#include <memory>

namespace Kestrum {

class KESTRUM_EXPORT ThreadEndWatch
{
public:
    ThreadEndWatch();
    ~ThreadEndWatch();

    // Called in the thread to watch, once, while it runs.
    void watchCurrentThread();
    // Waits until every watched thread has ended, at most timeoutMs; false when some have not.
    bool waitForEnds(int timeoutMs);

private:
    // Shared with the watched threads, which report after this object may have gone.
    std::shared_ptr<QSemaphore> m_ended;
    QAtomicInt m_watched;
    Q_DISABLE_COPY(ThreadEndWatch)
};

} // namespace Kestrum
