#pragma once

#include "kestrum/dqp/device.h"

#include <QHash>
#include <QStringList>

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT DevicePrivate
{
public:
    void setState(ConnectionState newState);
    void clear();
    void addPublishedEvents(const PublishedEvents& events);
    void removePublishedEvents(const PublishedEvents& events);
    void addSubscribedEvents(const SubscribedEvents& events);
    void removeSubscribedEvents(const SubscribedEvents& events);
    bool isVersionValid() const;

    // Plain count: every handle of one record lives on the connector's thread.
    int shareCount = 1;
    ConnectionState state = ConnectionState::Unconfigured;
    QString id;
    QString group;
    QString type;
    QString name;
    QString version;
    QStringList validVersions;
    // Keyed "type#subtype".
    QHash<QString, PublishedEvent> publishedEvents;
    SubscribedEvents subscribedEvents;
};

} // namespace DQP
} // namespace Kestrum
