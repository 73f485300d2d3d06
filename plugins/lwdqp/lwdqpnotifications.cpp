// Notifications that appear, go away or all go away, and the machine's complete list.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"
#include "lwdqpreading.h"

#include <QXmlStreamReader>

namespace {

// Add reads the message and texts. Remove needs the ID. RemoveAll needs neither the ID nor the
// Notification element.
enum class NotificationChange
{
    Add,
    Remove,
    RemoveAll
};

// What the three notification events have in common: the "Notification" element with its id
// and time, the serial, and for an added notification its message and texts.
struct NotificationEvent
{
    // False drops the event in every caller.
    bool complete = true;
    bool notificationSeen = false;
    QString serial;
    // Holds the fields for all three kinds; Remove and RemoveAll take only the id and time out of
    // it.
    NotificationsAddV1 record;
};

NotificationEvent readNotificationEvent(const QString& source, const QString& content,
                                        NotificationChange change)
{
    NotificationEvent result;
    // Warns, marks the event incomplete and returns the result, so a branch can end with `return
    // stop(...)`.
    auto stop = [&result](const QString& pattern, const QString& source, const QString& text) {
        warnOutside(pattern, source, text);
        result.complete = false;
        return result;
    };

    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == QLatin1String("Notification")) {
            result.notificationSeen = true;
            // RemoveAll names no single notification, so its ID is not read.
            if (change != NotificationChange::RemoveAll) {
                result.record.id = attributes.value(QLatin1String("ID")).toString();
                if (result.record.id.isEmpty()) {
                    warnOutside(QStringLiteral("%1: Notification ID was missing."), source);
                    result.complete = false;
                    return result;
                }
            }
            const QString timeText = attributes.value(QLatin1String("TIME")).toString();
            result.record.time = stringToTime(timeText);
            // An invalid TIME stops all three kinds, RemoveAll included.
            if (!result.record.time.isValid())
                return stop(QStringLiteral("%1: Notification TIME is invalid: %2"), source,
                            timeText);
            // HIDDEN is read only for an added notification.
            if (change == NotificationChange::Add) {
                bool isBool = false;
                result.record.hidden =
                    stringToBool(attributes.value(QLatin1String("HIDDEN")).toString(), isBool);
            }
        } else if (name == QLatin1String("Serial")) {
            result.serial = reader.readElementText();
            if (result.serial.isEmpty())
                warnOutside(change == NotificationChange::Add
                                ? QStringLiteral("%1: Serial is missing from notification.")
                                : QStringLiteral("%1: Serial is missing"),
                            source);
        } else if (change != NotificationChange::Add) {
            // For Remove and RemoveAll, every element other than Notification and Serial is passed
            // over.
            continue;
        } else if (name == QLatin1String("Message")) {
            const QString typeText = attributes.value(QLatin1String("TYPE")).toString();
            bool ok = false;
            // A missing TYPE reads as empty, fails toInt, and stops the event.
            result.record.type = typeText.toInt(&ok, 10);
            if (!ok)
                return stop(QStringLiteral("%1: Notification Invalid Message Type: %2"), source,
                            typeText);
            result.record.messageCode = attributes.value(QLatin1String("CODE")).toString();
            // An empty message drops the added notification.
            if (!readRequiredText(reader, source, "%1: Notification Message value is missing.",
                                  &result.record.message)) {
                result.complete = false;
                return result;
            }
        } else if (name == QLatin1String("ContextInfo")) {
            result.record.contextInfo = reader.readElementText();
        } else if (name == QLatin1String("FamilyPath")) {
            result.record.familyPath = reader.readElementText();
        }
    }
    // A change without its notification names nothing that changed.
    if (!result.notificationSeen && change != NotificationChange::RemoveAll) {
        // The same text as for an empty ID, since in both cases nothing names what changed.
        warnOutside(QStringLiteral("%1: Notification ID was missing."), source);
        result.complete = false;
    }
    return result;
}

} // namespace

void LwDqp::parseNotificationChangedAdd(const QString& source, const QString& content)
{
    // The whole record is sent, stamped with the notification's own time.
    const NotificationEvent event = readNotificationEvent(source, content, NotificationChange::Add);
    if (event.complete)
        emit dataParsed(source, event.record.time, event.serial, QVariant::fromValue(event.record));
}

