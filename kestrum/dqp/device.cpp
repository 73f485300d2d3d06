/*
 * Holds the record behind Device handles: identity, connection state, accepted versions and the
 * published and subscribed event sets. Copies of a Device point at one DevicePrivate, with
 * SharedRecord handling it on copy, assignment and destruction, so a change made through one
 * handle shows in all. setState ties the identity to the state and clears parts of it on some
 * transitions. isVersionValid decides whether the current version fits the accepted list.
 */
#include "kestrum/dqp/device.h"

#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/sharedrecord_p.h"

#include <cmath>

namespace Kestrum {
namespace DQP {

namespace {

QString publishedKey(const QString& type, const QString& subtype)
{
    return QStringLiteral("%1#%2").arg(type, subtype);
}

} // namespace

// Connected and Disconnected drop only the group. Unconfigured drops group, type, name and
// version. Any other state keeps everything. The id is never cleared here.
void DevicePrivate::setState(ConnectionState newState)
{
    state = newState;
    switch (newState) {
    case ConnectionState::Connected:
    case ConnectionState::Disconnected:
        group.clear();
        break;
    case ConnectionState::Unconfigured:
        group.clear();
        type.clear();
        name.clear();
        version.clear();
        break;
    default:
        break;
    }
}

void DevicePrivate::clear()
{
    publishedEvents.clear();
    subscribedEvents.clear();
    validVersions.clear();
    setState(ConnectionState::Unconfigured);
}

// Keys are the trimmed "type#subtype"; an event with the same key replaces the earlier entry.
void DevicePrivate::addPublishedEvents(const PublishedEvents& events)
{
    for (const PublishedEvent& event : events)
        publishedEvents.insert(publishedKey(event.type().trimmed(), event.subtype().trimmed()),
                               event);
}

void DevicePrivate::removePublishedEvents(const PublishedEvents& events)
{
    for (const PublishedEvent& event : events)
        publishedEvents.remove(publishedKey(event.type(), event.subtype()));
}

void DevicePrivate::addSubscribedEvents(const SubscribedEvents& events)
{
    // Appended as given; duplicates are kept.
    subscribedEvents.append(events);
}

void DevicePrivate::removeSubscribedEvents(const SubscribedEvents& events)
{
    for (const SubscribedEvent& event : events) {
        // Each given event removes at most one entry, the first equal one.
        for (int i = 0; i < subscribedEvents.size(); ++i) {
            if (subscribedEvents.at(i) == event) {
                subscribedEvents.removeAt(i);
                break;
            }
        }
    }
}

bool DevicePrivate::isVersionValid() const
{
    if (validVersions.isEmpty())
        return true;
    // Versions are decimal numbers, not dotted sequences: 1.10 is 1.1, below 1.9. An entry
    // accepts its own value and everything above it below the next whole number.
    bool ok = false;
    // A version that does not parse as a number skips the numeric loop and can match only by text.
    const float current = version.toFloat(&ok);
    if (ok) {
        for (const QString& entry : validVersions) {
            bool entryOk = false;
            const float lowest = entry.toFloat(&entryOk);
            // Entry "1.2" accepts 1.2 up to just below 2: version "1.5" passes, "2.0" fails.
            if (entryOk && lowest <= current && current < std::floor(lowest) + 1)
                return true;
        }
    }
    for (const QString& entry : validVersions) {
        // The text fallback ignores case: entry "beta" accepts version "BETA".
        if (entry.compare(version, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

Device::Device() : d(new DevicePrivate) {}

Device::Device(const QString& id, const QString& type, const QString& name,
               const QString& validVersions)
    : d(new DevicePrivate)
{
    d->id = id;
    d->type = type;
    d->name = name;
    // "1.0;;2.0" gives two entries. An empty string gives none, so any version is then valid.
    d->validVersions = validVersions.split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

Device::Device(const QString& type, const QString& name, const QString& version,
               const PublishedEvents& publishedEvents, const SubscribedEvents& subscribedEvents)
    : d(new DevicePrivate)
{
    d->type = type;
    d->name = name;
    d->version = version;
    d->addPublishedEvents(publishedEvents);
    d->subscribedEvents = subscribedEvents;
}

// The copy points at the same record as other rather than a new one.
Device::Device(const Device& other) : d(other.d)
{
    SharedRecord::attach(d);
}

Device& Device::operator=(const Device& other)
{
    SharedRecord::assign(d, other.d);
    return *this;
}

Device::~Device()
{
    SharedRecord::release(d);
}

QString Device::id() const
{
    return d->id;
}

QString Device::group() const
{
    return d->group;
}

QString Device::type() const
{
    return d->type;
}

QString Device::name() const
{
    return d->name;
}

QString Device::version() const
{
    return d->version;
}

ConnectionState Device::state() const
{
    return d->state;
}

bool Device::isConnected() const
{
    return d->state == ConnectionState::Connected || d->state == ConnectionState::Identified;
}

bool Device::isVersionValid() const
{
    return d->isVersionValid();
}

bool Device::isValid() const
{
    return !d->group.isEmpty() && !d->type.isEmpty() && !d->name.isEmpty() && d->isVersionValid();
}

QString Device::path() const
{
    if (d->group.isEmpty() || d->type.isEmpty() || d->name.isEmpty())
        return QString();
    // Group "lab", type "sensor" and name "a1" give "lab.sensor.a1".
    return QStringLiteral("%1.%2.%3").arg(d->group, d->type, d->name);
}

PublishedEvents Device::publishedEvents() const
{
    // QHash values come in no defined order.
    return d->publishedEvents.values();
}

SubscribedEvents Device::subscribedEvents() const
{
    return d->subscribedEvents;
}

void Device::clear()
{
    d->clear();
}

} // namespace DQP
} // namespace Kestrum
