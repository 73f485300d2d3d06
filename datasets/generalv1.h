#pragma once

#include <QMetaType>

// Operating data of a machine.
struct GeneralV1
{
    double opHours = 0;
    double feedHours = 0;
    // Pieces produced; 64 bits because the woodworking counters are 64-bit.
    quint64 opPerfQ = 0;
    double opPerfF = 0;
    double opPerfA = 0;
    double opPerfV = 0;
};

bool operator==(const GeneralV1& a, const GeneralV1& b);
inline bool operator!=(const GeneralV1& a, const GeneralV1& b)
{
    return !(a == b);
}

Q_DECLARE_METATYPE(GeneralV1)
