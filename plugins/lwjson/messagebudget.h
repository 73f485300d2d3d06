#pragma once

#include <QtGlobal>

// The bytes of unfinished messages that all connections of one receiver hold together. A peer
// may keep a message open for as long as its time-out allows; without a common bound many such
// peers together could take all the memory of the process.
class MessageBudget
{
    Q_DISABLE_COPY(MessageBudget)

public:
    explicit MessageBudget(qint64 limit) : m_limit(limit) {}

    qint64 limit() const { return m_limit; }
    void setLimit(qint64 limit) { m_limit = limit; }
    qint64 used() const { return m_used; }

    // Moves one holder's share from `from` to `to` bytes. False, with the share left at `from`,
    // when that would pass the limit; giving back always succeeds.
    bool recharge(qint64 from, qint64 to);

private:
    qint64 m_limit;
    qint64 m_used = 0;
};
