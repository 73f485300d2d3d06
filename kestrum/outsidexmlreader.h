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
class KESTRUM_EXPORT OutsideXmlReader : public QXmlStreamReader
{
public:
    explicit OutsideXmlReader(const QString& text);
    // Bytes are looked at in the encoding the reader itself would choose (byte order mark, the
    // declaration's "encoding", else UTF-8).
    explicit OutsideXmlReader(const QByteArray& bytes);

    // Whether this reader was refused for a document type declaration.
    bool holdsDtd() const;

    // Whether the document holds markup that starts with "<!" other than a comment or a CDATA
    // section, anywhere: a DOCTYPE is refused also inside an element, where the reader would
    // read all of it before reporting it as misplaced.
    static bool holdsDtd(const QString& text);
    static bool holdsDtd(const QByteArray& bytes);

private:
    Q_DISABLE_COPY(OutsideXmlReader)
    OutsideXmlReader(const QString& text, bool refused);
    OutsideXmlReader(const QByteArray& bytes, bool refused);
    void refuse();
};

} // namespace Kestrum
