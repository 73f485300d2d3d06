#pragma once

#include "kestrum/kestrum_export.h"

#include <QString>

class QIODevice;
class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {

// Token copy of the reader's current element content (with the element itself when withCurrent)
// into the writer; true when neither reader nor writer reports an error. The reader is left on
// the current element's end tag.
KESTRUM_EXPORT bool writeTree(QXmlStreamReader& reader, QXmlStreamWriter& writer,
                              bool withCurrent = false, bool autoFormatting = false);

// The same copy into a new string; whatever was copied up to an error.
KESTRUM_EXPORT QString writeTree(QXmlStreamReader& reader, bool withCurrent = false,
                                 bool autoFormatting = false);

// Writes the nodes of an XML fragment (any number of top-level nodes, text included) into the
// writer; false for a fragment that is not well-formed.
KESTRUM_EXPORT bool writeTree(const QString& fragment, QXmlStreamWriter& writer,
                              bool autoFormatting = false);

// The current element's text exactly as it stands in the source the reader reads.
KESTRUM_EXPORT QString writeTree(QXmlStreamReader& reader, const QString& source,
                                 bool withCurrent = false);
KESTRUM_EXPORT QString writeTree(QXmlStreamReader& reader, QIODevice* device,
                                 bool withCurrent = false);

// One element named tag around the content fragment; empty on failure.
KESTRUM_EXPORT QString writeTextElement(const QString& tag, const QString& content);

} // namespace Kestrum
