#include "kestrum/outsidexmlreader.h"

#include <QTextCodec>

namespace Kestrum {

namespace {

const QString c_refused = QStringLiteral("document type declaration refused");
// The declaration is read a piece at a time, so the probe decodes little more than the
// declaration itself, however long the document behind it.
const int c_probePiece = 4096;

enum class Sought
{
    DocumentType,   // "<!" other than a comment or a CDATA section
    XmlDeclaration, // "<?xml" with its end
};

// The markup scan: comments, CDATA sections and processing instructions are stepped over as the
// reader steps over them, so text inside them never counts.
bool holdsMarkup(const QString& text, Sought sought)
{
    int at = 0;
    for (;;) {
        at = text.indexOf(QLatin1Char('<'), at);
        if (at < 0)
            return false;
        const QStringRef markup = text.midRef(at);
        if (markup.startsWith(QLatin1String("<!--"))) {
            at = text.indexOf(QLatin1String("-->"), at + 4);
        } else if (markup.startsWith(QLatin1String("<![CDATA["))) {
            at = text.indexOf(QLatin1String("]]>"), at + 9);
        } else if (markup.startsWith(QLatin1String("<?"))) {
            const int end = text.indexOf(QLatin1String("?>"), at + 2);
            if (sought == Sought::XmlDeclaration && end >= 0 &&
                OutsideXmlReader::startsXmlDeclaration(text, at))
                return true;
            at = end;
        } else if (markup.startsWith(QLatin1String("<!")) && sought == Sought::DocumentType) {
            return true;
        } else {
            ++at;
            continue;
        }
        // An unclosed comment, section or instruction is not well-formed: the reader stops there.
        if (at < 0)
            return false;
    }
}

bool holdsLoneSurrogate(const QString& text)
{
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (!c.isSurrogate())
            continue;
        if (c.isLowSurrogate() || i + 1 == size || !text.at(i + 1).isLowSurrogate())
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

} // namespace

OutsideXmlReader::OutsideXmlReader(const QString& text)
{
    read(asReaderTakes(text));
}

OutsideXmlReader::OutsideXmlReader(const QByteArray& bytes)
{
    read(decoded(bytes));
}

// Text handed to Qt's reader is read in no other encoding. A refused document is never handed to
// the reader, which stands on its refusal instead.
void OutsideXmlReader::read(const QString& text)
{
    if (holdsDtd(text))
        raiseError(c_refused);
    else
        addData(text);
}

bool OutsideXmlReader::holdsDtd() const
{
    return error() == CustomError && errorString() == c_refused;
}

bool OutsideXmlReader::holdsDtd(const QString& text)
{
    return holdsMarkup(text, Sought::DocumentType);
}

bool OutsideXmlReader::holdsDtd(const QByteArray& bytes)
{
    return holdsDtd(decoded(bytes));
}

bool OutsideXmlReader::holdsXmlDeclaration(const QString& text)
{
    return holdsMarkup(text, Sought::XmlDeclaration);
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

QString OutsideXmlReader::decodedByFirstBytes(const QByteArray& bytes)
{
    return asReaderTakes(firstBytesCodec(bytes)->toUnicode(bytes));
}

} // namespace Kestrum
