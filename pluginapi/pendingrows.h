#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <thread>

// What a target has taken and not delivered yet, for the stop's deadline: the target keeps it up
// to date on its own thread, the deadline's watch reads it from another, also while the main
// thread hangs inside a plug-in's stop. Shared between the two, so it outlives the target.
class PendingRows
{
public:
    struct Count
    {
        // Rows not delivered yet, those in transfer among them.
        qint64 rows = 0;
        qint64 inTransfer = 0;
        // Datasets taken that are no rows yet (waiting for their machine's permission).
        qint64 waiting = 0;
        // Datasets dropped for good (their machine is not enabled) that no line has told yet.
        qint64 refused = 0;
    };

    // By the target, whenever the count changes. One thread only: the target's.
    void set(const Count& count)
    {
        // An odd sequence says a change is under way; a reader that saw one, or a sequence that
        // moved while it read, reads again, so it never puts together parts of two changes.
        const quint64 sequence = m_sequence.load(std::memory_order_relaxed);
        m_sequence.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        m_rows.store(count.rows, std::memory_order_relaxed);
        m_inTransfer.store(count.inTransfer, std::memory_order_relaxed);
        m_waiting.store(count.waiting, std::memory_order_relaxed);
        m_refused.store(count.refused, std::memory_order_relaxed);
        m_sequence.store(sequence + 2, std::memory_order_release);
    }
    // By the target once it has told the count itself at its stop: the deadline need not.
    void setTold() { m_told.store(true, std::memory_order_release); }

    // The count of one change. A target that is held up within a change (its thread
    // descheduled between these few stores) keeps the reader at most 100 ms: then it takes what
    // it read.
    Count count() const
    {
        Count count;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (int tries = 1;; ++tries) {
            const quint64 before = m_sequence.load(std::memory_order_acquire);
            count.rows = m_rows.load(std::memory_order_relaxed);
            count.inTransfer = m_inTransfer.load(std::memory_order_relaxed);
            count.waiting = m_waiting.load(std::memory_order_relaxed);
            count.refused = m_refused.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && m_sequence.load(std::memory_order_relaxed) == before)
                break;
            if (tries % 1000 == 0) {
                if (std::chrono::steady_clock::now() >= end)
                    break;
                std::this_thread::yield();
            }
        }
        return count;
    }
    bool isTold() const { return m_told.load(std::memory_order_acquire); }

private:
    std::atomic<quint64> m_sequence{0};
    std::atomic<qint64> m_rows{0};
    std::atomic<qint64> m_inTransfer{0};
    std::atomic<qint64> m_waiting{0};
    std::atomic<qint64> m_refused{0};
    std::atomic<bool> m_told{false};
};
