#pragma once

#include <QDateTime>
#include <QString>
#include <QStringRef>

#include <cstddef>

class QXmlStreamReader;

// Reading steps the parsers share: for the list answers the line warnings, the root's serial and
// time and the walk from item to item; for the events the texts they must carry; for the
// woodworking elements the serial; and the element tables that map names to record members.

// A warning about a list answer; the pattern's "%1" is the device, "%2" the reader's line.
void warnAtListLine(const char* pattern, const QString& deviceID, const QXmlStreamReader& reader);

// Reads SERIAL and TIME from the list's root element, on which the reader stands. False, with a
// warning naming the list, when either is missing: an empty serial would send every later record
// of the device to machine "".
bool readListRoot(const QXmlStreamReader& reader, const QString& deviceID, const char* list,
                  QString* serial, QDateTime* timestamp);

// Moves the reader to the next item of the list that carries an ID attribute; false at the
// list's end. Other elements, and with the warning (see warnAtListLine) items without ID, are
// passed over whole, so that the items after them still arrive.
bool readNextListItem(QXmlStreamReader& reader, const char* item, const QString& deviceID,
                      const char* idMissing);

// The serial every woodworking element carries; an empty one counts as missing, since it would
// name no machine.
bool readWwSerial(const QXmlStreamReader& reader, QString* serial);

// A row of an element table: the element's name and the record member it fills.
template <typename Record, typename Member> struct ElementRow
{
    const char* element;
    Member Record::*member;
};

// The row of a table of elements (rows with an `element` name) that names this element, or null.
template <typename Row, std::size_t N>
const Row* rowFor(const Row (&rows)[N], const QStringRef& name)
{
    for (const Row& row : rows) {
        if (name == QLatin1String(row.element))
            return &row;
    }
    return nullptr;
}

// Reads the element's text into *text. False, with the warning (its "%1" the source), when the
// text is empty: the event parsers drop a record that lacks it.
bool readRequiredText(QXmlStreamReader& reader, const QString& source, const char* missing,
                      QString* text);
