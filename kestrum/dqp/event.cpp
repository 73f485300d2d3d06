/*
 * Implements the Event value. Each Event owns a private record that copying and assignment
 * duplicate field by field, so two events never share state. Outgoing events are serialized by
 * write into an EventRaised element wrapping an Event element, and fromXml rebuilds received ones
 * from the same structure. The stream writer belongs to a single record and is never copied.
 */
#include "kestrum/dqp/event.h"

#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/recordxml_p.h"

#include <QPair>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

// Every field is copied except the writer, so the copy starts without one.
EventPrivate::EventPrivate(const EventPrivate& other)
    : id(other.id), group(other.group), deviceType(other.deviceType), deviceName(other.deviceName),
      deviceID(other.deviceID), type(other.type), subtype(other.subtype), content(other.content),
      dataBlocks(other.dataBlocks)
{
}

EventPrivate& EventPrivate::operator=(const EventPrivate& other)
{
    if (this == &other)
        return *this;
    // The own writer is dropped before the fields change; the other record's writer is never taken
    // over.
    writer.reset();
    id = other.id;
    group = other.group;
    deviceType = other.deviceType;
    deviceName = other.deviceName;
    deviceID = other.deviceID;
    type = other.type;
    subtype = other.subtype;
    content = other.content;
    dataBlocks = other.dataBlocks;
    return *this;
}

QXmlStreamWriter* EventPrivate::streamWriter()
{
    return textWriter(writer, &content);
}

bool EventPrivate::isValid() const
{
    // Only a type is needed; id, content and sender may all be empty.
    return !type.isEmpty();
}

Event::Event() : d(new EventPrivate) {}

Event::Event(const QString& content, const QString& type, const QString& subtype)
    : d(new EventPrivate)
{
    d->content = content;
    d->type = type;
    d->subtype = subtype;
}

// Deep copy: a new record built from the other one.
Event::Event(const Event& other) : d(new EventPrivate(*other.d)) {}

Event& Event::operator=(const Event& other)
{
    *d = *other.d;
    return *this;
}

Event::~Event()
{
    delete d;
}

void Event::setType(const QString& type)
{
    d->type = type;
    d->subtype.clear();
}

void Event::setType(const QString& type, const QString& subtype)
{
    d->type = type;
    d->subtype = subtype;
}

QString Event::id() const
{
    return d->id;
}

QString Event::type() const
{
    return d->type;
}

QString Event::subtype() const
{
    return d->subtype;
}

QString Event::content() const
{
    return d->content;
}

QString Event::deviceID() const
{
    return d->deviceID;
}

QString Event::source() const
{
    if (d->group.isEmpty() || d->deviceType.isEmpty() || d->deviceName.isEmpty())
        return QString();
    // Group "lab", device type "sensor" and name "a1" give "lab.sensor.a1".
    return QStringLiteral("%1.%2.%3").arg(d->group, d->deviceType, d->deviceName);
}

int Event::dataBlocks() const
{
    return d->dataBlocks.size();
}

bool Event::hasDataBlocks() const
{
    return !d->dataBlocks.isEmpty();
}

QByteArray Event::dataBlock(int index) const
{
    // An empty block for an index out of range.
    return d->dataBlocks.value(index);
}

void Event::addDataBlock(const QByteArray& block)
{
    d->dataBlocks.append(block);
}

void Event::clearDataBlocks()
{
    d->dataBlocks.clear();
}

QXmlStreamWriter* Event::writer()
{
    return d->streamWriter();
}

bool Event::isValid() const
{
    return d->isValid();
}

void Event::write(QXmlStreamWriter& writer) const
{
    // ID and TYPE are always written, even when empty. Subtype, group, device type and device name
    // are written only when non-empty, in that order. writeFragment's verdict is ignored here;
    // raiseEvent refuses ill-formed content before sending.
    writer.writeStartElement(QStringLiteral("EventRaised"));
    writer.writeAttribute(QStringLiteral("ID"), attributeText(d->id));
    writer.writeStartElement(QStringLiteral("Event"));
    writer.writeAttribute(QStringLiteral("TYPE"), attributeText(d->type));
    const QPair<QString, QString> optional[] = {{QStringLiteral("SUBTYPE"), d->subtype},
                                                {QStringLiteral("GROUP"), d->group},
                                                {QStringLiteral("DEVICE_TYPE"), d->deviceType},
                                                {QStringLiteral("DEVICE_NAME"), d->deviceName}};
    for (const auto& attribute : optional) {
        if (!attribute.second.isEmpty())
            writer.writeAttribute(attribute.first, attributeText(attribute.second));
    }
    writeFragment(d->content, writer);
    writer.writeEndElement();
    writer.writeEndElement();
}

QString Event::xml() const
{
    return recordXml(*this);
}

Event Event::fromXml(QXmlStreamReader& reader)
{
    Event event;
    // Any other start element yields a default Event, which isValid reports as invalid.
    if (reader.name() != QLatin1String("EventRaised"))
        return event;
    EventPrivate* e = event.d;
    e->id = reader.attributes().value(QLatin1String("ID")).toString().trimmed();
    // Children other than Event are skipped. With several Event children, the last one's values
    // win. Data blocks are not read from the XML.
    while (nextStartElement(reader)) {
        if (reader.name() != QLatin1String("Event")) {
            skipElement(reader);
            continue;
        }
        const QXmlStreamAttributes attributes = reader.attributes();
        // Every attribute is trimmed, and a missing one reads as empty.
        const auto trimmed = [&attributes](const char* name) {
            return attributes.value(QLatin1String(name)).toString().trimmed();
        };
        e->type = trimmed("TYPE");
        e->group = trimmed("GROUP");
        e->deviceType = trimmed("DEVICE_TYPE");
        e->deviceName = trimmed("DEVICE_NAME");
        e->subtype = trimmed("SUBTYPE");
        e->content = elementText(reader);
    }
    return event;
}

} // namespace DQP
} // namespace Kestrum
