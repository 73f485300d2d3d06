#include "outsidetext.h"

QString quotedOutside(const QByteArray& bytes)
{
    // Cut the bytes first, so a huge message is never decoded whole just to be thrown away;
    // four bytes per character cover any UTF-8 sequence.
    const QString head = QString::fromUtf8(bytes.left(c_maxQuotedCharacters * 4));
    if (bytes.size() <= c_maxQuotedCharacters * 4 && head.size() <= c_maxQuotedCharacters)
        return head;
    return head.left(c_maxQuotedCharacters) +
           QStringLiteral("... (%1 bytes)").arg(QString::number(bytes.size()));
}

QString quotedOutside(const QString& text)
{
    if (text.size() <= c_maxQuotedCharacters)
        return text;
    return text.left(c_maxQuotedCharacters) +
           QStringLiteral("... (%1 characters)").arg(QString::number(text.size()));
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
