#pragma once

// Documents whose XML declarations make Qt's reader, handed their bytes, read other characters
// than a check that decodes the bytes once. The reader reads a declaration in the encoding it
// guessed from the first bytes; when the declaration names a wider one, it decodes all bytes
// again in that encoding and goes on at the same character index, so it skips the characters in
// between. A "<!--" placed there hides the rest of the document from a check that reads it from
// its start, while the reader never sees the comment.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QTextCodec>
#include <QVector>

#include <algorithm>

namespace HostileDeclarations {

// Little-endian UTF-16 (width 2) or UTF-32 (width 4), without a byte order mark.
inline QByteArray encoded(const QString& text, int width)
{
    if (width == 2)
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    QByteArray bytes;
    for (const uint c : text.toUcs4()) {
        for (int i = 0; i < 4; ++i)
            bytes += char((c >> (8 * i)) & 0xff);
    }
    return bytes;
}

// `declaration` (ASCII, naming an encoding `width` bytes wide), then `document` in that encoding,
// behind a "<!--" in the characters the reader skips.
inline QByteArray behind(QByteArray declaration, int width, const QString& document)
{
    // Padded to whole characters of the wider encoding, so the document starts on one.
    while (declaration.size() % width != 0)
        declaration.insert(declaration.size() - 2, ' ');
    const int skipped = declaration.size() - declaration.size() / width;
    const QString hidden = QStringLiteral("<!--") + QString(skipped - 4, QLatin1Char(' '));
    return declaration + encoded(hidden + document, width);
}

inline QByteArray namingUtf16(const QString& document)
{
    return behind("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>", 2, document);
}

inline QByteArray namingUtf32(const QString& document)
{
    return behind("<?xml version=\"1.0\" encoding=\"UTF-32LE\"?>", 4, document);
}

// The reader applies the last encoding a declaration names.
inline QByteArray namingTheEncodingTwice(const QString& document)
{
    return behind("<?xml version=\"1.0\" encoding=\"UTF-8\" encoding=\"UTF-16LE\"?>", 2, document);
}

// A plain declaration first, as a reader that cuts off a declaration would cut it.
inline QByteArray secondDeclaration(const QByteArray& hostile)
{
    return "<?xml version=\"1.0\"?>" + hostile;
}

// Documents that declare entities, for the forms below. The witness "LAUGH" stands only in the
// declarations, so it shows in read text only when an entity was expanded. `root` is the
// document element, `body` what it holds around the references.
inline QVector<QPair<QString, QString>> dtdDocuments(const QString& root = QStringLiteral("a"),
                                                     const QString& body = QStringLiteral("%1"))
{
    const auto document = [&root, &body](const QString& declarations, const QString& reference) {
        return QStringLiteral("<!DOCTYPE %1 [%2]><%1>%3</%1>")
            .arg(root, declarations, body.arg(reference));
    };
    return {
        {QStringLiteral("internal entity"),
         document(QStringLiteral("<!ENTITY e \"LAUGH\">"), QStringLiteral("&e;"))},
        {QStringLiteral("parameter entities"),
         document(QStringLiteral("<!ENTITY % p \"<!ENTITY e 'LAUGH'>\">%p;%p;"),
                  QStringLiteral("&e;"))},
        {QStringLiteral("entity bomb"),
         document(QStringLiteral("<!ENTITY l \"LAUGH\"><!ENTITY e \"&l;&l;&l;&l;\">"
                                 "<!ENTITY f \"&e;&e;&e;&e;\">"),
                  QStringLiteral("&f;"))},
        {QStringLiteral("external entity"),
         document(QStringLiteral("<!ENTITY x SYSTEM \"file:///LAUGH\">"), QStringLiteral("&x;"))},
    };
}

// Bytes of the text in an encoding of `width` bytes (2 or 4), in either order.
inline QByteArray codeUnits(const QString& text, int width, bool bigEndian)
{
    QByteArray bytes = encoded(text, width);
    if (bigEndian) {
        for (int at = 0; at < bytes.size(); at += width)
            std::reverse(bytes.begin() + at, bytes.begin() + at + width);
    }
    return bytes;
}

inline QString declaring(const QString& encoding)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>").arg(encoding);
}

