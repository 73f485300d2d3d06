#pragma once

#include <QDateTime>

namespace DatasetEquality {

// Times are equal when they denote the same instant. Two null times are equal so that a record
// equals its default; a null time equals no valid one.
inline bool sameTime(const QDateTime& a, const QDateTime& b)
{
    if (a.isValid() != b.isValid())
        return false;
    return !a.isValid() || a.toMSecsSinceEpoch() == b.toMSecsSinceEpoch();
}

} // namespace DatasetEquality
