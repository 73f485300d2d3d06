/*
 * A handle onto a shared PublishedEventPrivate record. Constructors make a fresh record with the
 * type and subtype trimmed. Copying and assignment share the other handle's record through
 * SharedRecord, and destruction releases this handle's share. Output goes through writeEventKind,
 * which writes an Event element with TYPE and, when not blank, SUBTYPE.
 */
#include "kestrum/dqp/publishedevent.h"

#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/sharedrecord_p.h"

#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

PublishedEvent::PublishedEvent() : d(new PublishedEventPrivate) {}

PublishedEvent::PublishedEvent(const char* type) : d(new PublishedEventPrivate)
{
    // Trimmed here, so a type of only blanks becomes empty and write() then writes nothing.
    d->type = QString::fromUtf8(type).trimmed();
}

PublishedEvent::PublishedEvent(const QString& type, const QString& subtype)
    : d(new PublishedEventPrivate)
{
    d->type = type.trimmed();
    d->subtype = subtype.trimmed();
}

PublishedEvent::PublishedEvent(const PublishedEvent& other) : d(other.d)
{
    SharedRecord::attach(d);
}

PublishedEvent& PublishedEvent::operator=(const PublishedEvent& other)
{
    SharedRecord::assign(d, other.d);
    return *this;
}

PublishedEvent::~PublishedEvent()
{
    SharedRecord::release(d);
}

QString PublishedEvent::type() const
{
    return d->type;
}

QString PublishedEvent::subtype() const
{
    return d->subtype;
}

void PublishedEvent::write(QXmlStreamWriter& writer) const
{
    writeEventKind(writer, d->type, {{QStringLiteral("SUBTYPE"), d->subtype}});
}

QString PublishedEvent::xml() const
{
    return recordXml(*this);
}

} // namespace DQP
} // namespace Kestrum
