/*
 * Moves a holder's share, refusing only growth past the limit.
 */
#include "messagebudget.h"

bool MessageBudget::recharge(qint64 from, qint64 to)
{
    const qint64 used = m_used - from + to;
    // Shrinking passes even when the total still exceeds the limit.
    if (to > from && used > m_limit)
        return false;
    m_used = used;
    return true;
}
