/*
 * Copies the element a reader stands on, either token by token into a writer or as the raw text it
 * came from. The token overloads go through copyTokens, which counts nesting depth and stops at
 * the end tag that matches the start. The fragment overload wraps the fragment in a Root element
 * so that any number of top-level nodes read as one element's content. The raw-text overloads cut
 * a source string, or seek in a device, between the reader's character offsets. writeTextElement
 * builds one element around a fragment and reports each failure through EventManager.
 */
#include "kestrum/xmltree.h"

#include "kestrum/eventmanager.h"
#include "kestrum/outsidexmlreader.h"
#include "kestrum/xmltext_p.h"

#include <QIODevice>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Kestrum {

namespace {

// Steps shared by the token copies; returns whether the last token read was valid.
void copyTokens(QXmlStreamReader& reader, QXmlStreamWriter& writer, bool withCurrent)
{
    if (withCurrent)
        writer.writeCurrentToken(reader);
    // Depth starts at 1 for the current element: with the reader on a in <a><b/></a>, b raises it
    // to 2, b's end tag brings it back to 1, and a's end tag meets depth 1 and stops the loop
    // unwritten.
    int depth = 1;
    for (;;) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::Invalid)
            break;
        if (token == QXmlStreamReader::EndElement) {
            if (depth-- == 1)
                break;
        } else if (token == QXmlStreamReader::StartElement) {
            ++depth;
        }
        writer.writeCurrentToken(reader);
    }
    // The matching end tag is written only when the start tag was, and not after an invalid token,
    // so the writer's open elements stay paired.
    if (withCurrent && reader.tokenType() != QXmlStreamReader::Invalid)
        writer.writeCurrentToken(reader);
}

} // namespace

bool writeTree(QXmlStreamReader& reader, QXmlStreamWriter& writer, bool withCurrent,
               bool autoFormatting)
{
    // The writer's own formatting setting is put back after the copy, so the caller's later output
    // keeps it.
    const bool formatting = writer.autoFormatting();
    writer.setAutoFormatting(autoFormatting);
    copyTokens(reader, writer, withCurrent);
    writer.setAutoFormatting(formatting);
    return !reader.hasError() && !writer.hasError();
}

QString writeTree(QXmlStreamReader& reader, bool withCurrent, bool autoFormatting)
{
    QString result;
    QXmlStreamWriter writer(&result);
    writer.setAutoFormatting(autoFormatting);
    copyTokens(reader, writer, withCurrent);
    return result;
}

bool writeTree(const QString& fragment, QXmlStreamWriter& writer, bool autoFormatting)
{
    // readNextStartElement puts the reader on Root, and only Root's content is copied, never the
    // wrapper itself.
    OutsideXmlReader reader(QStringLiteral("<Root>") + fragment + QStringLiteral("</Root>"));
    reader.readNextStartElement();
    if (reader.hasError())
        return false;
    if (!writeTree(reader, writer, false, autoFormatting))
        return false;
    // A fragment that closes the wrapper itself would have its rest silently dropped.
    reader.readNext();
    return reader.tokenType() == QXmlStreamReader::EndDocument && !reader.hasError();
}

QString writeTree(QXmlStreamReader& reader, const QString& source, bool withCurrent)
{
    // The offset lies just past the current start tag: for "<a><b/></a>" on a it is 3, the '<'
    // before it is at 0 and after skipping the offset is 11, so withCurrent returns all 11
    // characters while the content branch cuts at the end tag's '<' at 7 and returns "<b/>".
    const qint64 startOffset = reader.characterOffset();
    if (withCurrent) {
        if (startOffset <= 0)
            return QString();
        const int start =
            source.lastIndexOf(QLatin1Char('<'), int(qMin<qint64>(startOffset, source.size())) - 1);
        if (start < 0)
            return QString();
        reader.skipCurrentElement();
        const qint64 end = qMin<qint64>(reader.characterOffset(), source.size());
        if (end <= start)
            return QString();
        return source.mid(start, int(end - start));
    }
    if (startOffset < 0)
        return QString();
    reader.skipCurrentElement();
    const qint64 after = qMin<qint64>(reader.characterOffset(), source.size());
    if (after <= 0)
        return QString();
    const int end = source.lastIndexOf(QLatin1Char('<'), int(after) - 1);
    // An empty element such as <a></a> has its end tag's '<' at the start offset, so it yields an
    // empty string.
    if (end <= startOffset)
        return QString();
    return source.mid(int(startOffset), int(end - startOffset));
}

QString writeTree(QXmlStreamReader& reader, QIODevice* device, bool withCurrent)
{
    if (!device)
        return QString();
    const qint64 p0 = device->pos();
    const qint64 startOffset = reader.characterOffset();
    if (startOffset < 0)
        return QString();
    const int nameLength = reader.name().size();
    const int attributeCount = reader.attributes().size();

    auto findOpeningBracket = [device](qint64 from, qint64 lowest) {
        for (qint64 pos = from; pos >= lowest && pos >= 0; --pos) {
            char c = 0;
            if (!device->seek(pos) || !device->getChar(&c))
                return qint64(-1);
            if (c == '<')
                return pos;
        }
        return qint64(-1);
    };

    qint64 start = startOffset;
    qint64 end = -1;
    qint64 p1 = p0;
    if (!withCurrent) {
        device->seek(p0);
        reader.skipCurrentElement();
        p1 = device->pos();
        // The end tag holds the name alone: counting the start tag's attributes here would
        // step back past the end tag's bracket and cut off the last of the content.
        const qint64 estimate = reader.characterOffset() - (nameLength + 2);
        // For "<a><b/></a>" the offset 11 minus 3 gives 8, the "/", and the search steps back to
        // the '<' at 7.
        end = findOpeningBracket(qMin(estimate, reader.characterOffset() - 1), startOffset);
    } else {
        // The search begins short of the whole tag and walks back to its '<': for <a x="1"> the
        // offset 9 minus 1 and 3 gives 5, and the bracket is found at 0.
        const qint64 estimate = startOffset - (nameLength + 3 * attributeCount);
        start = findOpeningBracket(qMin(estimate, startOffset - 1), 0);
        // The searches moved the device, so it goes back to where the reader left it before the
        // reader skips on.
        device->seek(p0);
        reader.skipCurrentElement();
        p1 = device->pos();
        end = reader.characterOffset();
    }

    QByteArray bytes;
    if (start >= 0 && end > start && device->seek(start))
        bytes = device->read(end - start);
    // The device is left where skipping the element put it, so the reader's next reads continue
    // after the element.
    device->seek(p1);
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

QString writeTextElement(const QString& tag, const QString& content)
{
    // Each failure is thrown as a message, reported once through EventManager::critical, and
    // turned into an empty result.
    try {
        const QString name = tag.trimmed();
        if (name.isEmpty())
            throw QStringLiteral("no tag name given");
        QString result;
        QXmlStreamWriter writer(&result);
        writer.writeStartElement(name);
        // The writer takes any text as a name, so the name is checked here.
        if (writer.hasError() || !isXmlName(name))
            throw QStringLiteral("failed to write tag name '%1'").arg(name);
        // The content goes in as parsed nodes, so its markup becomes child nodes and a malformed
        // fragment fails instead of being escaped as text.
        if (!writeTree(content, writer, false) || writer.hasError())
            throw QStringLiteral("failed to write content");
        writer.writeEndElement();
        if (writer.hasError())
            throw QStringLiteral("invalid xml generated");
        return result;
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("writeTextElement"), failure);
        return QString();
    }
}

} // namespace Kestrum
