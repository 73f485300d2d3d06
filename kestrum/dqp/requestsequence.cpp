/*
 * Implements a sequence of requests sent as one "Request" element with ACTION "Sequence" that
 * nests each member's own element. Members are kept in order, and typeIndex maps each RequestType
 * to the positions holding it, so lookups by type need no scan. response() builds the sequence's
 * answer once from the members' own answers, keyed by member id.
 */
#include "kestrum/dqp/requestsequence.h"

#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/recordanswer_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/responsesequence_p.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

void RequestSequencePrivate::setReceiver(QObject* object, const QString& slot)
{
    receiver = object;
    QString name;
    const QByteArray normalized = normalizedSlot(slot, &name);
    // Sorted by the parameter list alone: a method taking anything else could not be invoked
    // with the answer, which then reaches the signal instead.
    if (!normalized.contains('(') || normalized.endsWith("(ResponseSequence)"))
        sequenceSlot = name;
}

RequestSequence::RequestSequence(QObject* receiver, const QString& slot)
    : d(new RequestSequencePrivate)
{
    d->setReceiver(receiver, slot);
}

RequestSequence::RequestSequence(const QString& deviceID, QObject* receiver, const QString& slot)
    : RequestSequence(receiver, slot)
{
    d->deviceID = deviceID;
}

RequestSequence::RequestSequence(const RequestSequence& other)
    : d(new RequestSequencePrivate(*other.d))
{
}

RequestSequence& RequestSequence::operator=(const RequestSequence& other)
{
    if (this != &other)
        *d = *other.d;
    return *this;
}

RequestSequence::~RequestSequence()
{
    delete d;
}

void RequestSequence::addRequest(const Request& request)
{
    // The position is taken before the append, so it is the new member's index. Adding Get, Set,
    // Get gives typeIndex {Get: [0, 2], Set: [1]}.
    d->typeIndex[request.type()].append(d->requests.size());
    d->requests.append(request);
}

bool RequestSequence::contains(RequestType type) const
{
    return d->typeIndex.contains(type);
}

QList<Request> RequestSequence::requestList() const
{
    return d->requests;
}

QList<Request> RequestSequence::requestList(RequestType type) const
{
    QList<Request> members;
    // value() gives an empty list for a type never added, so the result is then empty.
    for (int position : d->typeIndex.value(type))
        members.append(d->requests.at(position));
    return members;
}

QString RequestSequence::id() const
{
    return d->id;
}

QString RequestSequence::source() const
{
    return d->source;
}

QString RequestSequence::destination() const
{
    return d->destination;
}

QString RequestSequence::deviceID() const
{
    return d->deviceID;
}

qint64 RequestSequence::timeout() const
{
    return d->timeout;
}

ResponseSequence RequestSequence::response() const
{
    ResponseSequencePrivate* r = RecordAccess::d(d->response);
    addressAnswer(*r, *d);
    r->sequenceSlot = d->sequenceSlot;
    // Member answers are made only while the stored answer has none. The first call with members
    // fills them, so requests added after that get no member answer, while a call on an empty
    // sequence fills nothing and tries again next time. A repeated id maps to its last position.
    if (r->responses.isEmpty() && r->idIndex.isEmpty()) {
        for (const Request& request : d->requests) {
            r->idIndex.insert(request.id(), r->responses.size());
            r->responses.append(request.response());
        }
    }
    return d->response;
}

void RequestSequence::write(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(QStringLiteral("Request"));
    writer.writeAttribute(QStringLiteral("ID"), attributeText(d->id));
    writer.writeAttribute(QStringLiteral("ACTION"), QStringLiteral("Sequence"));
    for (const Request& request : d->requests)
        request.write(writer);
    writer.writeEndElement();
}

QString RequestSequence::xml() const
{
    return recordXml(*this);
}

bool RequestSequence::fromXml(QXmlStreamReader& reader)
{
    d->id = reader.attributes().value(QLatin1String("ID")).toString();
    // Child elements other than "Request" are skipped whole; the loop ends at the sequence's end
    // or when reading is stopped.
    while (nextStartElement(reader)) {
        if (reader.name() != QLatin1String("Request")) {
            skipElement(reader);
            continue;
        }
        Request request;
        RequestPrivate* member = RecordAccess::d(request);
        // Members take the sequence's addresses before reading, since a request's fromXml() does
        // not set them.
        member->source = d->source;
        member->destination = d->destination;
        // The result is ignored: a member with an unknown action is still added with type None and
        // so shows up under typeIndex[None]. Members are appended to any already held.
        request.fromXml(reader);
        addRequest(request);
    }
    return true;
}

} // namespace DQP
} // namespace Kestrum
