#include "standindqpxml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace StandInDqpXml {

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// Text of the element the reader stands on, tags included, as far as it is well-formed.
namespace {
// Counts depth from the start element the reader stands on, so it stops right after writing the
// matching end tag and leaves the reader there; on a reader error it returns what was written so
// far.
QString elementText(QXmlStreamReader& reader)
{
    QString text;
    QXmlStreamWriter writer(&text);
    int depth = 0;
    while (!reader.hasError()) {
        if (reader.isStartElement())
            ++depth;
        else if (reader.isEndElement())
            --depth;
        writer.writeCurrentToken(reader);
        if (depth == 0)
            break;
        reader.readNext();
    }
    return text;
}

} // namespace

StandInDqpCommunicator::ReceivedPacket parsePacket(const StandInDqpCodec::Frame& frame)
{
    StandInDqpCommunicator::ReceivedPacket p;
    p.packet = frame.packet;
    p.dataBlocks = frame.dataBlocks;
    QXmlStreamReader reader(frame.packet);
    if (!reader.readNextStartElement())
        return p;
    p.root = reader.name().toString();
    const QXmlStreamAttributes packetAttributes = reader.attributes();
    // hasSrc and hasDest tell an absent attribute from an empty one, since value() gives an empty
    // string for both.
    p.hasSrc = packetAttributes.hasAttribute(QStringLiteral("SRC"));
    p.hasDest = packetAttributes.hasAttribute(QStringLiteral("DEST"));
    p.src = packetAttributes.value(QStringLiteral("SRC")).toString();
    p.dest = packetAttributes.value(QStringLiteral("DEST")).toString();
    if (reader.readNextStartElement()) {
        p.element = reader.name().toString();
        p.id = reader.attributes().value(QStringLiteral("ID")).toString();
        p.action = reader.attributes().value(QStringLiteral("ACTION")).toString();
        p.record = elementText(reader);
        // Second look at the record only, for its first inner element.
        QXmlStreamReader inner(p.record);
        // This first call lands on the record itself; only the next reaches its first child, such
        // as Identification in a request or Event in an EventRaised.
        inner.readNextStartElement();
        if (inner.readNextStartElement()) {
            if (p.element == QLatin1String("EventRaised")) {
                p.eventType = inner.attributes().value(QStringLiteral("TYPE")).toString();
                p.eventSubtype = inner.attributes().value(QStringLiteral("SUBTYPE")).toString();
            } else {
                p.body = inner.name().toString();
            }
        }
    }
    // Reading on to the end makes wellFormed cover the whole packet; the root's name is not
    // checked, so any well-formed root passes.
    while (!reader.atEnd())
        reader.readNext();
    p.wellFormed = !reader.hasError();
    return p;
}

QHash<QString, QString> childTexts(const QString& xml, const QString& name)
{
    QHash<QString, QString> texts;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
        // Only the first element named name counts; a repeated child name keeps its last text, and
        // SkipChildElements drops text inside nested elements.
        if (reader.isStartElement() && reader.name() == name) {
            while (reader.readNextStartElement()) {
                const QString key = reader.name().toString();
                texts.insert(key, reader.readElementText(QXmlStreamReader::SkipChildElements));
            }
            break;
        }
    }
    return texts;
}

QStringList sequenceMemberIds(const QString& record)
{
    QStringList ids;
    QXmlStreamReader reader(record);
    reader.readNextStartElement();
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Request"))
            ids << reader.attributes().value(QStringLiteral("ID")).toString();
        // Skipping each child keeps the loop on direct children, so nested requests give no ID; a
        // sequence with members 5.1 and 5.2 yields exactly those two.
        reader.skipCurrentElement();
    }
    return ids;
}

QString attribute(const QString& name, const QString& value)
{
    return QStringLiteral(" %1=\"%2\"").arg(name, value.toHtmlEscaped());
}

QString senderAttributes(const QString& path)
{
    if (path.isEmpty())
        return QString();
    const QStringList parts = path.split(QLatin1Char('.'));
    return attribute(QStringLiteral("GROUP"), parts.value(0)) +
           attribute(QStringLiteral("DEVICE_TYPE"), parts.value(1)) +
           attribute(QStringLiteral("DEVICE_NAME"), parts.value(2));
}

QByteArray eventPacket(const QString& src, const QString& type, const QString& subtype,
                       const QString& content, int id)
{
    const QString subtypeAttribute =
        subtype.isEmpty() ? QString() : attribute(QStringLiteral("SUBTYPE"), subtype);
    const QString srcAttribute = src.isEmpty() ? QString() : attribute(QStringLiteral("SRC"), src);
    // TYPE is always written, SUBTYPE and the sender attributes only when non-empty; the
    // multi-argument arg fills all markers in one pass, so a percent sign in content is not
    // substituted again.
    return QStringLiteral("<Packet%1><EventRaised ID=\"%2\"><Event%3%4%5>%6</Event></EventRaised>"
                          "</Packet>")
        .arg(srcAttribute, QString::number(id), attribute(QStringLiteral("TYPE"), type),
             subtypeAttribute, senderAttributes(src), content)
        .toUtf8();
}

} // namespace StandInDqpXml
