/*
 * Shortens outside text for quoting: short text passes unchanged, longer text keeps its first
 * 1,000 characters plus its full length.
 */
#include "kestrum/outsidetext_p.h"

namespace Kestrum {

namespace {

const int c_maxQuotedCharacters = 1000;

} // namespace

QString quotedOutside(const QString& text)
{
    if (text.size() <= c_maxQuotedCharacters)
        return text;
    // Example: 1,500 characters become the first 1,000, then "... (1500 characters)".
    return text.left(c_maxQuotedCharacters) +
           QStringLiteral("... (%1 characters)").arg(QString::number(text.size()));
}

} // namespace Kestrum
