#include "kestrum/dqp/recordtext_p.h"

#include "kestrum/dqp/recordxml_p.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <vector>

namespace Kestrum {
namespace DQP {

namespace {

// Token copy for a reader whose text is not known: elements that a parse error left open are
// closed again.
void copyTokens(QXmlStreamReader& reader, QXmlStreamWriter& writer, bool withCurrent)
{
    if (withCurrent)
        writer.writeCurrentToken(reader);
    // Elements written and not yet closed, the current one included when it was written.
    int open = withCurrent ? 1 : 0;
    int depth = 1;
    StopLook look(reader);
    for (;;) {
        const QXmlStreamReader::TokenType token = look.next(reader);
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
}

// A namespace URI as an attribute value, quoted and escaped so that it is never longer than
// the source could have written it: a raw tab, line feed or quote of the quote character in a
// value reads as something else, so the source spelled each as a reference of at least this
// length, and of the two quote characters it escaped all of one kind.
QString quotedValue(const QString& value)
{
    const QChar quote = value.count(QLatin1Char('"')) <= value.count(QLatin1Char('\''))
                            ? QLatin1Char('"')
                            : QLatin1Char('\'');
    QString quoted(quote);
    for (const QChar c : value) {
        if (c == quote)
            quoted += quote == QLatin1Char('"') ? QLatin1String("&#34;") : QLatin1String("&#39;");
        else if (c == QLatin1Char('&'))
            quoted += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            quoted += QLatin1String("&lt;");
        else if (c == QLatin1Char('\t'))
            quoted += QLatin1String("&#9;");
        else if (c == QLatin1Char('\n'))
            quoted += QLatin1String("&#10;");
        else if (c == QLatin1Char('\r'))
            quoted += QLatin1String("&#13;");
        else
            quoted += c;
    }
    return quoted + quote;
}

// The name of the tag whose "<" stands at `at`.
QStringRef tagName(const QString& source, int at)
{
    int end = at + 1;
    while (end < source.size()) {
        const QChar c = source.at(end);
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
            c == QLatin1Char('\n') || c == QLatin1Char('/') || c == QLatin1Char('>'))
            break;
        ++end;
    }
    return source.midRef(at + 1, end - at - 1);
}

} // namespace

RecordText::RecordText(const QXmlStreamReader& reader, const QString& wrapper)
    : m_source(OutsideXmlReader::textOf(reader)), m_wrapper(wrapper)
{
    if (m_source)
        return;
    m_writer.reset(new QXmlStreamWriter(&m_written));
    if (!m_wrapper.isEmpty())
        m_writer->writeStartElement(m_wrapper);
}

RecordText::~RecordText() = default;

bool RecordText::keepElement(QXmlStreamReader& reader)
{
    return keep(reader, true);
}

bool RecordText::keepInside(QXmlStreamReader& reader)
{
    return keep(reader, false);
}

bool RecordText::keep(QXmlStreamReader& reader, bool withTags)
{
    if (stopReading(reader))
        return false;
    if (!m_source) {
        copyTokens(reader, *m_writer, withTags);
        return !reader.hasError();
    }
    const QString& source = *m_source;
    // The reader has just read the start tag; its offset stands past the ">" and no "<" stands
    // inside a tag.
    const int startTagEnd = int(reader.characterOffset());
    const int tagStart = source.lastIndexOf(QLatin1Char('<'), startTagEnd - 1);
    if (withTags && m_wrapper.isEmpty())
        m_nameEnd = tagStart + 1 + reader.qualifiedName().size();

    // The declarations made inside what is kept, by depth; the kept element's own are inside
    // only when its tags are kept.
    QVector<LocalDeclaration> local;
    int localCharacters = 0;
    const auto declareLocally = [&local, &localCharacters, &reader, &source](int depth, int tag) {
        const QXmlStreamNamespaceDeclarations declarations = reader.namespaceDeclarations();
        if (declarations.isEmpty())
            return;
        int characters = OutsideXmlReader::declaredCharacters(source, tag);
        localCharacters += characters;
        for (const QXmlStreamNamespaceDeclaration& declaration : declarations) {
            local.append({depth, declaration.prefix().toString(), characters});
            characters = 0;
        }
    };
    const auto useNamespaces = [this, &local, &reader] {
        declareFromOutside(reader.prefix(), reader.namespaceUri(), local);
        const QXmlStreamAttributes attributes = reader.attributes();
        for (const QXmlStreamAttribute& attribute : attributes) {
            if (!attribute.prefix().isEmpty())
                declareFromOutside(attribute.prefix(), attribute.namespaceUri(), local);
        }
    };
    // The copy passes the reader's bounds on namespaces wherever its source did, as long as it
    // keeps one element or the inside of one. The insides of several (the Nacks of an answer)
    // each bring their own declarations to the wrapper; what would take the declarations in
    // scope past those bounds is not kept. The wrapper's declarations are in scope for every
    // element kept in it, those kept before as well: they are held to the bounds together with
    // the most any of those has in scope inside, counted as the cut-out spells them.
    const auto inScopeFits = [this, &local, &localCharacters] {
        const int declarations = std::max(m_mostDeclaredInside, int(local.size()));
        const int characters = std::max(m_mostCharactersInside, localCharacters);
        if (m_fromOutside.size() + declarations > OutsideXmlReader::c_maxNamespaceDeclarations ||
            m_fromOutsideCharacters + characters > OutsideXmlReader::c_maxNamespaceCharacters)
            return false;
        m_mostDeclaredInside = declarations;
        m_mostCharactersInside = characters;
        return true;
    };
    const auto forgetLocal = [&local, &localCharacters](int depth) {
        while (!local.isEmpty() && local.last().depth == depth) {
            localCharacters -= local.last().characters;
            local.removeLast();
        }
    };
    if (withTags) {
        declareLocally(0, tagStart);
        useNamespaces();
        // The element stood in one scope of the source with all it takes from there.
        inScopeFits();
    }

    // The "<" of every element opened inside and still open.
    std::vector<int> open;
    // Where the last token whose end is certain ended: after a text, the reader has already
    // taken the "<" behind it, and text cut by an error ends where the reader could not say.
    int certain = startTagEnd;
    StopLook look(reader);
    for (;;) {
        const QXmlStreamReader::TokenType token = look.next(reader);
        if (token == QXmlStreamReader::Invalid)
            break;
        const int offset = int(reader.characterOffset());
        if (token == QXmlStreamReader::EndElement) {
            if (open.empty()) {
                // An empty element's end has no tag of its own.
                const int insideEnd = offset == startTagEnd
                                          ? offset
                                          : source.lastIndexOf(QLatin1Char('<'), offset - 1);
                m_pieces.append(withTags ? Piece{tagStart, offset, QString()}
                                         : Piece{startTagEnd, insideEnd, QString()});
                return true;
            }
            forgetLocal(int(open.size()));
            open.pop_back();
            certain = offset;
        } else if (token == QXmlStreamReader::StartElement) {
            const int tag = source.lastIndexOf(QLatin1Char('<'), offset - 1);
            open.push_back(tag);
            const int fromOutside = m_fromOutside.size();
            const int fromOutsideCharacters = m_fromOutsideCharacters;
            declareLocally(int(open.size()), tag);
            useNamespaces();
            if (!inScopeFits()) {
                m_fromOutside.resize(fromOutside);
                m_fromOutsideCharacters = fromOutsideCharacters;
                forgetLocal(int(open.size()));
                open.pop_back();
                certain = tag;
                // On to the end of the kept element, so its caller reads on behind it.
                for (int depth = int(open.size()) + 2; depth > 0;) {
                    const QXmlStreamReader::TokenType skipped = look.next(reader);
                    if (skipped == QXmlStreamReader::Invalid)
                        break;
                    if (skipped == QXmlStreamReader::StartElement)
                        ++depth;
                    else if (skipped == QXmlStreamReader::EndElement)
                        --depth;
                }
                break;
            }
            certain = offset;
        } else if (token == QXmlStreamReader::Characters && !reader.isCDATA()) {
            if (offset > 0 && source.at(offset - 1) == QLatin1Char('<'))
                certain = offset - 1;
        } else {
            certain = offset;
        }
    }
    // Cut short: what was read whole, then the end tags of what it left open.
    QString closing;
    for (auto at = open.rbegin(); at != open.rend(); ++at)
        closing += QLatin1String("</") + tagName(source, *at) + QLatin1Char('>');
    if (withTags)
        closing += QLatin1String("</") + tagName(source, tagStart) + QLatin1Char('>');
    m_pieces.append(Piece{withTags ? tagStart : startTagEnd, certain, closing});
    return false;
}

void RecordText::declareFromOutside(const QStringRef& prefix, const QStringRef& uri,
                                    const QVector<LocalDeclaration>& local)
{
    // An element without prefix and namespace has none from outside either; "xml" is bound
    // without a declaration.
    if ((prefix.isEmpty() && uri.isEmpty()) || prefix == QLatin1String("xml"))
        return;
    for (const LocalDeclaration& declared : local) {
        if (declared.prefix == prefix)
            return;
    }
    // Everything kept lies in one scope of the source, so a prefix declared once is declared
    // alike for all of it; the insides of two elements that each declare it are the exception,
    // and the first keeps it. The list is held to the reader's bound (see keep()).
    for (const Declaration& declaration : qAsConst(m_fromOutside)) {
        if (declaration.prefix == prefix)
            return;
    }
    m_fromOutside.append(Declaration{prefix.toString(), uri.toString()});
    // As declarations() writes it, without its quotes.
    m_fromOutsideCharacters += quotedValue(m_fromOutside.last().uri).size() - 2;
}

QString RecordText::declarations() const
{
    QString text;
    for (const Declaration& declaration : m_fromOutside) {
        text += declaration.prefix.isEmpty()
                    ? QStringLiteral(" xmlns=")
                    : QStringLiteral(" xmlns:") + declaration.prefix + QLatin1Char('=');
        text += quotedValue(declaration.uri);
    }
    return text;
}

QString RecordText::take()
{
    if (!m_source) {
        if (!m_wrapper.isEmpty())
            m_writer->writeEndElement();
        m_writer.reset();
        return std::move(m_written);
    }
    const QString& source = *m_source;
    const QString declared = declarations();
    int size = declared.size() + 2 * m_wrapper.size() + 5;
    for (const Piece& piece : qAsConst(m_pieces))
        size += piece.to - piece.from + piece.closing.size();
    QString text;
    text.reserve(size);
    if (m_wrapper.isEmpty()) {
        for (const Piece& piece : qAsConst(m_pieces)) {
            text += source.midRef(piece.from, m_nameEnd - piece.from);
            text += declared;
            text += source.midRef(m_nameEnd, piece.to - m_nameEnd);
            text += piece.closing;
        }
    } else if (m_pieces.isEmpty() && declared.isEmpty()) {
        text += QLatin1Char('<') + m_wrapper + QLatin1String("/>");
    } else {
        text += QLatin1Char('<') + m_wrapper + declared + QLatin1Char('>');
        for (const Piece& piece : qAsConst(m_pieces)) {
            text += source.midRef(piece.from, piece.to - piece.from);
            text += piece.closing;
        }
        text += QLatin1String("</") + m_wrapper + QLatin1Char('>');
    }
    m_pieces.clear();
    m_fromOutside.clear();
    return text;
}

} // namespace DQP
} // namespace Kestrum
