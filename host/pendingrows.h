#pragma once

#include <QtGlobal>

#include <atomic>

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
    };

    // By the target, whenever the count changes.
    void set(const Count& count)
    {
        m_rows.store(count.rows, std::memory_order_relaxed);
        m_inTransfer.store(count.inTransfer, std::memory_order_relaxed);
        m_waiting.store(count.waiting, std::memory_order_release);
    }
    // By the target once it has told the count itself at its stop: the deadline need not.
    void setTold() { m_told.store(true, std::memory_order_release); }

    Count count() const
    {
        Count count;
        count.waiting = m_waiting.load(std::memory_order_acquire);
        count.rows = m_rows.load(std::memory_order_relaxed);
        count.inTransfer = m_inTransfer.load(std::memory_order_relaxed);
        return count;
    }
    bool isTold() const { return m_told.load(std::memory_order_acquire); }

private:
    std::atomic<qint64> m_rows{0};
    std::atomic<qint64> m_inTransfer{0};
    std::atomic<qint64> m_waiting{0};
    std::atomic<bool> m_told{false};
};
