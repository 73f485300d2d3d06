/*
 * Helpers shared by the records for Qt's XML stream reader and writer. Long reads check the
 * thread's interruption request once per c_charactersPerLook characters through StopLook. A stop
 * becomes a custom reader error that readingStopped recognizes, so reading loops end as they do on
 * a parse error. Other helpers walk elements, cut a received document into the texts of its child
 * elements, and write attribute values, markup fragments and event elements.
 */
#include "kestrum/dqp/recordxml_p.h"

#include "kestrum/dqp/recordtext_p.h"
#include "kestrum/outsidexmlreader.h"

#include <QMetaObject>
#include <QThread>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

namespace {
// readingStopped tells a stop from other errors by this exact text together with CustomError.
const QString c_readingStopped = QStringLiteral("reading stopped");
} // namespace

bool stopReading(QXmlStreamReader& reader)
{
    // Once interruption is requested, the reader is left in error, so every later readNext yields
    // Invalid.
    if (!QThread::currentThread()->isInterruptionRequested())
        return false;
    // A reader that already stopped on a parse error keeps it: the packet was not cut short.
    if (!reader.hasError())
        reader.raiseError(c_readingStopped);
    return true;
}

bool readingStopped(const QXmlStreamReader& reader)
{
    return reader.error() == QXmlStreamReader::CustomError &&
           reader.errorString() == c_readingStopped;
}

// The first check comes only c_charactersPerLook characters past where the reader stands now.
StopLook::StopLook(const QXmlStreamReader& reader)
    : m_next(reader.characterOffset() + c_charactersPerLook)
{
}

bool StopLook::stopped(QXmlStreamReader& reader)
{
    const qint64 offset = reader.characterOffset();
    if (offset < m_next)
        return false;
    m_next = offset + c_charactersPerLook;
    return stopReading(reader);
}

QXmlStreamReader::TokenType StopLook::next(QXmlStreamReader& reader)
{
    // A stop yields Invalid without reading, the same token as a parse error, so callers need a
    // single exit check.
    return stopped(reader) ? QXmlStreamReader::Invalid : reader.readNext();
}

bool nextStartElement(QXmlStreamReader& reader)
{
    StopLook look(reader);
    for (;;) {
        switch (look.next(reader)) {
        case QXmlStreamReader::StartElement:
            return true;
        // An end tag means the current element has no further children.
        case QXmlStreamReader::EndElement:
        case QXmlStreamReader::EndDocument:
        case QXmlStreamReader::Invalid:
            return false;
        default:
            break;
        }
    }
}

void skipElement(QXmlStreamReader& reader)
{
    // A stop found before reading leaves the reader where it stands, in error.
    if (stopReading(reader))
        return;
    // The reader stands on the start tag, so depth 1 counts it. For <a><b/></a>, b's start makes
    // 2, its end makes 1 and a's end makes 0.
    int depth = 1;
    StopLook look(reader);
    while (depth > 0) {
        const QXmlStreamReader::TokenType token = look.next(reader);
        if (token == QXmlStreamReader::Invalid)
            return;
        if (token == QXmlStreamReader::StartElement)
            ++depth;
        else if (token == QXmlStreamReader::EndElement)
            --depth;
    }
}

QString attributeText(const QString& value)
{
    // Cuts the value at its first NUL, since XML cannot carry that character: "ab\0c" gives "ab".
    const int nul = value.indexOf(QChar(0));
    return nul < 0 ? value : value.left(nul);
}

bool writeFragment(const QString& fragment, QXmlStreamWriter& writer)
{
    // An empty fragment writes nothing and counts as success.
    if (fragment.isEmpty())
        return true;
    // Wrapping in Root lets bare text and several top-level elements parse as one document.
    OutsideXmlReader reader(QStringLiteral("<Root>") + fragment + QStringLiteral("</Root>"));
    if (!reader.readNextStartElement())
        return false;
    int open = 0;
    for (;;) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid)
            break;
        if (token == QXmlStreamReader::EndElement) {
            // An end tag at depth zero is Root's own; it ends the copy without being written.
            if (open == 0)
                break;
            --open;
        } else if (token == QXmlStreamReader::StartElement) {
            ++open;
        }
        writer.writeCurrentToken(reader);
    }
    // After a parse error, the elements the fragment opened are closed so the writer stays
    // balanced.
    for (; open > 0; --open)
        writer.writeEndElement();
    if (reader.hasError())
        return false;
    // What follows a fragment that closed the wrapper itself is dropped.
    reader.readNext();
    // For "a</Root>b", the copy ends at the first </Root> and the next token is not EndDocument,
    // so the result is false.
    return reader.tokenType() == QXmlStreamReader::EndDocument && !reader.hasError() &&
           !writer.hasError();
}

QString elementText(QXmlStreamReader& reader)
{
    // With no wrapper, the element is kept as it stands, adding only the namespace declarations it
    // uses from outside.
    RecordText text(reader, QString());
    text.keepElement(reader);
    return text.take();
}

QStringList childElementTexts(const QString& document)
{
    QStringList texts;
    OutsideXmlReader reader(document);
    // The first start element is the document root, and its children are the messages.
    if (reader.readNextStartElement()) {
        while (reader.readNextStartElement()) {
            const QString text = elementText(reader);
            // An element cut off by a parse error is no message.
            if (reader.hasError())
                break;
            texts.append(text);
        }
    }
    // A document without a single whole child still yields one empty text.
    if (texts.isEmpty())
        texts.append(QString());
    return texts;
}

void writeEventKind(QXmlStreamWriter& writer, const QString& type,
                    std::initializer_list<QPair<QString, QString>> optional)
{
    const QString trimmedType = type.trimmed();
    // A blank type writes nothing, not even an empty Event element.
    if (trimmedType.isEmpty())
        return;
    writer.writeStartElement(QStringLiteral("Event"));
    writer.writeAttribute(QStringLiteral("TYPE"), attributeText(trimmedType));
    for (const auto& attribute : optional) {
        const QString value = attribute.second.trimmed();
        // Optional attributes are trimmed and left out when blank.
        if (!value.isEmpty())
            writer.writeAttribute(attribute.first, attributeText(value));
    }
    writer.writeEndElement();
}

QXmlStreamWriter* textWriter(QScopedPointer<QXmlStreamWriter>& writer, QString* text)
{
    // The writer is made on first use and reused afterwards, so every write lands in the same
    // text.
    if (!writer)
        writer.reset(new QXmlStreamWriter(text));
    return writer.data();
}

QByteArray normalizedSlot(const QString& slot, QString* name)
{
    const QByteArray normalized = QMetaObject::normalizedSignature(slot.toLatin1().constData());
    const int paren = normalized.indexOf('(');
    // The method name is what stands before the parenthesis of the normalized signature.
    QByteArray method = paren < 0 ? normalized : normalized.left(paren);
    // The leading digit that Qt's SLOT() macro puts before a signature is dropped from the name
    // only: "1onData(int)" gives "onData".
    if (!method.isEmpty() && method.at(0) >= '0' && method.at(0) <= '9')
        method.remove(0, 1);
    *name = QString::fromLatin1(method);
    return normalized;
}

} // namespace DQP
} // namespace Kestrum
