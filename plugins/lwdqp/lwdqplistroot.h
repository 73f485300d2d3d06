#pragma once

#include <QDateTime>
#include <QString>

class QXmlStreamReader;

// What the list answers share: warnings that name the answering device and the reader's line,
// and the root element's serial and time.

// A warning about a list answer; the pattern's "%1" is the device, "%2" the reader's line.
void warnAtListLine(const char* pattern, const QString& deviceID, const QXmlStreamReader& reader);

// Reads SERIAL and TIME from the list's root element, on which the reader stands. False, with a
// warning naming the list, when either is missing: an empty serial would send every later record
// of the device to machine "".
bool readListRoot(const QXmlStreamReader& reader, const QString& deviceID, const char* list,
                  QString* serial, QDateTime* timestamp);
