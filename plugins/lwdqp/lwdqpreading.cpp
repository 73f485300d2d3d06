/*
 * Carries out the reading steps that the list, event and woodworking parsers share. Each step
 * checks what a record needs and warns with the device or source, and with the reader's line where
 * it can. It then returns false so the caller drops the record. readListRoot and readWwSerial only
 * look at the attributes of the element the reader stands on, while readNextListItem and
 * readRequiredText move the reader on.
 */
#include "lwdqpreading.h"

#include "datasets/datasets.h"
#include "lwdqplogging.h"

#include <QXmlStreamReader>

void warnAtListLine(const char* pattern, const QString& deviceID, const QXmlStreamReader& reader)
{
    // The line is taken when the warning is made, so it is the line where the reader stands at
    // that moment.
    warnOutside(QLatin1String(pattern), deviceID, reader.lineNumber());
}

bool readListRoot(const QXmlStreamReader& reader, const QString& deviceID, const char* list,
                  QString* serial, QDateTime* timestamp)
{
    const QXmlStreamAttributes root = reader.attributes();
    *serial = root.value(QLatin1String("SERIAL")).toString();
    // SERIAL is checked first, so a root that lacks both attributes warns only about SERIAL. TIME
    // only has to be present, not non-empty.
    const char* missing = serial->isEmpty()                           ? "SERIAL"
                          : !root.hasAttribute(QLatin1String("TIME")) ? "TIME"
                                                                      : nullptr;
    if (missing) {
        const QByteArray pattern =
            QByteArray("%1: ") + list + ' ' + missing + " Attribute missing at line %2";
        warnAtListLine(pattern.constData(), deviceID, reader);
        return false;
    }
    *timestamp = stringToTime(root.value(QLatin1String("TIME")).toString());
    return true;
}

bool readNextListItem(QXmlStreamReader& reader, const char* item, const QString& deviceID,
                      const char* idMissing)
{
    while (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String(item)) {
            reader.skipCurrentElement();
            continue;
        }
        if (reader.attributes().hasAttribute(QLatin1String("ID")))
            return true;
        warnAtListLine(idMissing, deviceID, reader);
        // This leaves the reader past the item's end, so the loop goes on with the item's next
        // sibling.
        reader.skipCurrentElement();
    }
    return false;
}

bool readRequiredText(QXmlStreamReader& reader, const QString& source, const char* missing,
                      QString* text)
{
    *text = reader.readElementText();
    if (text->isEmpty()) {
        warnOutside(QLatin1String(missing), source);
        return false;
    }
    return true;
}

bool readWwSerial(const QXmlStreamReader& reader, QString* serial)
{
    *serial = reader.attributes().value(QLatin1String("SERIAL")).toString();
    if (serial->isEmpty()) {
        LWDQP_WARNING("SERIAL Attribute missing at line %1")
            << QStringLiteral("SERIAL Attribute missing at line %1").arg(reader.lineNumber());
        return false;
    }
    return true;
}
