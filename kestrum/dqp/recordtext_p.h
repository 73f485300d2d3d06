#pragma once

#include "kestrum/kestrum_export.h"
#include "kestrum/outsidexmlreader.h"

#include <QScopedPointer>
#include <QString>
#include <QVector>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

// The text a received record keeps of what it read: one element with its tags, or the elements
// and the insides of elements it takes from an answer, one after the other inside an element of
// its own (the wrapper).
//
// What the peer sent is cut out of the text the reader reads (OutsideXmlReader::textOf), not
// written anew: a writer escaped what the reader had unescaped and declared a namespace from
// outside again on every element that used it, so what it wrote grew without bound over what
// was read. Added is only what the cut-out needs to stand on its own: the namespace declarations
// it uses from outside, once, on the outermost element kept (the wrapper, if there is one), and
// end tags for the elements a parse error or a stop left open. So the text is never longer than
// what was read plus c_maxAddedCharacters, and it passes the reader's check wherever its source
// did: the declarations in scope are the same or fewer, each written no longer than it stood.
// The insides of several elements (the Nacks of one answer) are kept only as far as their
// declarations together stay within the reader's bounds.
//
// A reader of the caller's own, whose text the library does not know, is copied token by token
// through Qt's writer.
class KESTRUM_EXPORT RecordText
{
public:
    // What the declarations from outside and the end tags of a cut-short element add at most:
    // the declarations in scope as long as they may be written, and a closing tag for every
    // level there may be.
    static constexpr int c_maxAddedCharacters =
        OutsideXmlReader::c_maxNamespaceDeclarations *
            (int(sizeof " xmlns=\"\"") - 1 + OutsideXmlReader::c_maxNameLength) +
        OutsideXmlReader::c_maxNamespaceCharacters +
        (OutsideXmlReader::c_maxDepth + 1) *
            (int(sizeof "</>") - 1 + OutsideXmlReader::c_maxNameLength);

    // `wrapper` names the element of our own around what is kept; empty for one element kept as
    // it stands.
    RecordText(const QXmlStreamReader& reader, const QString& wrapper);
    ~RecordText();

    // Read the element the reader stands on to its end tag, looking for a stop as they go, and
    // keep it with its tags, or only what lies between them. False when a parse error, a stop or
    // the bounds on namespaces cut it short; what was read up to there is kept, closed again.
    bool keepElement(QXmlStreamReader& reader);
    bool keepInside(QXmlStreamReader& reader);

    // Everything kept, the wrapper closed; the record keeps nothing of it.
    QString take();

private:
    Q_DISABLE_COPY(RecordText)

    // A stretch of the source and the end tags that close what it left open.
    struct Piece
    {
        int from;
        int to;
        QString closing;
    };
    struct Declaration
    {
        QString prefix;
        QString uri;
    };
    // A declaration inside what is kept, at its depth there. The first of a tag holds the
    // characters the tag spends on the URIs it declares, as the source spells them.
    struct LocalDeclaration
    {
        int depth;
        QString prefix;
        int characters;
    };

    bool keep(QXmlStreamReader& reader, bool withTags);
    void declareFromOutside(const QStringRef& prefix, const QStringRef& uri,
                            const QVector<LocalDeclaration>& local);
    QString declarations() const;

    const QString* const m_source;
    const QString m_wrapper;
    QVector<Piece> m_pieces;
    QVector<Declaration> m_fromOutside;
    int m_fromOutsideCharacters = 0;
    // The most declarations, and characters of their URIs, in scope inside any element kept so
    // far, the wrapper's aside.
    int m_mostDeclaredInside = 0;
    int m_mostCharactersInside = 0;
    // Where the kept element's name ends, for its declarations from outside (without wrapper).
    int m_nameEnd = -1;
    // Only for a reader whose text is not known.
    QString m_written;
    QScopedPointer<QXmlStreamWriter> m_writer;
};

} // namespace DQP
} // namespace Kestrum
