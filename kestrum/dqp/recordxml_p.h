#pragma once

#include "outsidetext/outsidetext.h"
#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QPair>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <initializer_list>

namespace Kestrum {
namespace DQP {

// Attribute values end at their first NUL character, as they do in the C strings peers write.
QString attributeText(const QString& value);

// Writes the nodes of an XML fragment through the writer. A fragment that breaks off leaves its
// nodes up to the error written and the elements it opened closed again, so the record element
// around it still ends where it should and the packet stays well-formed.
bool writeFragment(const QString& fragment, QXmlStreamWriter& writer);

// Whether the thread that reads was asked to stop: the connector's destruction asks, so that it
// does not wait until a large packet has been read to its end. When it was, the reader is put on
// an error, so every loop over it ends as at a parse error.
bool stopReading(QXmlStreamReader& reader);
// Whether the reader stands on the error stopReading() put it on.
KESTRUM_EXPORT bool readingStopped(const QXmlStreamReader& reader);

// Asks stopReading() each time the reader has read another c_charactersPerLook characters: by
// work done, not by tokens, since one token may be a tag of many attributes. Within the
// reader's bounds no stretch of that many characters costs it more than a fraction of a
// millisecond, so a stop comes within moments.
class KESTRUM_EXPORT StopLook
{
public:
    static constexpr qint64 c_charactersPerLook = 4096;

    explicit StopLook(const QXmlStreamReader& reader);
    // Whether the reader was stopped; then it stands on the error stopReading() put it on.
    bool stopped(QXmlStreamReader& reader);
    // The reader's next token, looking for a stop first: Invalid once it was stopped.
    QXmlStreamReader::TokenType next(QXmlStreamReader& reader);

private:
    qint64 m_next;
};

// Reads on to the next start element, as QXmlStreamReader::readNextStartElement() does, asking
// stopReading() as it goes: comments and processing instructions between two elements are many
// tokens the reader's own call would read without coming back.
KESTRUM_EXPORT bool nextStartElement(QXmlStreamReader& reader);

// Skips the element the reader stands on, as QXmlStreamReader::skipCurrentElement() does, asking
// stopReading() as it goes.
KESTRUM_EXPORT void skipElement(QXmlStreamReader& reader);

// The element the reader stands on as text, tags included, as RecordText keeps it.
KESTRUM_EXPORT QString elementText(QXmlStreamReader& reader);

// Every child element of the document's root, each with its own tags; one empty text when there
// is none.
QStringList childElementTexts(const QString& document);

// The "Event" element that names an event kind a device publishes or subscribes to: the type and
// each optional attribute trimmed, the empty ones left out. Nothing without a type.
void writeEventKind(QXmlStreamWriter& writer, const QString& type,
                    std::initializer_list<QPair<QString, QString>> optional);

// The record's own element as text, as its write() puts it into a packet.
template <typename Record> QString recordXml(const Record& record)
{
    QString text;
    QXmlStreamWriter writer(&text);
    record.write(writer);
    return text;
}

// The writer a record keeps for one of its texts, made on first use; it appends to the text.
QXmlStreamWriter* textWriter(QScopedPointer<QXmlStreamWriter>& writer, QString* text);

// The normalised slot text and the method name it names, without the code digit of the slot
// macro.
QByteArray normalizedSlot(const QString& slot, QString* name);

} // namespace DQP
} // namespace Kestrum
