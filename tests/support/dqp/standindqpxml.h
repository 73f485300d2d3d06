#pragma once

// The stand-in communicator's reading and writing of DQP packet text: plain XML text and
// QXmlStreamReader, written from the protocol description, never the library's records.

#include "standindqpcodec.h"
#include "standindqpcommunicator.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace StandInDqpXml {

QString escaped(const QString& text);
// ` name="value"`, the value escaped.
QString attribute(const QString& name, const QString& value);

// What the stand-in records of a received frame.
StandInDqpCommunicator::ReceivedPacket parsePacket(const StandInDqpCodec::Frame& frame);
// The child elements' texts of the first element named `name` in `xml`.
QHash<QString, QString> childTexts(const QString& xml, const QString& name);
// The "ID"s of the member requests of a sequence's "Request" element.
QStringList sequenceMemberIds(const QString& record);

// The "Event" element's sender attributes for a device path (group.type.name).
QString senderAttributes(const QString& path);
// A packet holding one "EventRaised"; a non-empty `src` also becomes its "SRC".
QByteArray eventPacket(const QString& src, const QString& type, const QString& subtype,
                       const QString& content, int id);

} // namespace StandInDqpXml