// Characters that are the bytes themselves, NUL bytes included (Qt's overloads taking a byte
// array end at the first).
inline QString asCharacters(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

struct Form
{
    QString name;
    QByteArray bytes;
};

// What a peer can make of a document's bytes: every codec Qt knows by name, with and without a
// byte order mark, with a declaration naming that codec or another one; the text spelled as
// UTF-16 or UTF-32 code units in either order (every character one byte of them, so U+0000
// stands between), plain, behind a UTF-8 declaration or byte order mark, and itself encoded in
// UTF-16 or UTF-32, once more spelled so; a second declaration; the declarations that would
// have the reader skip characters.
inline QVector<Form> byteForms(const QString& document)
{
    QVector<Form> forms;
    QSet<QByteArray> seen;
    const auto add = [&forms, &seen](const QString& name, const QByteArray& bytes) {
        if (!seen.contains(bytes)) {
            seen.insert(bytes);
            forms.append({name, bytes});
        }
    };
    const QString bom(QChar(QChar::ByteOrderMark));
    for (const int mib : QTextCodec::availableMibs()) {
        QTextCodec* codec = QTextCodec::codecForMib(mib);
        const QString name = QString::fromLatin1(codec->name());
        add(name, codec->fromUnicode(document));
        add(name + QStringLiteral(" with byte order mark"), codec->fromUnicode(bom + document));
        add(name + QStringLiteral(" declared"), codec->fromUnicode(declaring(name) + document));
        add(name + QStringLiteral(" declared as UTF-8"),
            codec->fromUnicode(declaring(QStringLiteral("UTF-8")) + document));
        add(name + QStringLiteral(" behind an ASCII declaration naming it"),
            declaring(name).toLatin1() + codec->fromUnicode(document));
    }
    for (const int width : {2, 4}) {
        for (const bool bigEndian : {false, true}) {
            const QString units = QStringLiteral("UTF-%1%2 code units")
                                      .arg(width * 8)
                                      .arg(bigEndian ? QStringLiteral("BE") : QStringLiteral("LE"));
            const QString spelled = asCharacters(codeUnits(document, width, bigEndian));
            const QString spelledWithMark =
                asCharacters(codeUnits(bom + document, width, bigEndian));
            add(units + QStringLiteral(" as UTF-8"), spelled.toUtf8());
            add(units + QStringLiteral(" with their byte order mark, as UTF-8"),
                spelledWithMark.toUtf8());
            add(units + QStringLiteral(" behind a UTF-8 byte order mark"),
                "\xEF\xBB\xBF" + spelled.toUtf8());
            add(units + QStringLiteral(" behind a UTF-8 declaration"),
                (declaring(QStringLiteral("UTF-8")) + spelled).toUtf8());
            for (const int outer : {2, 4}) {
                for (const bool outerBig : {false, true}) {
                    const QString in =
                        QStringLiteral(" in UTF-%1%2")
                            .arg(outer * 8)
                            .arg(outerBig ? QStringLiteral("BE") : QStringLiteral("LE"));
                    add(units + in, codeUnits(spelled, outer, outerBig));
                    add(units + in + QStringLiteral(" with byte order mark"),
                        codeUnits(bom + spelled, outer, outerBig));
                    add(units + in + QStringLiteral(", spelled as UTF-8 once more"),
                        asCharacters(codeUnits(bom + spelled, outer, outerBig)).toUtf8());
                }
            }
        }
    }
    for (const Form& hidden :
         {Form{QStringLiteral("declaration naming UTF-16LE after a skip"), namingUtf16(document)},
          Form{QStringLiteral("declaration naming UTF-32LE after a skip"), namingUtf32(document)},
          Form{QStringLiteral("encoding named twice"), namingTheEncodingTwice(document)}}) {
        add(hidden.name, hidden.bytes);
        add(QStringLiteral("second declaration, ") + hidden.name, secondDeclaration(hidden.bytes));
    }
    add(QStringLiteral("second declaration"), secondDeclaration(document.toUtf8()));
    return forms;
}

} // namespace HostileDeclarations
