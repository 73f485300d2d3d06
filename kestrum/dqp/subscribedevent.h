#pragma once

#include "kestrum/kestrum_export.h"

#include <QList>
#include <QString>

class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class SubscribedEventPrivate;
class RecordAccess;

// An event kind this endpoint wants to receive, optionally only from one device type or name.
// A handle: copies share one record. Used on one thread only.
class KESTRUM_EXPORT SubscribedEvent
{
public:
    SubscribedEvent();
    SubscribedEvent(const char* type);
    SubscribedEvent(const QString& type, const QString& subtype, const QString& deviceType,
                    const QString& deviceName);
    SubscribedEvent(const SubscribedEvent& other);
    SubscribedEvent& operator=(const SubscribedEvent& other);
    ~SubscribedEvent();

    QString type() const;
    QString subtype() const;
    QString deviceType() const;
    QString deviceName() const;

    // All four texts equal; no field is a wildcard.
    bool operator==(SubscribedEvent other) const;

    // Nothing without a type.
    void write(QXmlStreamWriter& writer) const;
    QString xml() const;

private:
    friend class RecordAccess;
    SubscribedEventPrivate* d;
};

using SubscribedEvents = QList<SubscribedEvent>;

} // namespace DQP
} // namespace Kestrum
