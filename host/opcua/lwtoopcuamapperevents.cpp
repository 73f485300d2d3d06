// Notifications into woodworking base events, and the machine's active notifications that
// drive the warning and alarm flags of its state.

#include "lwtoopcuamapper.h"
#include "lwtoopcuamapper_p.h"

#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

namespace {

// Both prefixes are used only while eventPrefixEnabled is set. Added notifications then get
// c_onPrefix in their message, and only then are removal events emitted at all, carrying
// c_offPrefix.
const QString c_onPrefix = QStringLiteral("{ON }");
// The reader of these events takes a text beginning "{OFF" as a removal.
const QString c_offPrefix = QStringLiteral("{OFF} ");
// This is the locale key for the plain message when a machine's identification has no locale, and
// for every removal event.
const QString c_fallbackLocale = QStringLiteral("en");

// The woodworking event category of a notification type; types the machines do not define
// count as none, as the reader of the events does.
quint32 categoryOf(qint32 type)
{
    // Only types 1, 2 and 3 get a category of their own. Type 2 is what hasActiveWarning looks for
    // and type 3 what hasActiveError looks for.
    switch (type) {
    case 1:
        return 2;
    case 2:
        return 3;
    case 3:
        return 5;
    default:
        return 0;
    }
}

// The message carries the prefix, while the entry under the locale key holds the machine's plain
// text. The notification id becomes the event's messageId.
WwBaseEventType eventFrom(const NotificationsAddV1& notification, const QString& prefix,
                          const QString& locale)
{
    WwBaseEventType event;
    event.message = prefix + notification.message;
    event.messageId = notification.id;
    event.category = categoryOf(notification.type);
    event.localizedMessages.insert(locale, notification.message);
    event.messageCode = notification.messageCode;
    event.contextInfo = QVariant(notification.contextInfo);
    // Empty parts stay: they keep every name at its level of the machine's part tree.
    event.pathParts = notification.familyPath.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    return event;
}

} // namespace

// An unknown machine, or one whose identification has an empty locale, logs a warning on every
// call and yields "en".
QString LwToOpcUaMapper::machineLocale(const QString& machine) const
{
    const auto it = identifications.constFind(machine);
    if (it == identifications.constEnd() || it->locale.isEmpty()) {
        qCWarning(lcLwToOpcUaMapper) << "Machine" << boundedOutside(machine)
                                     << "is missing locale information; falling back to 'en'";
        return c_fallbackLocale;
    }
    return it->locale;
}

// The event is built from the notification as it was stored when added, so it repeats that
// notification's message, id, category and path. Its locale key is always the fallback, never the
// machine's.
WwBaseEventType LwToOpcUaMapper::removalEvent(const NotificationsAddV1& stored) const
{
    return eventFrom(stored, c_offPrefix, c_fallbackLocale);
}

void LwToOpcUaMapper::handleNotificationAdd(const QDateTime& timestamp, const QString& machine,
                                            const QString& source,
                                            const NotificationsAddV1& notification)
{
    // The event goes out before the notification is stored and before any state update. A machine
    // that has the c_state capability gets no flag update from here.
    const WwBaseEventType event = eventFrom(
        notification, eventPrefixEnabled ? c_onPrefix : QString(), machineLocale(machine));
    emit dataProcessed(timestamp, machine, source, QVariant::fromValue(event));
    storeNotification(machine, notification);
    if (!hasCapability(machine, WwCapabilities::c_state))
        applyAddedNotification(timestamp, machine, source, notification.type);
}

void LwToOpcUaMapper::handleNotificationRemove(const QDateTime& timestamp, const QString& machine,
                                               const QString& source,
                                               const NotificationsRemoveV1& removal)
{
    // The stored entry must be looked up before removeNotification erases it, because the removal
    // event is built from it. An unknown id, or a notification stored without id, emits no event.
    if (eventPrefixEnabled) {
        const auto& active = machineEntry(machine).notifications;
        const auto it = active.constFind(removal.id);
        if (it != active.constEnd()) {
            const WwBaseEventType event = removalEvent(it->notification);
            emit dataProcessed(timestamp, machine, source, QVariant::fromValue(event));
        }
    }
    removeNotification(machine, removal);
    if (!hasCapability(machine, WwCapabilities::c_state))
        applyRemovedNotification(timestamp, machine, source);
}

