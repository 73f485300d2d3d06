#pragma once

#include "warningshare.h"

#include "pluginapi/logplace.h"

#include <QLoggingCategory>
#include <QString>

class QXmlStreamReader;

// The plug-in logs at the levels debug and warning only.
Q_DECLARE_LOGGING_CATEGORY(lwdqp)

// Used like qCWarning(lwdqp), for a warning about what a machine sent: written only while its
// kind, the pattern the line is made from, has not had its share of the event or answer being
// handled (WarningShare).
#define LWDQP_WARNING(kind) LWDQP_WARNING_AT(kind, LogPlace::here())

// The same for a helper that warns for its callers: written at the caller's place, so that the
// log guard counts the warnings of each call apart.
#define LWDQP_WARNING_AT(kind, place)                                                              \
    for (bool lwdqpWarningWritten =                                                                \
             lwdqp().isWarningEnabled() && WarningShare::admit(kind, (place));                     \
         lwdqpWarningWritten; lwdqpWarningWritten = false)                                         \
    QMessageLogger((place).file, (place).line, (place).function, lwdqp().categoryName()).warning()

// A warning whose placeholders are filled with text from the machines (sources, element texts),
// each cut to the length a log line may quote. Its kind is the pattern; its place the caller's.
// One that says a dataset, or part of one, was dropped for what a machine sent is an account
// line, which no flood of other lines holds back: its place is LogPlace::accountLine().
void warnOutside(const QString& pattern, const QString& first, LogPlace place = LogPlace::here());
void warnOutside(const QString& pattern, const QString& first, const QString& second,
                 LogPlace place = LogPlace::here());
// The same with a number of the system's own (a line, a count) in place of the second.
void warnOutside(const QString& pattern, const QString& first, qint64 number,
                 LogPlace place = LogPlace::here());

// A warning that an element was cut short by broken XML, with the reader's line and error.
void warnUnreadable(const QXmlStreamReader& reader, const char* element,
                    LogPlace place = LogPlace::here());
