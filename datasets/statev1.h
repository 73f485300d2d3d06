#pragma once

#include <QMetaType>

// State of a machine. Codes 1 to 7 are valid; checking that is the validator's job.
struct StateV1
{
    qint32 state = 0;
};

bool operator==(const StateV1& a, const StateV1& b);
inline bool operator!=(const StateV1& a, const StateV1& b)
{
    return !(a == b);
}

Q_DECLARE_METATYPE(StateV1)
