#pragma once

#include <QDateTime>
#include <QString>

// Date-time text as machines and configuration files write it: ISO 8601 (with or without
// milliseconds), "yyyy-MM-dd HH:mm:ss:zzz", "yyyy-MM-dd HH:mm:ss.zzz" or "yyyy-MM-dd HH:mm:ss".
// A null date-time when no form fits.
QDateTime stringToTime(const QString& text);

// The current local time, as QDateTime::currentDateTime() gives it. Calls within the same
// millisecond share one reading: each local-time reading makes the C library look at the zone
// file again, several times, and datasets arrive faster than that.
QDateTime currentLocalTime();

// Boolean words in any case, German ones included ("TRUE", "YES", "WAHR", "JA", "1" and
// "FALSE", "NO", "FALSCH", "NEIN", "0"). ok tells whether the text was such a word at all.
bool stringToBool(const QString& text, bool& ok);
