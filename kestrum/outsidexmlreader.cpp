#include "kestrum/outsidexmlreader.h"

#include <QIODevice>
#include <QTextCodec>

#include <cstring>

#include <vector>

namespace Kestrum {

namespace {

const QString c_refusedDocumentType = QStringLiteral("document type declaration refused");
const QString c_refusedNullCharacter = QStringLiteral("character U+0000 refused");
const QString c_refusedAttributes = QStringLiteral("start tag with more than %1 attributes refused")
                                        .arg(OutsideXmlReader::c_maxAttributes);
const QString c_refusedDepth =
    QStringLiteral("elements nested more than %1 deep refused").arg(OutsideXmlReader::c_maxDepth);
const QString c_refusedNamespaceDeclarations =
    QStringLiteral("more than %1 namespace declarations in scope refused")
        .arg(OutsideXmlReader::c_maxNamespaceDeclarations);
const QString c_refusedNameLength =
    QStringLiteral("name longer than %1 characters refused").arg(OutsideXmlReader::c_maxNameLength);
const QString c_refusedNamespaceUriLength =
    QStringLiteral("namespace URI longer than %1 characters refused")
        .arg(OutsideXmlReader::c_maxNamespaceUriLength);
const QString c_refusedNamespaceCharacters =
    QStringLiteral("namespace URIs in scope of more than %1 characters refused")
        .arg(OutsideXmlReader::c_maxNamespaceCharacters);
// The declaration is read a piece at a time, so the probe decodes little more than the
// declaration itself, however long the document behind it.
const int c_probePiece = 4096;

// What a tag holds that the reader pays for, read as the reader reads the tag: a ">" inside a
// quoted value does not end it.
struct Tag
{
    // Just past the tag's ">", or the text's end when it has none.
    int end;
    bool empty;
    // Counted as "=" outside quoted values: every attribute the reader reads has one.
    int attributes;
    // Attributes named "xmlns" or "xmlns:...", and the characters of their values.
    int declarations;
    int uriCharacters;
    // The longest URI declared, and the longest run of characters outside quoted values that
    // none of blank, "=", "/", ">", "<" or a quote ends: every name in the tag is one.
    int longestUri;
    int longestWord;
};

bool endsWord(ushort c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '=':
    case '/':
    case '>':
    case '<':
    case '"':
    case '\'':
        return true;
    default:
        return false;
    }
}

// Whether the attribute name of `length` characters at `at` declares a namespace.
bool isDeclaration(const QString& text, int at, int length)
{
    const QStringRef name = text.midRef(at, length);
    return name == QLatin1String("xmlns") || name.startsWith(QLatin1String("xmlns:"));
}

// The tag whose "<" stands at `at`; an end tag holds its name and nothing else of weight.
Tag readTag(const QString& text, int at)
{
    Tag tag{text.size(), false, 0, 0, 0, 0, 0};
    const int size = text.size();
    const ushort* const chars = text.utf16();
    // The last word, the name of the attribute whose "=" may follow; none when its length is 0.
    int wordStart = 0;
    int wordLength = 0;
    for (int i = at + 1; i < size;) {
        const ushort c = chars[i];
        if (!endsWord(c)) {
            wordStart = i;
            while (i < size && !endsWord(chars[i]))
                ++i;
            wordLength = i - wordStart;
            tag.longestWord = qMax(tag.longestWord, wordLength);
            continue;
        }
        if (c == '"' || c == '\'') {
            const int end = text.indexOf(QChar(c), i + 1);
            if (end < 0)
                break;
            if (wordLength > 0 && isDeclaration(text, wordStart, wordLength)) {
                const int length = end - i - 1;
                tag.uriCharacters += length;
                tag.longestUri = qMax(tag.longestUri, length);
            }
            wordLength = 0;
            i = end + 1;
            continue;
        }
        if (c == '=') {
            if (wordLength > 0 && isDeclaration(text, wordStart, wordLength))
                ++tag.declarations;
            else
                ++tag.attributes;
        } else if (c == '>') {
            tag.end = i + 1;
            tag.empty = chars[i - 1] == '/';
            return tag;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            wordLength = 0;
        }
        ++i;
    }
    return tag;
}

// The declarations of one open element.
struct Scope
{
    int declarations;
    int uriCharacters;
};

// The markup scan: comments, CDATA sections and processing instructions are stepped over as the
// reader steps over them, so text inside them never counts. Tags are followed to check what
// each holds and what is in scope, unless only a document type declaration is sought; a "<"
// inside a tag (not well-formed, the reader stops there) is still looked at for "<!".
OutsideXmlReader::Refusal scanMarkup(const QString& text, bool onlyDocumentType,
                                     bool* declaration = nullptr)
{
    using Refusal = OutsideXmlReader::Refusal;
    std::vector<Scope> open;
    Scope inScope{0, 0};
    int tagEnd = 0;
    int at = 0;
    for (;;) {
        at = text.indexOf(QLatin1Char('<'), at);
        if (at < 0)
            return Refusal::None;
        // Most markup is a tag: the character behind "<" tells it from the rest.
        const ushort next = at + 1 < text.size() ? text.utf16()[at + 1] : 0;
        const QStringRef markup = text.midRef(at);
        const bool comment = next == '!' && markup.startsWith(QLatin1String("<!--"));
        const bool cdata = next == '!' && markup.startsWith(QLatin1String("<![CDATA["));
        if (at < tagEnd) {
            // Inside a quoted value of the last tag, where the reader stops: nothing is
            // stepped over, so no tag behind it goes uncounted.
            if (next == '!' && !comment && !cdata)
                return Refusal::DocumentType;
            ++at;
            continue;
        }
        if (comment) {
            at = text.indexOf(QLatin1String("-->"), at + 4);
        } else if (cdata) {
            at = text.indexOf(QLatin1String("]]>"), at + 9);
        } else if (next == '?') {
            if (declaration && OutsideXmlReader::startsXmlDeclaration(text, at))
                *declaration = true;
            at = text.indexOf(QLatin1String("?>"), at + 2);
        } else if (next == '!') {
            return Refusal::DocumentType;
        } else {
            if (!onlyDocumentType) {
                const bool endTag = next == '/';
                const Tag tag = readTag(text, endTag ? at + 1 : at);
                tagEnd = tag.end;
                if (tag.longestWord > OutsideXmlReader::c_maxNameLength)
                    return Refusal::NameLength;
                if (endTag) {
                    if (!open.empty()) {
                        inScope.declarations -= open.back().declarations;
                        inScope.uriCharacters -= open.back().uriCharacters;
                        open.pop_back();
                    }
                } else {
                    if (tag.attributes > OutsideXmlReader::c_maxAttributes)
                        return Refusal::Attributes;
                    if (tag.longestUri > OutsideXmlReader::c_maxNamespaceUriLength)
                        return Refusal::NamespaceUriLength;
                    if (inScope.declarations + tag.declarations >
                        OutsideXmlReader::c_maxNamespaceDeclarations)
                        return Refusal::NamespaceDeclarations;
                    if (inScope.uriCharacters + tag.uriCharacters >
                        OutsideXmlReader::c_maxNamespaceCharacters)
                        return Refusal::NamespaceCharacters;
                    if (int(open.size()) == OutsideXmlReader::c_maxDepth)
                        return Refusal::Depth;
                    if (!tag.empty) {
                        open.push_back({tag.declarations, tag.uriCharacters});
                        inScope.declarations += tag.declarations;
                        inScope.uriCharacters += tag.uriCharacters;
                    }
                }
            }
            ++at;
            continue;
        }
        // An unclosed comment, section or instruction is not well-formed: the reader stops there.
        if (at < 0)
            return Refusal::None;
    }
}

// Whether the text holds an XML declaration in its markup, found by the same steps.
bool holdsDeclaration(const QString& text)
{
    int at = 0;
    for (;;) {
        at = text.indexOf(QLatin1Char('<'), at);
        if (at < 0)
            return false;
        const ushort next = at + 1 < text.size() ? text.utf16()[at + 1] : 0;
        const QStringRef markup = text.midRef(at);
        if (next == '!' && markup.startsWith(QLatin1String("<!--"))) {
            at = text.indexOf(QLatin1String("-->"), at + 4);
        } else if (next == '!' && markup.startsWith(QLatin1String("<![CDATA["))) {
            at = text.indexOf(QLatin1String("]]>"), at + 9);
        } else if (next == '?') {
            const int end = text.indexOf(QLatin1String("?>"), at + 2);
            if (end >= 0 && OutsideXmlReader::startsXmlDeclaration(text, at))
                return true;
            at = end;
        } else {
            ++at;
            continue;
        }
        if (at < 0)
            return false;
    }
}

bool holdsLoneSurrogate(const QString& text)
{
    const int size = text.size();
    const ushort* const chars = text.utf16();
    for (int i = 0; i < size; ++i) {
        if ((chars[i] & 0xF800) != 0xD800)
            continue;
        // A high surrogate (0xD800 to 0xDBFF) followed by a low one (0xDC00 to 0xDFFF).
        if ((chars[i] & 0xFC00) != 0xD800 || i + 1 == size || (chars[i + 1] & 0xFC00) != 0xDC00)
            return true;
        ++i;
    }
    return false;
}

// The text as the reader takes it. The reader keeps text as UTF-8, where a lone surrogate turns
// into "?" (or into nothing at the very end): in front of ">", one that a check read as a
// character of a processing instruction would end the instruction for the reader. Such text is
// put through Qt's own conversion, as the reader puts it.
QString asReaderTakes(const QString& text)
{
    if (!holdsLoneSurrogate(text))
        return text;
    QTextCodec* utf8 = QTextCodec::codecForMib(106);
    return utf8->toUnicode(utf8->fromUnicode(text));
}

// The encoding Qt's reader guesses from the first four bytes: a byte order mark or the pattern
// of a "<" in UTF-16 or UTF-32, else UTF-8.
QTextCodec* firstBytesCodec(const QByteArray& bytes)
{
    int mib = 106;
    if (bytes.size() >= 4) {
        const auto b = [&bytes](int i) { return uchar(bytes.at(i)); };
        if ((b(0) == 0 && b(1) == 0 && b(2) == 0xfe && b(3) == 0xff) ||
            (b(0) == 0xff && b(1) == 0xfe && b(2) == 0 && b(3) == 0))
            mib = 1017;
        else if (b(0) == 0x3c && b(1) == 0 && b(2) == 0 && b(3) == 0)
            mib = 1019;
        else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 0x3c)
            mib = 1018;
        else if ((b(0) == 0xfe && b(1) == 0xff) || (b(0) == 0xff && b(1) == 0xfe))
            mib = 1015;
        else if (b(0) == 0x3c && b(1) == 0)
            mib = 1014;
        else if (b(0) == 0 && b(1) == 0x3c)
            mib = 1013;
    }
    return QTextCodec::codecForMib(mib);
}

