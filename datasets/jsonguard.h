#pragma once

#include <QByteArray>
#include <QString>

// Qt's JSON parser leaks an object or array value when the same member name stands again later
// in that object, so a peer that repeats names could grow this process's memory with every
// message. Text from outside is checked with this before it reaches the parser.
//
// Finds the first member name that stands again in one object after an object or array value,
// scanning in one pass and tolerating malformed text; `key` gets the decoded name and `offset`
// the byte offset of its second occurrence. A repeated name after a plain value is not reported:
// the parser keeps the last value and loses nothing.
bool findDuplicateKey(const QByteArray& json, QString* key, int* offset);
