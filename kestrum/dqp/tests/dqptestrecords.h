#pragma once

#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request.h"
#include "kestrum/dqp/request_p.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamWriter>

// Fixtures the DQP record tests share.
namespace DqpTestRecords {

// A request carrying the id the connector would have numbered it with.
inline Kestrum::DQP::Request numberedRequest(const QString& id, Kestrum::DQP::RequestType type,
                                             const QString& content = QString())
{
    Kestrum::DQP::Request request(type, content);
    Kestrum::DQP::RecordAccess::d(request)->id = id;
    return request;
}

// The record as the transport writes it: through a writer on bytes, inside an open element.
template <typename Record> QString writtenInPacket(const Record& record)
{
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.writeStartElement(QStringLiteral("Packet"));
    record.write(writer);
    writer.writeEndElement();
    return QString::fromUtf8(bytes);
}

} // namespace DqpTestRecords