// The encoding Qt's reader switches to at the end of the XML declaration, found by a reader of
// Qt's that reads the declaration; none when there is no declaration naming one Qt knows.
QTextCodec* declaredCodec(const QByteArray& bytes)
{
    QXmlStreamReader probe;
    int fed = 0;
    do {
        const int piece = qMin(c_probePiece, bytes.size() - fed);
        probe.addData(QByteArray::fromRawData(bytes.constData() + fed, piece));
        fed += piece;
        probe.readNext();
    } while (probe.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < bytes.size());
    if (probe.tokenType() != QXmlStreamReader::StartDocument || probe.documentEncoding().isEmpty())
        return nullptr;
    return QTextCodec::codecForName(probe.documentEncoding().toLatin1());
}

// Hands the reader's text to textOf(). Entities stay undeclared, as without a resolver.
class TextHolder : public QXmlStreamEntityResolver
{
public:
    explicit TextHolder(const QString* text) : text(text) {}
    QString resolveUndeclaredEntity(const QString&) override { return QString(); }
    const QString* const text;
};

// The text's characters as UTF-16 behind a byte order mark, read straight out of the text. The
// reader decodes a few kilobytes of them at a time; handed the text itself, it would hold it
// whole once more as UTF-8 (allocated at three bytes a character) and again as characters.
// Only for a text without XML declaration: nothing then makes the reader decode anew in
// another encoding.
class TextDevice : public QIODevice
{
public:
    explicit TextDevice(const QString& text) : m_text(text)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return c_bomBytes + qint64(m_text.size()) * 2; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        static const ushort bom = QChar::ByteOrderMark;
        qint64 at = pos();
        qint64 read = 0;
        while (read < maxSize && at < size()) {
            const char* from =
                at < c_bomBytes ? reinterpret_cast<const char*>(&bom) + at
                                : reinterpret_cast<const char*>(m_text.utf16()) + at - c_bomBytes;
            const qint64 available = at < c_bomBytes ? c_bomBytes - at : size() - at;
            const qint64 count = qMin(maxSize - read, available);
            std::memcpy(data + read, from, size_t(count));
            read += count;
            at += count;
        }
        return read;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    static constexpr qint64 c_bomBytes = 2;
    const QString m_text;
};

} // namespace

