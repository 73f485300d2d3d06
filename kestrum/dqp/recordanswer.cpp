/*
 * Writes and reads the Ack or Nack mark of an answer. An Ack is written empty, and any other type
 * becomes a Nack holding the error parsed as markup. The reader maps either name, in any case,
 * back to a ResponseType.
 */
#include "kestrum/dqp/recordanswer_p.h"

#include "kestrum/dqp/recordtext_p.h"
#include "kestrum/dqp/recordxml_p.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

void writeAnswerMark(QXmlStreamWriter& writer, ResponseType type, const QString& error)
{
    if (type == ResponseType::Ack) {
        writer.writeTextElement(QStringLiteral("Ack"), QString());
        return;
    }
    writer.writeStartElement(QStringLiteral("Nack"));
    // Error text that fails to parse is written up to where parsing stopped, with its open
    // elements closed.
    writeFragment(error, writer);
    writer.writeEndElement();
}

bool readAnswerMark(QXmlStreamReader& reader, ResponseType* type, RecordText& error)
{
    if (reader.name().compare(QLatin1String("Ack"), Qt::CaseInsensitive) == 0) {
        *type = ResponseType::Ack;
        // An Ack's content is dropped, leaving the reader past its end tag as after a Nack.
        skipElement(reader);
        return true;
    }
    if (reader.name().compare(QLatin1String("Nack"), Qt::CaseInsensitive) == 0) {
        *type = ResponseType::Nack;
        error.keepInside(reader);
        return true;
    }
    return false;
}

} // namespace DQP
} // namespace Kestrum