void LwToOpcUaMapper::handleNotificationRemoveAll(const QDateTime& timestamp,
                                                  const QString& machine, const QString& source)
{
    if (eventPrefixEnabled) {
        // Copies: a receiver of the events may feed this processor again.
        const MachineData& entry = machineEntry(machine);
        const QHash<QString, ActiveNotification> withId = entry.notifications;
        const QVector<ActiveNotification> withoutId = entry.notificationsWithoutId;
        for (const ActiveNotification& active : withId)
            emit dataProcessed(timestamp, machine, source,
                               QVariant::fromValue(removalEvent(active.notification)));
        for (const ActiveNotification& active : withoutId)
            emit dataProcessed(timestamp, machine, source,
                               QVariant::fromValue(removalEvent(active.notification)));
    }
    // The entry is fetched again after the emits: the copies only protect the loops, and a
    // reentrant call may have changed the machines table.
    MachineData& entry = machineEntry(machine);
    entry.notifications.clear();
    entry.notificationsWithoutId.clear();
    // After clearing, the table is below the cap, so any drops since the last report are logged
    // now and the counter is reset.
    reportDroppedNotifications(machine);
    if (!hasCapability(machine, WwCapabilities::c_state))
        applyRemovedAllNotifications(timestamp, machine, source);
}

void LwToOpcUaMapper::storeNotification(const QString& machine,
                                        const NotificationsAddV1& notification)
{
    MachineData& entry = machineEntry(machine);
    // Arrival numbers rise by one per stored notification across all machines, so the smallest one
    // is the oldest. A repeated id replaces the earlier entry and gets a new arrival number.
    const ActiveNotification active{notification, ++notificationArrivals};
    if (notification.id.isEmpty())
        entry.notificationsWithoutId.append(active);
    else
        entry.notifications.insert(notification.id, active);

    // A machine that never clears its notifications (or sends them without id, which only a
    // clear-all removes) would otherwise make the table grow for as long as it runs.
    while (entry.notifications.size() + entry.notificationsWithoutId.size() >
           c_maxActiveNotifications) {
        // This is a linear scan for the smallest arrival among notifications with an id. The list
        // without id is appended in order, so its first entry is its oldest.
        auto oldestWithId = entry.notifications.end();
        for (auto it = entry.notifications.begin(); it != entry.notifications.end(); ++it) {
            if (oldestWithId == entry.notifications.end() || it->arrival < oldestWithId->arrival)
                oldestWithId = it;
        }
        // The older of the two candidates goes; if only one kind is present, that kind loses.
        // Example: the hash's oldest arrival is 5 and the list's first is 3, so the list entry is
        // dropped.
        const bool dropWithoutId =
            !entry.notificationsWithoutId.isEmpty() &&
            (oldestWithId == entry.notifications.end() ||
             entry.notificationsWithoutId.constFirst().arrival < oldestWithId->arrival);
        // The warning is logged only for the first drop since the last report, so a flood of
        // notifications logs once rather than once per drop.
        if (entry.droppedNotifications == 0)
            qCAccountWarning(lcLwToOpcUaMapper).noquote()
                << QStringLiteral("Machine %1 has more than %2 active notifications; dropping "
                                  "the oldest")
                       .arg(escapedOutside(machine), QString::number(c_maxActiveNotifications));
        ++entry.droppedNotifications;
        if (dropWithoutId)
            entry.notificationsWithoutId.removeFirst();
        else
            entry.notifications.erase(oldestWithId);
    }
}

void LwToOpcUaMapper::removeNotification(const QString& machine,
                                         const NotificationsRemoveV1& removal)
{
    qCDebug(lcLwToOpcUaMapper) << "NotificationsRemoveV1: removing " << boundedOutside(removal.id);
    // Only the id table is searched, so notifications without id stay until a clear-all.
    if (machineEntry(machine).notifications.remove(removal.id) == 0)
        qCDebug(lcLwToOpcUaMapper)
            << "NotificationsRemoveV1 for an unknown notification " << boundedOutside(removal.id);
    reportDroppedNotifications(machine);
}

void LwToOpcUaMapper::reportDroppedNotifications(const QString& machine)
{
    MachineData& entry = machineEntry(machine);
    // Nothing is reported until there have been drops and the table is back below the cap.
    // Example: after 3 drops at 1000 entries, one removal brings it to 999 and logs "dropped 3".
    if (entry.droppedNotifications == 0 ||
        entry.notifications.size() + entry.notificationsWithoutId.size() >=
            c_maxActiveNotifications)
        return;
    qCAccountWarning(lcLwToOpcUaMapper).noquote()
        << QStringLiteral("Machine %1 dropped %2 active notifications for room")
               .arg(escapedOutside(machine), QString::number(entry.droppedNotifications));
    entry.droppedNotifications = 0;
}
