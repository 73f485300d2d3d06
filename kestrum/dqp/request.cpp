/*
 * Implements the request record as a value type: each Request owns its own RequestPrivate, copied
 * field by field, so no two requests share state. A receiver and slot text given at construction
 * are sorted into a response slot or a content slot, which response() passes to the answer it
 * builds from the request's stored Response. write() puts the record out as a "Request" element
 * with ID and ACTION attributes around the body. fromXml() reads one back, mapping the ACTION text
 * to a RequestType and keeping the whole element as content.
 */
#include "kestrum/dqp/request.h"

#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/recordanswer_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/eventmanager.h"

#include <QIODevice>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

RequestPrivate::RequestPrivate(const RequestPrivate& other)
    : id(other.id), source(other.source), destination(other.destination), deviceID(other.deviceID),
      type(other.type), content(other.content), receiver(other.receiver),
      responseSlot(other.responseSlot), contentSlot(other.contentSlot),
      dataBlocks(other.dataBlocks), response(other.response), timeout(other.timeout)
{
}

RequestPrivate& RequestPrivate::operator=(const RequestPrivate& other)
{
    if (this == &other)
        return *this;
    // The writer made earlier still holds the elements it had opened, so it is dropped. The next
    // writer() then starts fresh on the copied text, just as the copy constructor leaves it unset.
    writer.reset();
    id = other.id;
    source = other.source;
    destination = other.destination;
    deviceID = other.deviceID;
    type = other.type;
    content = other.content;
    receiver = other.receiver;
    responseSlot = other.responseSlot;
    contentSlot = other.contentSlot;
    dataBlocks = other.dataBlocks;
    response = other.response;
    timeout = other.timeout;
    return *this;
}

QXmlStreamWriter* RequestPrivate::streamWriter()
{
    return textWriter(writer, &content);
}

void RequestPrivate::setReceiver(QObject* object, const QString& slot)
{
    receiver = object;
    QString name;
    // name gets the bare method name and normalized the full text with its parameter list. For
    // example, "onAnswer(Response)" sets responseSlot, while "onAnswer(int)" matches neither
    // branch and leaves both slots empty.
    const QByteArray normalized = normalizedSlot(slot, &name);
    // Sorted by the parameter list alone: a text already in normal form, such as
    // "onText(QString)", must still reach the content slot, or its invocation with a Response
    // would fail and the answer fall back to the signal.
    if (!normalized.contains('(') || normalized.endsWith("(Response)"))
        responseSlot = name;
    else if (normalized.endsWith("(QString)"))
        contentSlot = name;
}

// Gives the ACTION text of each type. None gives an empty text, which write() takes as no ACTION
// attribute and which fromXml() never tries, since its loop starts at Get.
QString RequestPrivate::actionText(RequestType type)
{
    switch (type) {
    case RequestType::Get:
        return QStringLiteral("Get");
    case RequestType::Set:
        return QStringLiteral("Set");
    case RequestType::Add:
        return QStringLiteral("Add");
    case RequestType::Modify:
        return QStringLiteral("Modify");
    case RequestType::Remove:
        return QStringLiteral("Remove");
    case RequestType::Command:
        return QStringLiteral("Command");
    case RequestType::None:
        break;
    }
    return QString();
}

Request::Request() : d(new RequestPrivate) {}

Request::Request(RequestType type, QObject* receiver, const QString& slot) : d(new RequestPrivate)
{
    d->type = type;
    d->setReceiver(receiver, slot);
}

// Delegates so that the receiver and slot are sorted the same way as in the shorter constructor.
Request::Request(const QString& deviceID, RequestType type, QObject* receiver, const QString& slot)
    : Request(type, receiver, slot)
{
    d->deviceID = deviceID;
}

Request::Request(const QString& deviceID, const QString& content, RequestType type,
                 QObject* receiver, const QString& slot)
    : Request(deviceID, type, receiver, slot)
{
    d->content = content;
}

// Leaves the receiver and slots empty, so invokeReceiver() on this request's answer returns false.
Request::Request(RequestType type, const QString& content) : d(new RequestPrivate)
{
    d->type = type;
    d->content = content;
}

Request::Request(const Request& other) : d(new RequestPrivate(*other.d)) {}

// There is no self-check here: RequestPrivate's assignment returns early when both sides are the
// same object.
Request& Request::operator=(const Request& other)
{
    *d = *other.d;
    return *this;
}

