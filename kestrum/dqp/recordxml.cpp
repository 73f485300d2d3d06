#include "kestrum/dqp/recordxml_p.h"

#include "kestrum/outsidexmlreader.h"
#include "kestrum/xmltree.h"

#include <QMetaObject>
#include <QThread>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

namespace {
const QString c_readingStopped = QStringLiteral("reading stopped");
// Tokens read between two looks at the thread; a look costs little, a token less.
const int c_tokensPerLook = 256;
} // namespace

bool stopReading(QXmlStreamReader& reader)
{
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

bool nextStartElement(QXmlStreamReader& reader)
{
    for (int read = 1;; ++read) {
        if (read % c_tokensPerLook == 0 && stopReading(reader))
            return false;
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            return true;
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
    if (stopReading(reader))
        return;
    int depth = 1;
    for (int read = 1; depth > 0; ++read) {
        if (read % c_tokensPerLook == 0 && stopReading(reader))
            return;
        const QXmlStreamReader::TokenType token = reader.readNext();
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
    const int nul = value.indexOf(QChar(0));
    return nul < 0 ? value : value.left(nul);
}

bool writeFragment(const QString& fragment, QXmlStreamWriter& writer)
{
    if (fragment.isEmpty())
        return true;
    OutsideXmlReader reader(QStringLiteral("<Root>") + fragment + QStringLiteral("</Root>"));
    if (!reader.readNextStartElement())
        return false;
    int open = 0;
    for (;;) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid)
            break;
        if (token == QXmlStreamReader::EndElement) {
            if (open == 0)
                break;
            --open;
        } else if (token == QXmlStreamReader::StartElement) {
            ++open;
        }
        writer.writeCurrentToken(reader);
    }
    for (; open > 0; --open)
        writer.writeEndElement();
    if (reader.hasError())
        return false;
    // What follows a fragment that closed the wrapper itself is dropped.
    reader.readNext();
    return reader.tokenType() == QXmlStreamReader::EndDocument && !reader.hasError() &&
           !writer.hasError();
}

bool copyElement(QXmlStreamReader& reader, QXmlStreamWriter& writer, bool withCurrent)
{
    if (stopReading(reader))
        return false;
    if (withCurrent)
        writer.writeCurrentToken(reader);
    // Elements written and not yet closed, the current one included when it was written.
    int open = withCurrent ? 1 : 0;
    int depth = 1;
    for (int read = 1;; ++read) {
        if (read % c_tokensPerLook == 0 && stopReading(reader))
            break;
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid)
            break;
        if (token == QXmlStreamReader::EndElement && --depth == 0) {
            if (withCurrent) {
                writer.writeCurrentToken(reader);
                open = 0;
            }
            break;
        }
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            ++open;
        } else if (token == QXmlStreamReader::EndElement) {
            --open;
        }
        writer.writeCurrentToken(reader);
    }
    for (; open > 0; --open)
        writer.writeEndElement();
    return !reader.hasError() && !writer.hasError();
}

QString elementText(QXmlStreamReader& reader)
{
    QString text;
    QXmlStreamWriter writer(&text);
    copyElement(reader, writer, true);
    return text;
}

QStringList childElementTexts(const QString& document)
{
    QStringList texts;
    OutsideXmlReader reader(document);
    if (reader.readNextStartElement()) {
        while (reader.readNextStartElement()) {
            const QString text = writeTree(reader, true, false);
            // An element cut off by a parse error is no message.
            if (reader.hasError())
                break;
            texts.append(text);
        }
    }
    if (texts.isEmpty())
        texts.append(QString());
    return texts;
}

void writeEventKind(QXmlStreamWriter& writer, const QString& type,
                    std::initializer_list<QPair<QString, QString>> optional)
{
    const QString trimmedType = type.trimmed();
    if (trimmedType.isEmpty())
        return;
    writer.writeStartElement(QStringLiteral("Event"));
    writer.writeAttribute(QStringLiteral("TYPE"), attributeText(trimmedType));
    for (const auto& attribute : optional) {
        const QString value = attribute.second.trimmed();
        if (!value.isEmpty())
            writer.writeAttribute(attribute.first, attributeText(value));
    }
    writer.writeEndElement();
}

QXmlStreamWriter* textWriter(QScopedPointer<QXmlStreamWriter>& writer, QString* text)
{
    if (!writer)
        writer.reset(new QXmlStreamWriter(text));
    return writer.data();
}

QByteArray normalizedSlot(const QString& slot, QString* name)
{
    const QByteArray normalized = QMetaObject::normalizedSignature(slot.toLatin1().constData());
    const int paren = normalized.indexOf('(');
    QByteArray method = paren < 0 ? normalized : normalized.left(paren);
    if (!method.isEmpty() && method.at(0) >= '0' && method.at(0) <= '9')
        method.remove(0, 1);
    *name = QString::fromLatin1(method);
    return normalized;
}

} // namespace DQP
} // namespace Kestrum
