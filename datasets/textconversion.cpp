#include "datasets/textconversion.h"

#include <QStringList>

#include <limits>

QDateTime stringToTime(const QString& text)
{
    // The colon-milliseconds form goes first: Qt's ISO parser takes "2024-01-05 10:11:12:123"
    // as valid and silently drops ":123".
    QDateTime time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss:zzz"));
    if (time.isValid())
        return time;
    time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (time.isValid())
        return time;
    time = QDateTime::fromString(text, Qt::ISODate);
    if (time.isValid())
        return time;
    time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (time.isValid())
        return time;
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

bool stringToBool(const QString& text, bool& ok)
{
    static const QStringList trueWords = {QStringLiteral("TRUE"), QStringLiteral("YES"),
                                          QStringLiteral("WAHR"), QStringLiteral("JA"),
                                          QStringLiteral("1")};
    static const QStringList falseWords = {QStringLiteral("FALSE"), QStringLiteral("NO"),
                                           QStringLiteral("FALSCH"), QStringLiteral("NEIN"),
                                           QStringLiteral("0")};
    const QString upper = text.toUpper();
    ok = true;
    if (trueWords.contains(upper))
        return true;
    if (falseWords.contains(upper))
        return false;
    ok = false;
    return false;
}

QDateTime currentLocalTime()
{
    thread_local qint64 lastMsecs = std::numeric_limits<qint64>::min();
    thread_local QDateTime last;
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    if (msecs != lastMsecs) {
        last = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
        lastMsecs = msecs;
    }
    return last;
}