void LwDqp::parseNotificationChangedRemove(const QString& source, const QString& content)
{
    // Only the id and time of the removed notification are sent.
    const NotificationEvent event =
        readNotificationEvent(source, content, NotificationChange::Remove);
    if (event.complete)
        emit dataParsed(
            source, event.record.time, event.serial,
            QVariant::fromValue(NotificationsRemoveV1{event.record.id, event.record.time}));
}

void LwDqp::parseNotificationChangedRemoveAll(const QString& source, const QString& content)
{
    const NotificationEvent event =
        readNotificationEvent(source, content, NotificationChange::RemoveAll);
    // Without a Notification element this is still sent, with a null time.
    if (event.complete)
        emit dataParsed(source, event.record.time, event.serial,
                        QVariant::fromValue(NotificationsRemoveAllV1{event.record.time}));
}

// Sends a remove-all, then every readable notification of the list, and records the list's serial
// for the device.
void LwDqp::parseNotificationList(const QString& deviceID, QXmlStreamReader& reader)
{
    // An empty serial would send every later record of the device to machine "".
    const QString serial = reader.attributes().value(QLatin1String("SERIAL")).toString();
    // Without a serial nothing is sent, and the serial is not recorded.
    if (serial.isEmpty()) {
        warnAtListLine("%1: NotificationList SERIAL Attribute missing at line %2", deviceID,
                       reader);
        return;
    }
    // The remove-all goes first, so the list replaces what was known before. It is stamped with
    // the current local time.
    emit dataReceived(currentLocalTime(), serial, deviceID,
                      QVariant::fromValue(NotificationsRemoveAllV1{currentLocalTime()}));

    while (readNextListItem(reader, "Notification", deviceID,
                            "%1: NotificationList ID Attribute missing at line %2")) {
        const QXmlStreamAttributes attributes = reader.attributes();
        // A notification without time is passed over whole too, so the ones after it still
        // arrive.
        if (!attributes.hasAttribute(QLatin1String("TIME"))) {
            warnAtListLine("%1: NotificationList TIME Attribute missing at line %2", deviceID,
                           reader);
            reader.skipCurrentElement();
            continue;
        }
        NotificationsAddV1 record;
        record.id = attributes.value(QLatin1String("ID")).toString();
        record.time = stringToTime(attributes.value(QLatin1String("TIME")).toString());
        // Without HIDDEN the record keeps its default.
        if (attributes.hasAttribute(QLatin1String("HIDDEN"))) {
            bool isBool = false;
            record.hidden =
                stringToBool(attributes.value(QLatin1String("HIDDEN")).toString(), isBool);
        }
        while (reader.readNextStartElement()) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("Message")) {
                bool ok = false;
                const qint32 type =
                    reader.attributes().value(QLatin1String("TYPE")).toString().toInt(&ok, 10);
                // A bad TYPE skips only the Message element. The notification is still sent, with
                // the default type and no message.
                if (!ok) {
                    warnAtListLine("%1: NotificationList Invalid Message Type at line %2", deviceID,
                                   reader);
                    reader.skipCurrentElement();
                    continue;
                }
                record.type = type;
                record.messageCode = reader.attributes().value(QLatin1String("CODE")).toString();
                record.message = reader.readElementText();
            } else if (name == QLatin1String("ContextInfo")) {
                record.contextInfo = reader.readElementText();
            } else if (name == QLatin1String("FamilyPath")) {
                record.familyPath = reader.readElementText();
            } else {
                reader.skipCurrentElement();
            }
        }
        // A notification cut off by broken XML is incomplete; the list ends there.
        if (reader.hasError())
            break;
        // Every notification sent is followed by an empty NotificationList record.
        emit dataReceived(currentLocalTime(), serial, deviceID, QVariant::fromValue(record));
        emit dataReceived(currentLocalTime(), serial, deviceID,
                          QVariant::fromValue(NotificationList()));
    }
    // Also reached after a break on broken XML, but not after a missing serial.
    rememberSerial(deviceID, serial);
}
