#include "kestrum/outsidexmlreader.h"

#include <QTextCodec>

namespace Kestrum {

namespace {

const QString c_refused = QStringLiteral("document type declaration refused");

// The markup scan over any sequence of characters or ASCII-compatible bytes: comments, CDATA
// sections and processing instructions are stepped over as the reader steps over them, so text
// inside them never counts; every other "<!" is a declaration.
template <typename Text, typename Literal> bool scanForDeclaration(const Text& text, Literal lit)
{
    int at = 0;
    for (;;) {
        at = text.indexOf(lit("<"), at);
        if (at < 0)
            return false;
        if (text.midRef(at, 4) == lit("<!--")) {
            at = text.indexOf(lit("-->"), at + 4);
        } else if (text.midRef(at, 9) == lit("<![CDATA[")) {
            at = text.indexOf(lit("]]>"), at + 9);
        } else if (text.midRef(at, 2) == lit("<?")) {
            at = text.indexOf(lit("?>"), at + 2);
        } else if (text.midRef(at, 2) == lit("<!")) {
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

// A byte array's view for midRef in the scan above.
struct Bytes
{
    const QByteArray& bytes;
    int indexOf(const char* what, int from) const { return bytes.indexOf(what, from); }
    QByteArray midRef(int at, int length) const
    {
        return QByteArray::fromRawData(bytes.constData() + at, qMin(length, bytes.size() - at));
    }
};

// The codec the stream reader picks for bytes: a byte order mark or the pattern of a "<" in
// UTF-16 or UTF-32, else UTF-8; then the declaration's encoding, when it names one Qt knows.
QTextCodec* readerCodec(const QByteArray& bytes)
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
    QTextCodec* codec = QTextCodec::codecForMib(mib);
    // The declaration, when there is one, usually ends within the first few hundred characters.
    QString head = codec->toUnicode(bytes.left(1024));
    const int start = head.startsWith(QChar(0xfeff)) ? 1 : 0;
    if (head.midRef(start, 5) != QLatin1String("<?xml") || head.size() <= start + 5 ||
        !head.at(start + 5).isSpace())
        return codec;
    if (!head.contains(QLatin1String("?>")))
        head = codec->toUnicode(bytes);
    const int end = head.indexOf(QLatin1String("?>"), start);
    int name = start + 5;
    do {
        name = head.indexOf(QLatin1String("encoding"), name + 1);
    } while (name > 0 && !head.at(name - 1).isSpace());
    if (end < 0 || name < 0 || name > end)
        return codec;
    int quote = name + 8;
    while (quote < end && (head.at(quote).isSpace() || head.at(quote) == QLatin1Char('=')))
        ++quote;
    if (quote >= end)
        return codec;
    const int close = head.indexOf(head.at(quote), quote + 1);
    if (close < 0 || close > end)
        return codec;
    QTextCodec* declared =
        QTextCodec::codecForName(head.mid(quote + 1, close - quote - 1).toLatin1());
    return declared ? declared : codec;
}

} // namespace

OutsideXmlReader::OutsideXmlReader(const QString& text) : OutsideXmlReader(text, holdsDtd(text)) {}

OutsideXmlReader::OutsideXmlReader(const QByteArray& bytes)
    : OutsideXmlReader(bytes, holdsDtd(bytes))
{
}

// A refused document is never handed to the reader, which stands on its refusal instead.
OutsideXmlReader::OutsideXmlReader(const QString& text, bool refused)
    : QXmlStreamReader(refused ? QString() : text)
{
    if (refused)
        refuse();
}

OutsideXmlReader::OutsideXmlReader(const QByteArray& bytes, bool refused)
    : QXmlStreamReader(refused ? QByteArray() : bytes)
{
    if (refused)
        refuse();
}

bool OutsideXmlReader::holdsDtd() const
{
    return error() == CustomError && errorString() == c_refused;
}

bool OutsideXmlReader::holdsDtd(const QString& text)
{
    return scanForDeclaration(text, [](const char* literal) { return QLatin1String(literal); });
}

bool OutsideXmlReader::holdsDtd(const QByteArray& bytes)
{
    QTextCodec* codec = readerCodec(bytes);
    // In UTF-8 every byte of the markup characters stands for itself, so the bytes are scanned
    // as they are; other encodings are decoded first.
    if (codec->mibEnum() != 106)
        return holdsDtd(codec->toUnicode(bytes));
    const Bytes view{bytes};
    return scanForDeclaration(view, [](const char* literal) { return literal; });
}

void OutsideXmlReader::refuse()
{
    raiseError(c_refused);
}

} // namespace Kestrum
