/*
 * Helpers shared by the list answer parsers: warnings that carry the reader's line, and the check
 * of a list root's SERIAL and TIME.
 */
#include "lwdqplistroot.h"

#include "datasets/datasets.h"
#include "lwdqplogging.h"

#include <QXmlStreamReader>

// The line number fills %2, so the pattern needs both %1 and %2.
void warnAtListLine(const char* pattern, const QString& deviceID, const QXmlStreamReader& reader)
{
    warnOutside(QLatin1String(pattern), deviceID, QString::number(reader.lineNumber()));
}

// Works on the current token's attributes without checking the element name. A TIME that is
// present but unreadable still returns true, with an invalid timestamp.
bool readListRoot(const QXmlStreamReader& reader, const QString& deviceID, const char* list,
                  QString* serial, QDateTime* timestamp)
{
    const QXmlStreamAttributes root = reader.attributes();
    *serial = root.value(QLatin1String("SERIAL")).toString();
    const char* missing = serial->isEmpty()                           ? "SERIAL"
                          : !root.hasAttribute(QLatin1String("TIME")) ? "TIME"
                                                                      : nullptr;
    if (missing) {
        const QString pattern = QStringLiteral("%1: ") + QLatin1String(list) + QLatin1Char(' ') +
                                QLatin1String(missing) +
                                QStringLiteral(" Attribute missing at line %2");
        warnOutside(pattern, deviceID, QString::number(reader.lineNumber()));
        return false;
    }
    *timestamp = stringToTime(root.value(QLatin1String("TIME")).toString());
    return true;
}
