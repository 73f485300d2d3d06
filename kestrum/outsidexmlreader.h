#pragma once

#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QIODevice>
#include <QScopedPointer>
#include <QString>
#include <QXmlStreamReader>

namespace Kestrum {

// The one way this system reads XML that came from outside (a peer's packet, an event's or an
// answer's content, a file). A document is looked at in one linear pass before the reader parses
// any of it, and refused when it holds:
// - a document type declaration: entities declared there would be expanded without a bound on
//   their total, and parameter entities already while the declaration itself is read, so even
//   stopping at the reader's DTD token comes too late;
// - the character U+0000, which no XML document may hold, and which a text spelling UTF-16 or
//   UTF-32 code units as characters is full of;
// - a start tag with more than c_maxAttributes attributes (namespace declarations not counted):
//   the reader compares each attribute of a tag with every earlier one, name and namespace;
// - a name in a tag longer than c_maxNameLength characters, a namespace URI longer than
//   c_maxNamespaceUriLength, or namespace URIs in scope of more than c_maxNamespaceCharacters
//   characters together: the reader compares names and the URIs of the attributes it compares,
//   so with the attribute bound these keep the cost of every tag within a constant of its size;
// - more than c_maxNamespaceDeclarations namespace declarations in scope at once: the reader
//   looks up every element's and attribute's namespace through all of them;
// - elements nested deeper than c_maxDepth: the DOM parser takes time in the square of the depth
//   and overflows its stack at some ten thousand levels, the stream reader keeps every level.
// The lengths are counted as written, entity and character references included, so they hold
// at least what the reader makes of them.
// A refused reader stands on an error from the start: every read gives QXmlStreamReader::Invalid
// and refusal() says why.
//
// The check and the reader read one and the same text. Handed bytes, Qt's reader would read the
// XML declaration in the encoding it guessed from the first bytes, then decode all bytes again
// in the encoding the declaration names and go on at the same character index, so it would skip
// or read twice what a check had read once. Handed text through addData(), it would turn the
// text into UTF-8 and guess the encoding of those bytes again. Bytes are therefore decoded once,
// here, and the reader reads that text: as UTF-16 behind a byte order mark, straight out of the
// text, when it holds no XML declaration that could make the reader decode anew; otherwise through
// the reader's own constructor, which fixes its decoder to the UTF-8 it turns the text into.
class KESTRUM_EXPORT OutsideXmlReader : public QXmlStreamReader
{
public:
    enum class Refusal
    {
        None,
        DocumentType,
        NullCharacter,
        Attributes,
        NamespaceDeclarations,
        Depth,
        NameLength,
        NamespaceUriLength,
        NamespaceCharacters,
    };

    // DQP records carry a handful of attributes (the richest some twenty) and no namespaces; an
    // honest peer stays far below these. The reader's work on a tag grows with the square of its
    // attributes: at 256, a packet of such tags took the reader seconds per 16 MiB.
    static constexpr int c_maxAttributes = 64;
    static constexpr int c_maxNamespaceDeclarations = 32;
    // DQP records nest their contents a few levels deep.
    static constexpr int c_maxDepth = 256;
    // Their names are words of some thirty characters.
    static constexpr int c_maxNameLength = 256;
    // A namespace URI names a schema in a few dozen characters; none is needed at all.
    static constexpr int c_maxNamespaceUriLength = 1024;
    static constexpr int c_maxNamespaceCharacters = 4096;

    explicit OutsideXmlReader(const QString& text);
    // Reads decoded(bytes).
    explicit OutsideXmlReader(const QByteArray& bytes);

    // Why this reader was refused; Refusal::None when it reads.
    Refusal refusal() const { return m_refusal; }
    // The text this reader reads, as it was checked; empty when it was refused.
    const QString& text() const { return m_text; }
    // The text an OutsideXmlReader reads, for code that is handed any reader: the records cut
    // what they keep out of it instead of writing it anew. Null for any other reader.
    static const QString* textOf(const QXmlStreamReader& reader);
    // Whether this reader was refused for a document type declaration.
    bool holdsDtd() const { return m_refusal == Refusal::DocumentType; }

    // Why the text, taken as it stands (as QDomDocument takes it), is refused.
    static Refusal refusal(const QString& text);
    // What a refusal holds, for a log line: "it holds ...".
    static QString refusalText(Refusal refusal);
    // The characters of the namespace URIs the start tag whose "<" stands at `at` declares, as
    // the check counts them against c_maxNamespaceCharacters: as they are spelled there.
    static int declaredCharacters(const QString& text, int at);

    // Whether the text holds markup that starts with "<!" other than a comment or a CDATA
    // section, anywhere: a DOCTYPE is refused also inside an element, where the reader would read
    // all of it before reporting it as misplaced.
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
    // whose declared encoding must not be looked up at all. `invalid`, when given, receives the
    // number of byte sequences that were not valid in that encoding and became replacement
    // characters.
    static QString decodedByFirstBytes(const QByteArray& bytes, int* invalid = nullptr);

private:
    Q_DISABLE_COPY(OutsideXmlReader)
    struct Checked
    {
        QString text;
        Refusal refusal;
        // Whether the text holds an XML declaration.
        bool declaration;
    };
    static Checked checked(const QString& text);
    explicit OutsideXmlReader(const Checked& checked);

    Refusal m_refusal = Refusal::None;
    QString m_text;
    // Qt's reader has no virtual function; its entity resolver is the one object of ours it
    // carries, and through it textOf() finds the text.
    QScopedPointer<QXmlStreamEntityResolver> m_textHolder;
    QScopedPointer<QIODevice> m_device;
};

} // namespace Kestrum
