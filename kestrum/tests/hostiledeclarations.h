#pragma once

// Documents whose XML declarations make Qt's reader, handed their bytes, read other characters
// than a check that decodes the bytes once. The reader reads a declaration in the encoding it
// guessed from the first bytes; when the declaration names a wider one, it decodes all bytes
// again in that encoding and goes on at the same character index, so it skips the characters in
// between. A "<!--" placed there hides the rest of the document from a check that reads it from
// its start, while the reader never sees the comment.

#include <QByteArray>
#include <QString>
#include <QVector>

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

} // namespace HostileDeclarations
