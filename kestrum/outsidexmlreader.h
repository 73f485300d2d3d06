#pragma once

#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

namespace Kestrum {

// The one way this system reads XML that came from outside (a peer's packet, an event's or an
// answer's content, a file). A document that holds a document type declaration is refused before
// the reader parses any of it: entities declared there would be expanded without a bound on
// their total, and parameter entities already while the declaration itself is read, so even
// stopping at the reader's DTD token comes too late. A refused reader stands on an error from
// the start: every read gives QXmlStreamReader::Invalid and holdsDtd() is true.
//
// The check and the reader read one and the same text. Handed bytes, Qt's reader would read the
// XML declaration in the encoding it guessed from the first bytes, then decode all bytes again
// in the encoding the declaration names and go on at the same character index, so it would skip
// or read twice what a check had read once. Bytes are therefore decoded once, here, and the
// reader is handed that text, whose declared encoding it no longer applies.
class KESTRUM_EXPORT OutsideXmlReader : public QXmlStreamReader
{
public:
    explicit OutsideXmlReader(const QString& text);
    // Reads decoded(bytes).
    explicit OutsideXmlReader(const QByteArray& bytes);

    // Whether this reader was refused for a document type declaration.
    bool holdsDtd() const;

    // Whether the text, taken as it stands (as QDomDocument takes it), holds markup that starts
    // with "<!" other than a comment or a CDATA section, anywhere: a DOCTYPE is refused also
    // inside an element, where the reader would read all of it before reporting it as misplaced.
    static bool holdsDtd(const QString& text);
    // The same for what the reader reads of the bytes.
    static bool holdsDtd(const QByteArray& bytes);

    // Whether the text holds an XML declaration anywhere in its markup: a processing instruction
    // whose target is "xml" in any case.
    static bool holdsXmlDeclaration(const QString& text);
    // Whether the markup at `at` opens an XML declaration ("<?" and the target "xml").
    static bool startsXmlDeclaration(const QString& text, int at);

    // The text of the bytes as the reader reads it, decoded once in the encoding Qt's reader ends
    // up with for them: the one a byte order mark or the pattern of the first "<" shows (UTF-8
    // without either), or else the one the XML declaration names, as a reader of Qt's reads the
    // declaration (the last name, when it names several). A declaration written in another
    // encoding than the text behind it so turns into characters no document may start with.
    static QString decoded(const QByteArray& bytes);
    // The same in the encoding the first bytes show, whatever a declaration names: for bytes
    // whose declared encoding must not be looked up at all.
    static QString decodedByFirstBytes(const QByteArray& bytes);

private:
    Q_DISABLE_COPY(OutsideXmlReader)
    void read(const QString& text);
};

} // namespace Kestrum
