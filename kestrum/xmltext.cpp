/*
 * Checks text against the character and name rules of XML 1.0. xmlSafeText scans until the first
 * disallowed character and only then copies the string, replacing that character and each later
 * disallowed one with U+FFFD, so text with none comes back unchanged. isXmlName judges whole code
 * points taken from toUcs4, so a character outside the basic plane, stored as a surrogate pair, is
 * checked as one.
 */
#include "kestrum/xmltext_p.h"

#include <QVector>

namespace Kestrum {

namespace {

bool isXmlChar(QChar c)
{
    const ushort u = c.unicode();
    // Below 0x20 only tab, line feed and carriage return pass; a single surrogate unit passes here
    // as well.
    return u >= 0x20 ? (u != 0xFFFE && u != 0xFFFF) : (u == 0x9 || u == 0xA || u == 0xD);
}

bool isNameStartChar(uint c)
{
    return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
           (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(uint c)
{
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

} // namespace

QString xmlSafeText(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (!isXmlChar(text.at(i))) {
            QString safe = text;
            for (int j = i; j < safe.size(); ++j) {
                if (!isXmlChar(safe.at(j)))
                    safe[j] = QChar::ReplacementCharacter;
            }
            return safe;
        }
    }
    return text;
}

bool isXmlName(const QString& name)
{
    const QVector<uint> chars = name.toUcs4();
    if (chars.isEmpty() || !isNameStartChar(chars.first()))
        return false;
    for (uint c : chars) {
        if (!isNameChar(c))
            return false;
    }
    return true;
}

} // namespace Kestrum
