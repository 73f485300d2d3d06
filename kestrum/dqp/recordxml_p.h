#pragma once

#include "kestrum/kestrum_export.h"
#include "kestrum/outsidetext_p.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

// Attribute values end at their first NUL character, as they do in the C strings peers write.
QString attributeText(const QString& value);

// Writes the nodes of an XML fragment through the writer. A fragment that breaks off leaves its
// nodes up to the error written and the elements it opened closed again, so the record element
// around it still ends where it should and the packet stays well-formed.
bool writeFragment(const QString& fragment, QXmlStreamWriter& writer);

// Copies the element the reader stands on (with its own tags when withCurrent) into the writer.
// Unlike a plain token copy, elements that a parse error left open are closed again, so the
// wrapper a received answer is read into stays well-formed.
bool copyElement(QXmlStreamReader& reader, QXmlStreamWriter& writer, bool withCurrent);

// The element the reader stands on as text, tags included, closed as copyElement closes it.
QString elementText(QXmlStreamReader& reader);

// Every child element of the document's root, each with its own tags; one empty text when there
// is none.
QStringList childElementTexts(const QString& document);

// The normalised slot text and the method name it names, without the code digit of the slot
// macro.
QByteArray normalizedSlot(const QString& slot, QString* name);

} // namespace DQP
} // namespace Kestrum