OutsideXmlReader::OutsideXmlReader(const QString& text)
    : OutsideXmlReader(checked(asReaderTakes(text)))
{
}

OutsideXmlReader::OutsideXmlReader(const QByteArray& bytes)
    : OutsideXmlReader(checked(decoded(bytes)))
{
}

// A refused document is never handed to the reader, which stands on its refusal instead.
OutsideXmlReader::OutsideXmlReader(const Checked& checked)
    : QXmlStreamReader(checked.refusal == Refusal::None && checked.declaration ? checked.text
                                                                               : QString()),
      m_refusal(checked.refusal)
{
    switch (m_refusal) {
    case Refusal::None:
        m_text = checked.text;
        m_textHolder.reset(new TextHolder(&m_text));
        setEntityResolver(m_textHolder.data());
        if (!checked.declaration) {
            m_device.reset(new TextDevice(m_text));
            setDevice(m_device.data());
        }
        break;
    case Refusal::DocumentType:
        raiseError(c_refusedDocumentType);
        break;
    case Refusal::NullCharacter:
        raiseError(c_refusedNullCharacter);
        break;
    case Refusal::Attributes:
        raiseError(c_refusedAttributes);
        break;
    case Refusal::NamespaceDeclarations:
        raiseError(c_refusedNamespaceDeclarations);
        break;
    case Refusal::Depth:
        raiseError(c_refusedDepth);
        break;
    case Refusal::NameLength:
        raiseError(c_refusedNameLength);
        break;
    case Refusal::NamespaceUriLength:
        raiseError(c_refusedNamespaceUriLength);
        break;
    case Refusal::NamespaceCharacters:
        raiseError(c_refusedNamespaceCharacters);
        break;
    }
}

