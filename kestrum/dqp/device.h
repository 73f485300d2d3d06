#pragma once

#include "kestrum/dqp/connectionstate.h"
#include "kestrum/dqp/publishedevent.h"
#include "kestrum/dqp/subscribedevent.h"
#include "kestrum/kestrum_export.h"

#include <QString>

namespace Kestrum {
namespace DQP {

class DevicePrivate;
class RecordAccess;

// One DQP endpoint: this connector's own identity, a required device or an announced one. A
// handle: copies share one record, so state changes the connector makes show through every copy.
// Used on the connector's thread only.
class KESTRUM_EXPORT Device
{
public:
    Device();
    // The valid versions are separated by ";".
    Device(const QString& id, const QString& type, const QString& name,
           const QString& validVersions);
    Device(const QString& type, const QString& name, const QString& version,
           const PublishedEvents& publishedEvents, const SubscribedEvents& subscribedEvents);
    Device(const Device& other);
    Device& operator=(const Device& other);
    ~Device();

    QString id() const;
    QString group() const;
    QString type() const;
    QString name() const;
    QString version() const;
    ConnectionState state() const;

    bool isConnected() const;
    bool isVersionValid() const;
    // Group, type and name known and the version accepted.
    bool isValid() const;
    // "group.type.name"; empty while any of the three is.
    QString path() const;

    PublishedEvents publishedEvents() const;
    SubscribedEvents subscribedEvents() const;

    // Empties the event sets and valid versions and the identity; the id stays.
    void clear();

private:
    friend class RecordAccess;
    DevicePrivate* d;
};

} // namespace DQP
} // namespace Kestrum
