#include "outsidetext/outsidetext.h"

namespace {

bool needsEscape(ushort c)
{
    return c < 0x20 || c == '"' || c == '\\' || c == 0x7f || (c >= 0x80 && c <= 0x9f) ||
           c == 0x2028 || c == 0x2029;
}

QString quoted(const QChar* text, int size, const QString& cut)
{
    int escapes = 0;
    for (int i = 0; i < size; ++i)
        escapes += needsEscape(text[i].unicode()) ? 1 : 0;
    QString result;
    result.reserve(size + 2 + escapes * 6 + cut.size());
    result.append(QLatin1Char('"'));
    if (escapes == 0) {
        result.append(text, size);
    } else {
        for (int i = 0; i < size; ++i) {
            const ushort c = text[i].unicode();
            if (!needsEscape(c)) {
                result.append(text[i]);
                continue;
            }
            result.append(QLatin1Char('\\'));
            switch (c) {
            case '"':
            case '\\':
                result.append(QChar(c));
                break;
            case '\n':
                result.append(QLatin1Char('n'));
                break;
            case '\r':
                result.append(QLatin1Char('r'));
                break;
            case '\t':
                result.append(QLatin1Char('t'));
                break;
            default:
                result.append(QLatin1Char('u'))
                    .append(QString::number(c, 16).rightJustified(4, QLatin1Char('0')));
                break;
            }
        }
    }
    result.append(QLatin1Char('"'));
    result.append(cut);
    return result;
}

// The characters a quote keeps of a longer text: a pair of surrogates is kept whole or not at all.
int keptCharacters(const QString& text)
{
    return text.at(c_maxQuotedCharacters - 1).isHighSurrogate() ? c_maxQuotedCharacters - 1
                                                                : c_maxQuotedCharacters;
}

} // namespace

QString quotedOutside(const QByteArray& bytes)
{
    // Cut the bytes first, so a huge message is never decoded whole just to be thrown away;
    // four bytes per character cover any UTF-8 sequence.
    const QString head = QString::fromUtf8(bytes.left(c_maxQuotedCharacters * 4));
    if (bytes.size() <= c_maxQuotedCharacters * 4 && head.size() <= c_maxQuotedCharacters)
        return quoted(head.constData(), head.size(), QString());
    return quoted(head.constData(),
                  head.size() <= c_maxQuotedCharacters ? head.size() : keptCharacters(head),
                  QStringLiteral("... (%1 bytes)").arg(QString::number(bytes.size())));
}

QString quotedOutside(const QString& text)
{
    if (text.size() <= c_maxQuotedCharacters)
        return quoted(text.constData(), text.size(), QString());
    return quoted(text.constData(), keptCharacters(text),
                  QStringLiteral("... (%1 characters)").arg(QString::number(text.size())));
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