const QString* OutsideXmlReader::textOf(const QXmlStreamReader& reader)
{
    const auto* holder = dynamic_cast<const TextHolder*>(reader.entityResolver());
    return holder ? holder->text : nullptr;
}

OutsideXmlReader::Checked OutsideXmlReader::checked(const QString& text)
{
    // A byte order mark in front is no character of the document: the reader's decoder drops it,
    // and the reader's positions count from behind it.
    const QString document = text.startsWith(QChar(QChar::ByteOrderMark)) ? text.mid(1) : text;
    if (document.contains(QChar(0)))
        return {document, Refusal::NullCharacter, false};
    bool declaration = false;
    const Refusal refusal = scanMarkup(document, false, &declaration);
    return {document, refusal, declaration};
}

OutsideXmlReader::Refusal OutsideXmlReader::refusal(const QString& text)
{
    if (text.contains(QChar(0)))
        return Refusal::NullCharacter;
    return scanMarkup(text, false);
}

QString OutsideXmlReader::refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::DocumentType:
        return QStringLiteral("it holds a document type declaration (DTD)");
    case Refusal::NullCharacter:
        return QStringLiteral("it holds the character U+0000, which no XML document may hold");
    case Refusal::Attributes:
        return QStringLiteral("a start tag holds more than %1 attributes").arg(c_maxAttributes);
    case Refusal::NamespaceDeclarations:
        return QStringLiteral("more than %1 namespace declarations are in scope at once")
            .arg(c_maxNamespaceDeclarations);
    case Refusal::Depth:
        return QStringLiteral("its elements are nested more than %1 deep").arg(c_maxDepth);
    case Refusal::NameLength:
        return QStringLiteral("a name in a tag is longer than %1 characters").arg(c_maxNameLength);
    case Refusal::NamespaceUriLength:
        return QStringLiteral("a namespace URI is longer than %1 characters")
            .arg(c_maxNamespaceUriLength);
    case Refusal::NamespaceCharacters:
        return QStringLiteral("the namespace URIs in scope at once hold more than %1 characters")
            .arg(c_maxNamespaceCharacters);
    }
    return QString();
}

bool OutsideXmlReader::holdsDtd(const QString& text)
{
    return scanMarkup(text, true) == Refusal::DocumentType;
}

bool OutsideXmlReader::holdsDtd(const QByteArray& bytes)
{
    return holdsDtd(decoded(bytes));
}

bool OutsideXmlReader::holdsXmlDeclaration(const QString& text)
{
    return holdsDeclaration(text);
}

int OutsideXmlReader::declaredCharacters(const QString& text, int at)
{
    return readTag(text, at).uriCharacters;
}

bool OutsideXmlReader::startsXmlDeclaration(const QString& text, int at)
{
    if (text.midRef(at, 2) != QLatin1String("<?") ||
        text.midRef(at + 2, 3).compare(QLatin1String("xml"), Qt::CaseInsensitive) != 0)
        return false;
    // The target ends at white space or at "?>"; "xml-stylesheet" is another target.
    const QChar next = at + 5 < text.size() ? text.at(at + 5) : QChar();
    return next == QLatin1Char(' ') || next == QLatin1Char('\t') || next == QLatin1Char('\r') ||
           next == QLatin1Char('\n') || next == QLatin1Char('?');
}

QString OutsideXmlReader::decoded(const QByteArray& bytes)
{
    QTextCodec* codec = declaredCodec(bytes);
    if (!codec)
        codec = firstBytesCodec(bytes);
    return asReaderTakes(codec->toUnicode(bytes));
}

QString OutsideXmlReader::decodedByFirstBytes(const QByteArray& bytes, int* invalid)
{
    QTextCodec* codec = firstBytesCodec(bytes);
    if (invalid) {
        // Decoded with a state, which counts; a sequence cut off at the end is then kept for
        // more bytes instead of becoming a replacement character, so only such text is decoded
        // once more without.
        QTextCodec::ConverterState state;
        const QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
        *invalid = state.invalidChars + (state.remainingChars > 0 ? 1 : 0);
        if (state.remainingChars == 0)
            return asReaderTakes(text);
    }
    return asReaderTakes(codec->toUnicode(bytes));
}

} // namespace Kestrum
