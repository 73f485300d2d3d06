/*
 * Private state of unit strings: two text lists and one pattern.
 */
#pragma once

#include <QRegularExpression>
#include <QStringList>

namespace Kestrum {

class UnitStringsPrivate
{
public:
    QStringList displayTexts;
    QStringList upperTexts;
    QRegularExpression unitPattern;
};

} // namespace Kestrum
