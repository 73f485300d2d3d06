#pragma once

#include <QLoggingCategory>
#include <QString>

class QXmlStreamReader;

// The plug-in logs at the levels debug and warning only.
Q_DECLARE_LOGGING_CATEGORY(lwdqp)

// A warning whose placeholders are filled with text from the machines (sources, element texts),
// each cut to the length a log line may quote.
void warnOutside(const QString& pattern, const QString& first);
void warnOutside(const QString& pattern, const QString& first, const QString& second);

// A warning that an element was cut short by broken XML, with the reader's line and error.
void warnUnreadable(const QXmlStreamReader& reader, const char* element);
