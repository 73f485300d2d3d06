#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

// Helpers of the row builders: how record fields become the values of an upload row.
namespace OstrelRows {

// A record time as sent: in its own zone, empty when invalid.
QString timeText(const QDateTime& time);
// The low and high bound of a condition range text, read as single-precision numbers.
QPair<float, float> rangeBounds(const QString& text);
// The low 32 bits of a whole number, as a real's integral part; 0 when not finite.
quint32 low32Bits(double value);

} // namespace OstrelRows

// A row as the "data" array of the upload envelope: texts as strings, numbers as numbers
// (single-precision values widened), booleans as booleans, an empty value as null.
QJsonArray rowToJson(const QList<QVariant>& row);
// The same array as compact JSON text, in which whole numbers keep every digit, also beyond
// what a double holds exactly.
QByteArray rowToJsonText(const QList<QVariant>& row);
