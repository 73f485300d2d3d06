/*
 * Declares the software-version record as a Qt metatype, with equality and its negation.
 */
#pragma once

#include <QMetaType>
#include <QString>

// Software version of a machine.
struct SwVerV1
{
    QString version;
};

bool operator==(const SwVerV1& a, const SwVerV1& b);
inline bool operator!=(const SwVerV1& a, const SwVerV1& b)
{
    return !(a == b);
}

Q_DECLARE_METATYPE(SwVerV1)