Request::~Request()
{
    delete d;
}

QString Request::id() const
{
    return d->id;
}

QString Request::source() const
{
    return d->source;
}

QString Request::destination() const
{
    return d->destination;
}

QString Request::deviceID() const
{
    return d->deviceID;
}

QString Request::content() const
{
    return d->content;
}

RequestType Request::type() const
{
    return d->type;
}

qint64 Request::timeout() const
{
    return d->timeout;
}

int Request::dataBlocks() const
{
    return d->dataBlocks.size();
}

bool Request::hasDataBlocks() const
{
    return !d->dataBlocks.isEmpty();
}

QByteArray Request::dataBlock(int index) const
{
    // An empty block for an index out of range.
    return d->dataBlocks.value(index);
}

void Request::addDataBlock(const QByteArray& block)
{
    d->dataBlocks.append(block);
}

void Request::clearDataBlocks()
{
    d->dataBlocks.clear();
}

QXmlStreamWriter* Request::writer()
{
    return d->streamWriter();
}

// Works on the Response held in d, not on a fresh one. Its addresses and both slots are set again
// on each call and a copy is returned, so its other fields keep what they held before. const
// guards only the pointer d, not what it points to.
Response Request::response() const
{
    ResponsePrivate* r = RecordAccess::d(d->response);
    addressAnswer(*r, *d);
    r->responseSlot = d->responseSlot;
    r->contentSlot = d->contentSlot;
    return d->response;
}

// Only the returned copy is acked, through ack(content), which clears it first; the stored answer
// is left as it was.
Response Request::ack(const QString& content) const
{
    Response answer = response();
    answer.ack(content);
    return answer;
}

Response Request::nack(const QString& error) const
{
    Response answer = response();
    answer.nack(error);
    return answer;
}

void Request::write(QXmlStreamWriter& writer) const
{
    writer.writeStartElement(QStringLiteral("Request"));
    // The id goes through attributeText(), so an id holding a NUL is cut there.
    writer.writeAttribute(QStringLiteral("ID"), attributeText(d->id));
    const QString action = RequestPrivate::actionText(d->type);
    if (!action.isEmpty())
        writer.writeAttribute(QStringLiteral("ACTION"), action);
    // Only a writer on a device can take raw bytes. A writer on a string, as in xml(), gets the
    // body through writeFragment(), which re-parses it node by node.
    if (QIODevice* device = writer.device()) {
        // The packet carries the body as the caller wrote it, without parsing it first.
        writer.writeCharacters(QString());
        // The empty writeCharacters() above made the writer close the pending start tag, so these
        // bytes land after its ">" and before the end tag written below. They are neither escaped
        // nor checked.
        device->write(d->content.toUtf8());
    } else {
        writeFragment(d->content, writer);
    }
    writer.writeEndElement();
}

QString Request::xml() const
{
    return recordXml(*this);
}

bool Request::fromXml(QXmlStreamReader& reader)
{
    d->writer.reset();
    const QXmlStreamAttributes attributes = reader.attributes();
    d->id = attributes.value(QLatin1String("ID")).toString();
    const QString action = attributes.value(QLatin1String("ACTION")).toString();
    RequestType type = RequestType::None;
    // Tries each action from Get to Command, relying on their enum values running 1 to 6 without a
    // gap. The match ignores case, so ACTION="get" reads as Get; anything else, an empty or absent
    // ACTION included, leaves None.
    for (int value = int(RequestType::Get); value <= int(RequestType::Command); ++value) {
        if (action.compare(RequestPrivate::actionText(RequestType(value)), Qt::CaseInsensitive) ==
            0)
            type = RequestType(value);
    }
    if (type == RequestType::None) {
        EventManager::critical(
            QStringLiteral("fromXml"),
            QStringLiteral("action %1 not supported").arg(escapedOutside(action)));
        // Skipping the whole element leaves the reader past it, so a caller looping over siblings,
        // as RequestSequence::fromXml() does, goes on with the next one. The id read above stays,
        // while type and content keep their old values.
        skipElement(reader);
        return false;
    }
    d->type = type;
    // The content becomes the whole element with its tags, unlike the bare body that an outgoing
    // request carries.
    d->content = elementText(reader);
    return true;
}

} // namespace DQP
} // namespace Kestrum
