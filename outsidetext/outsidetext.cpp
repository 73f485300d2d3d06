#include "outsidetext/outsidetext.h"

namespace {

// How the debug stream writes one character of a text value: printable characters as they are,
// the double quote, the backslash and the usual controls as a backslash and a letter, a pair of
// surrogates as it is when printable and as \UXXXXXXXX when not, anything else as \uXXXX.
struct TextEscape
{
    int characters; // of the text the escape stands for: 1, or 2 for a pair of surrogates
    int width;      // of the escape in the line
};

char shortEscape(ushort c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    }
    return 0;
}

TextEscape textEscape(const QChar* text, int at, int size)
{
    const ushort c = text[at].unicode();
    if (QChar::isHighSurrogate(c) && at + 1 < size && text[at + 1].isLowSurrogate()) {
        const uint ucs4 = QChar::surrogateToUcs4(c, text[at + 1].unicode());
        return {2, QChar::isPrint(ucs4) ? 2 : 10};
    }
    if (shortEscape(c) != 0)
        return {1, 2};
    return {1, QChar::isPrint(c) ? 1 : 6};
}

// No character is escaped wider than six (a pair of surrogates, ten, stands for two), so a text
// this short fits whatever it holds.
constexpr int c_alwaysFits = c_maxOutsideCharacters / 6;

// The characters of the text that fit the bound once escaped.
int keptCharacters(const QChar* text, int size)
{
    if (size <= c_alwaysFits)
        return size;
    int kept = 0;
    int width = 0;
    while (kept < size) {
        const TextEscape escape = textEscape(text, kept, size);
        if (width + escape.width > c_maxOutsideCharacters)
            break;
        width += escape.width;
        kept += escape.characters;
    }
    return kept;
}

QChar hexDigit(uint value)
{
    return QLatin1Char("0123456789ABCDEF"[value & 0xf]);
}

void appendEscaped(QString* out, const QChar* text, int size)
{
    for (int at = 0; at < size;) {
        const TextEscape escape = textEscape(text, at, size);
        const ushort c = text[at].unicode();
        if (escape.width == escape.characters) {
            out->append(text + at, escape.characters);
        } else if (const char letter = shortEscape(c)) {
            out->append(QLatin1Char('\\')).append(QLatin1Char(letter));
        } else if (escape.characters == 2) {
            const uint ucs4 = QChar::surrogateToUcs4(c, text[at + 1].unicode());
            out->append(QLatin1String("\\U"));
            for (int shift = 28; shift >= 0; shift -= 4)
                out->append(hexDigit(ucs4 >> shift));
        } else {
            out->append(QLatin1String("\\u"));
            for (int shift = 12; shift >= 0; shift -= 4)
                out->append(hexDigit(c >> shift));
        }
        at += escape.characters;
    }
}

// Four bytes of UTF-8 at most make one character, and no character is written narrower than
// one: the bytes beyond these never reach the line, so a huge message is never decoded whole.
constexpr int c_decodedBytes = c_maxOutsideCharacters * 4;

QString decodedHead(const QByteArray& bytes)
{
    // With its size: QString::fromUtf8(QByteArray) would end the text at the first NUL byte.
    return QString::fromUtf8(bytes.constData(), qMin(bytes.size(), c_decodedBytes));
}

QString charactersNote(int total)
{
    return QStringLiteral("... (%1 characters)").arg(total);
}

QString bytesNote(int total)
{
    return QStringLiteral("... (%1 bytes)").arg(total);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

QString boundedOutside(const QString& text)
{
    const int kept = keptCharacters(text.constData(), text.size());
    if (kept == text.size())
        return text;
    return text.left(kept) + charactersNote(text.size());
}

QString boundedOutside(const QByteArray& bytes)
{
    const QString head = decodedHead(bytes);
    const int kept = keptCharacters(head.constData(), head.size());
    if (kept == head.size() && bytes.size() <= c_decodedBytes)
        return head;
    return head.left(kept) + bytesNote(bytes.size());
}

QByteArray boundedOutsideBytes(const QByteArray& bytes)
{
    // The debug stream writes a byte array's printable ASCII as it is, the double quote, the
    // backslash and the usual controls as a backslash and a letter, any other byte as \xNN,
    // and a "" after such an escape when a hex digit follows, so the digit is not read into it.
    if (bytes.size() <= c_alwaysFits)
        return bytes;
    int width = 0;
    int kept = 0;
    bool afterHexEscape = false;
    for (; kept < bytes.size(); ++kept) {
        const char c = bytes.at(kept);
        const uchar u = uchar(c);
        const bool hexEscape = shortEscape(u) == 0 && (u < 0x20 || u >= 0x7f);
        int step = shortEscape(u) != 0 ? 2 : hexEscape ? 4 : 1;
        if (afterHexEscape && isHexDigit(c))
            step += 2;
        if (width + step > c_maxOutsideCharacters)
            break;
        width += step;
        afterHexEscape = hexEscape;
    }
    if (kept == bytes.size())
        return bytes;
    return bytes.left(kept) + bytesNote(bytes.size()).toLatin1();
}

QString escapedOutside(const QString& text)
{
    const int kept = keptCharacters(text.constData(), text.size());
    QString result;
    result.reserve(c_maxOutsideCharacters + 32);
    result.append(QLatin1Char('"'));
    appendEscaped(&result, text.constData(), kept);
    result.append(QLatin1Char('"'));
    if (kept < text.size())
        result.append(charactersNote(text.size()));
    return result;
}

QString escapedOutside(const QByteArray& bytes)
{
    const QString head = decodedHead(bytes);
    const int kept = keptCharacters(head.constData(), head.size());
    QString result;
    result.reserve(c_maxOutsideCharacters + 32);
    result.append(QLatin1Char('"'));
    appendEscaped(&result, head.constData(), kept);
    result.append(QLatin1Char('"'));
    if (kept < head.size() || bytes.size() > c_decodedBytes)
        result.append(bytesNote(bytes.size()));
    return result;
}

QString maskedUrl(const QString& url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    const int start = scheme < 0 ? 0 : scheme + 3;
    // The host and port never hold an "@", so the last one ends the user information even when
    // the password holds "/" or "@" itself.
    const int at = url.lastIndexOf(QLatin1Char('@'));
    if (at < start)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), start);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + QStringLiteral("****") + url.mid(at);
}
