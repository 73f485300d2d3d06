/*
 * Holds the answer to a request sequence: an overall type and error text, plus one Response per
 * member, each found by its member id through idIndex. Each ResponseSequence owns its private
 * record alone, and that record is copied field by field, so copies never affect one another. ack,
 * nack and answer set the overall type and fill in the members not yet answered, while respond
 * replaces one member's answer. write and fromXml carry the sequence as a Response element whose
 * nested Response elements are the members. invokeReceiver posts a copy of the sequence to the
 * named slot of the receiver.
 */
#include "kestrum/dqp/responsesequence.h"

#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/recordanswer_p.h"
#include "kestrum/dqp/recordtext_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/dqp/responsesequence_p.h"
#include "kestrum/eventmanager.h"

#include <QMetaObject>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

// The error writer is left empty, because a writer made for the other object's error text would
// write into that object.
ResponseSequencePrivate::ResponseSequencePrivate(const ResponseSequencePrivate& other)
    : id(other.id), source(other.source), destination(other.destination), deviceID(other.deviceID),
      type(other.type), error(other.error), responses(other.responses), idIndex(other.idIndex),
      receiver(other.receiver), sequenceSlot(other.sequenceSlot)
{
}

ResponseSequencePrivate& ResponseSequencePrivate::operator=(const ResponseSequencePrivate& other)
{
    if (this == &other)
        return *this;
    // The writer is reset first, so that no writer made for the old error text outlives it.
    errorWriter.reset();
    id = other.id;
    source = other.source;
    destination = other.destination;
    deviceID = other.deviceID;
    type = other.type;
    error = other.error;
    responses = other.responses;
    idIndex = other.idIndex;
    receiver = other.receiver;
    sequenceSlot = other.sequenceSlot;
    return *this;
}

QXmlStreamWriter* ResponseSequencePrivate::errorStreamWriter()
{
    return textWriter(errorWriter, &error);
}

bool ResponseSequencePrivate::isValid() const
{
    // The sequence needs a type and at least one address. An Ack with an empty destination but
    // device id "m1" is valid, and a None sequence never is.
    return type != ResponseType::None && (!destination.isEmpty() || !deviceID.isEmpty());
}

void ResponseSequencePrivate::answer(ResponseType answer)
{
    type = answer;
    for (Response& response : responses) {
        ResponsePrivate* member = RecordAccess::d(response);
        // Members already marked Ack or Nack keep their own answer. For example, a member that got
        // Nack stays Nack after ack().
        if (member->type == ResponseType::None)
            member->type = answer;
    }
}

ResponseSequence::ResponseSequence() : d(new ResponseSequencePrivate) {}

ResponseSequence::ResponseSequence(const QString& deviceID, const QString& id)
    : d(new ResponseSequencePrivate)
{
    d->deviceID = deviceID;
    d->id = id;
}

ResponseSequence::ResponseSequence(const ResponseSequence& other)
    : d(new ResponseSequencePrivate(*other.d))
{
}

ResponseSequence& ResponseSequence::operator=(const ResponseSequence& other)
{
    *d = *other.d;
    return *this;
}

ResponseSequence::~ResponseSequence()
{
    delete d;
}

QString ResponseSequence::id() const
{
    return d->id;
}

QString ResponseSequence::source() const
{
    return d->source;
}

QString ResponseSequence::destination() const
{
    return d->destination;
}

QString ResponseSequence::deviceID() const
{
    return d->deviceID;
}

QString ResponseSequence::error() const
{
    return d->error;
}

ResponseType ResponseSequence::type() const
{
    return d->type;
}

bool ResponseSequence::isValid() const
{
    return d->isValid();
}

QList<Response> ResponseSequence::responses() const
{
    return d->responses;
}

bool ResponseSequence::respond(const QString& requestID, const Response& response)
{
    // Empty ids are refused before the lookup. A member is found only through idIndex, so respond
    // never adds members.
    if (requestID.isEmpty())
        return false;
    const auto position = d->idIndex.constFind(requestID);
    if (position == d->idIndex.constEnd())
        return false;
    d->responses[position.value()] = response;
    return true;
}

void ResponseSequence::ack()
{
    d->answer(ResponseType::Ack);
}

void ResponseSequence::nack()
{
    d->answer(ResponseType::Nack);
}

void ResponseSequence::nack(const QString& error)
{
    d->answer(ResponseType::Nack);
    // The writer is reset before the text is replaced, so that the old writer does not write into
    // the new text.
    d->errorWriter.reset();
    d->error = error;
}

void ResponseSequence::clear()
{
    d->type = ResponseType::None;
    d->errorWriter.reset();
    d->error.clear();
    // The members and idIndex stay, so respond and fromXml still find them after a clear.
    for (Response& response : d->responses)
        response.clear();
}

QStringList ResponseSequence::errorMessages() const
{
    return childElementTexts(d->error);
}

bool ResponseSequence::invokeReceiver()
{
    // QPointer yields null once the receiver object is gone, and then nothing is invoked.
    QObject* receiver = d->receiver.data();
    if (!receiver || d->sequenceSlot.isEmpty())
        return false;
    // The queued call runs later in the receiver's thread. The result only says whether the call
    // could be queued, not what the slot did.
    const ResponseSequence copy(*this);
    return QMetaObject::invokeMethod(receiver, d->sequenceSlot.toLatin1().constData(),
                                     Qt::QueuedConnection,
                                     QGenericArgument("ResponseSequence", &copy));
}

void ResponseSequence::write(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(QStringLiteral("Response"));
    writer.writeAttribute(QStringLiteral("ID"), attributeText(d->id));
    writeAnswerMark(writer, d->type, d->error);
    for (const Response& response : d->responses)
        response.write(writer);
    writer.writeEndElement();
}

QString ResponseSequence::xml() const
{
    return recordXml(*this);
}

void ResponseSequence::fromXml(QXmlStreamReader& reader)
{
    // Cleared first, so members with no nested element in the XML read as None.
    clear();
    RecordText error(reader, QStringLiteral("Response"));
    while (nextStartElement(reader)) {
        // An answer mark sets the overall type and feeds the error collector.
        if (readAnswerMark(reader, &d->type, error))
            continue;
        if (reader.name() == QLatin1String("Response")) {
            const QString id = reader.attributes().value(QLatin1String("ID")).toString();
            const auto position = d->idIndex.constFind(id);
            // Nested answers with ids that are not in idIndex are logged and skipped, so fromXml
            // never adds members.
            if (position == d->idIndex.constEnd()) {
                EventManager::warning(QStringLiteral("fromXml"),
                                      QStringLiteral("unknown response in response sequence"));
                skipElement(reader);
            } else {
                d->responses[position.value()].fromXml(reader);
            }
        } else {
            skipElement(reader);
        }
    }
    d->error = error.take();
}

} // namespace DQP
} // namespace Kestrum
