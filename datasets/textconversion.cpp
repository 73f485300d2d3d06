#include "datasets/textconversion.h"

#include <QRegularExpression>
#include <QStringList>

#include <limits>

namespace {

// The form "yyyy-MM-dd HH:mm:ss:zzz", where writers that leave out leading zeros send one or two
// digits ("10:11:12:7" is 7 ms). True when the text has that form at all; `time` is then its
// reading, null when the date or time does not exist or there are more than three digits.
// Qt's ISO parser must never see such a text: it takes it as valid and drops what follows the
// seconds.
bool readColonForm(const QString& text, QDateTime* time)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}):([0-9]+)")));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return false;
    *time = QDateTime();
    const QString milliseconds = match.captured(2);
    if (milliseconds.size() > 3)
        return true;
    const QDateTime seconds =
        QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!seconds.isValid())
        return true;
    const QTime clock = seconds.time();
    *time = QDateTime(seconds.date(),
                      QTime(clock.hour(), clock.minute(), clock.second(), milliseconds.toInt()),
                      Qt::LocalTime);
    return true;
}

} // namespace

QDateTime stringToTime(const QString& text)
{
    QDateTime time;
    if (readColonForm(text, &time))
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
