/*
 * Handle for one subscribed event kind. The constructors trim every text into a new private
 * record. Copies and assignment share that record through SharedRecord's count, and write emits it
 * as an event kind element with subtype, device type and device name attributes.
 */
#include "kestrum/dqp/subscribedevent.h"

#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/sharedrecord_p.h"
#include "kestrum/dqp/subscribedevent_p.h"

#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

SubscribedEvent::SubscribedEvent() : d(new SubscribedEventPrivate) {}

SubscribedEvent::SubscribedEvent(const char* type) : d(new SubscribedEventPrivate)
{
    // Trimmed like the other constructor, so " ALARM " and "ALARM" give equal events.
    d->type = QString::fromUtf8(type).trimmed();
}

SubscribedEvent::SubscribedEvent(const QString& type, const QString& subtype,
                                 const QString& deviceType, const QString& deviceName)
    : d(new SubscribedEventPrivate)
{
    d->type = type.trimmed();
    d->subtype = subtype.trimmed();
    d->deviceType = deviceType.trimmed();
    d->deviceName = deviceName.trimmed();
}

// The copy shares the record, so the count goes up instead of a new record being made.
SubscribedEvent::SubscribedEvent(const SubscribedEvent& other) : d(other.d)
{
    SharedRecord::attach(d);
}

SubscribedEvent& SubscribedEvent::operator=(const SubscribedEvent& other)
{
    SharedRecord::assign(d, other.d);
    return *this;
}

SubscribedEvent::~SubscribedEvent()
{
    SharedRecord::release(d);
}

QString SubscribedEvent::type() const
{
    return d->type;
}

QString SubscribedEvent::subtype() const
{
    return d->subtype;
}

QString SubscribedEvent::deviceType() const
{
    return d->deviceType;
}

QString SubscribedEvent::deviceName() const
{
    return d->deviceName;
}

// The argument is taken by value, so each comparison attaches one share of the other record and
// releases it again.
bool SubscribedEvent::operator==(SubscribedEvent other) const
{
    // QString equality treats a null text as equal to an empty one.
    return d->type == other.d->type && d->subtype == other.d->subtype &&
           d->deviceName == other.d->deviceName && d->deviceType == other.d->deviceType;
}

void SubscribedEvent::write(QXmlStreamWriter& writer) const
{
    writeEventKind(writer, d->type,
                   {{QStringLiteral("SUBTYPE"), d->subtype},
                    {QStringLiteral("DEVICE_TYPE"), d->deviceType},
                    {QStringLiteral("DEVICE_NAME"), d->deviceName}});
}

QString SubscribedEvent::xml() const
{
    return recordXml(*this);
}

} // namespace DQP
} // namespace Kestrum
