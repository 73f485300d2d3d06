/*
 * Implements the answer record as a value type over its own ResponsePrivate, copied field by
 * field. clear() empties type, body, error and data blocks together while addresses, receiver and
 * slots stay. invokeReceiver() queues the answer to whichever slot the request sorted its slot
 * text into. write() puts a body only into an Ack and adds the answer mark, and fromXml() splits
 * the children of a received element into body elements and the mark, each collected into its own
 * "Response" text.
 */
#include "kestrum/dqp/response.h"

#include "kestrum/dqp/recordanswer_p.h"
#include "kestrum/dqp/recordtext_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/response_p.h"

#include <QMetaObject>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

ResponsePrivate::ResponsePrivate(const ResponsePrivate& other)
    : id(other.id), source(other.source), destination(other.destination), deviceID(other.deviceID),
      type(other.type), content(other.content), error(other.error), dataBlocks(other.dataBlocks),
      receiver(other.receiver), responseSlot(other.responseSlot), contentSlot(other.contentSlot)
{
}

ResponsePrivate& ResponsePrivate::operator=(const ResponsePrivate& other)
{
    if (this == &other)
        return *this;
    // Both writers are dropped because they hold the elements they had opened; the next writer()
    // or errorWriter() starts fresh on the copied text.
    writer.reset();
    errorWriter.reset();
    id = other.id;
    source = other.source;
    destination = other.destination;
    deviceID = other.deviceID;
    type = other.type;
    content = other.content;
    error = other.error;
    dataBlocks = other.dataBlocks;
    receiver = other.receiver;
    responseSlot = other.responseSlot;
    contentSlot = other.contentSlot;
    return *this;
}

QXmlStreamWriter* ResponsePrivate::streamWriter()
{
    return textWriter(writer, &content);
}

QXmlStreamWriter* ResponsePrivate::errorStreamWriter()
{
    return textWriter(errorWriter, &error);
}

bool ResponsePrivate::isValid() const
{
    // Validity needs a type and somewhere to go. An Ack with neither destination nor device id is
    // not valid, and neither is an answer of type None that has both.
    return type != ResponseType::None && (!destination.isEmpty() || !deviceID.isEmpty());
}

Response::Response() : d(new ResponsePrivate) {}

Response::Response(const QString& deviceID, const QString& id, const QString& destination)
    : d(new ResponsePrivate)
{
    d->deviceID = deviceID;
    d->id = id;
    d->destination = destination;
}

Response::Response(const Response& other) : d(new ResponsePrivate(*other.d)) {}

Response& Response::operator=(const Response& other)
{
    *d = *other.d;
    return *this;
}

Response::~Response()
{
    delete d;
}

QString Response::id() const
{
    return d->id;
}

QString Response::source() const
{
    return d->source;
}

QString Response::destination() const
{
    return d->destination;
}

QString Response::deviceID() const
{
    return d->deviceID;
}

QString Response::content() const
{
    return d->content;
}

QString Response::error() const
{
    return d->error;
}

ResponseType Response::type() const
{
    return d->type;
}

bool Response::isValid() const
{
    return d->isValid();
}

int Response::dataBlocks() const
{
    return d->dataBlocks.size();
}

bool Response::hasDataBlocks() const
{
    return !d->dataBlocks.isEmpty();
}

QByteArray Response::dataBlock(int index) const
{
    // An empty block for an index out of range.
    return d->dataBlocks.value(index);
}

void Response::addDataBlock(const QByteArray& block)
{
    d->dataBlocks.append(block);
}

void Response::clearDataBlocks()
{
    d->dataBlocks.clear();
}

// Only the type changes; a body written earlier through writer() stays.
void Response::ack()
{
    d->type = ResponseType::Ack;
}

void Response::nack()
{
    d->type = ResponseType::Nack;
}

void Response::ack(const QString& content)
{
    // clear() runs first, so content, error or data blocks from before do not ride along with this
    // answer.
    clear();
    d->type = ResponseType::Ack;
    d->content = content;
}

void Response::nack(const QString& error)
{
    clear();
    d->type = ResponseType::Nack;
    d->error = error;
}

void Response::clear()
{
    d->writer.reset();
    d->errorWriter.reset();
    d->type = ResponseType::None;
    d->content.clear();
    d->error.clear();
    d->dataBlocks.clear();
}

QXmlStreamWriter* Response::writer()
{
    return d->streamWriter();
}

QXmlStreamWriter* Response::errorWriter()
{
    return d->errorStreamWriter();
}

QStringList Response::errorMessages() const
{
    return childElementTexts(d->error);
}

bool Response::invokeReceiver()
{
    QObject* receiver = d->receiver.data();
    if (!receiver)
        return false;
    // A response slot wins over a content slot, though the request's sorting fills at most one of
    // them.
    if (!d->responseSlot.isEmpty()) {
        // The call is queued and runs later in the receiver's thread, while invokeMethod() copies
        // the argument from this local copy before returning. The type name "Response" must match
        // the slot's parameter, which the request's sorting by "(Response)" ensured.
        const Response copy(*this);
        return QMetaObject::invokeMethod(receiver, d->responseSlot.toLatin1().constData(),
                                         Qt::QueuedConnection, QGenericArgument("Response", &copy));
    }
    if (!d->contentSlot.isEmpty()) {
        const QString content = d->content;
        return QMetaObject::invokeMethod(receiver, d->contentSlot.toLatin1().constData(),
                                         Qt::QueuedConnection,
                                         QGenericArgument("QString", &content));
    }
    return false;
}

void Response::write(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(QStringLiteral("Response"));
    writer.writeAttribute(QStringLiteral("ID"), attributeText(d->id));
    // A Nack's content is never written; its error goes to writeAnswerMark() along with the type.
    if (d->type == ResponseType::Ack)
        writeFragment(d->content, writer);
    writeAnswerMark(writer, d->type, d->error);
    writer.writeEndElement();
}

QString Response::xml() const
{
    return recordXml(*this);
}

void Response::fromXml(QXmlStreamReader& reader)
{
    // clear() runs first, so nothing from an earlier read survives; a packet without an answer
    // mark leaves type None.
    clear();
    RecordText content(reader, QStringLiteral("Response"));
    RecordText error(reader, QStringLiteral("Response"));
    while (nextStartElement(reader)) {
        // Each child element is offered to readAnswerMark() first. One it does not take goes whole
        // into the content text, so unknown elements survive as part of the body.
        if (!readAnswerMark(reader, &d->type, error))
            content.keepElement(reader);
    }
    d->content = content.take();
    d->error = error.take();
}

} // namespace DQP
} // namespace Kestrum
