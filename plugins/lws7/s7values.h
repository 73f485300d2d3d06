#pragma once

// Turning the bytes of a maintenance or condition block into the figures and texts the poller
// reports. Every read goes through the client layer's bounded helpers, so no description, however
// odd, makes the poller read outside the buffer it received.

#include "plugins/lws7/s7machinedescription.h"

#include <QString>

#include <cstdint>
#include <optional>

// One 22-byte maintenance record: unit code, limits, actual and total value, raw.
struct lwS7MaintenanceRecord
{
    qint16 unitCode = 0;
    quint32 warning = 0;
    quint32 critical = 0;
    quint32 actual = 0;
    quint32 total = 0;
};

// The record at byte pos; nothing when it does not lie wholly inside the buffer.
std::optional<lwS7MaintenanceRecord> decodeMaintenanceRecord(const uint8_t* buffer, int length,
                                                             int pos);

// Unit texts and single-precision factor of a maintenance unit code; known is false for a code
// the system cannot convert (factor 1, empty texts).
struct lwS7MaintenanceUnit
{
    QString unit = QStringLiteral("");
    QString unitCode = QStringLiteral("");
    float factor = 1.0f;
    bool known = false;
};
lwS7MaintenanceUnit maintenanceUnit(int code);

// raw in single precision times factor, cut toward zero; saturated to the 32-bit range, since a
// product at the top of the range does not convert to an integer.
quint32 scaleMaintenanceValue(quint32 raw, float factor);

// The text of a condition value at its offset in the block. A value that reaches past the buffer
// is clamped: texts keep the bytes inside it, numbers read as the empty text. supported is false
// for a data type the poller cannot read.
QString conditionValueText(const lwS7StaticConditionDefinition& definition, const uint8_t* buffer,
                           int length, bool* supported);

// One number when low equals high, else "low:high"; numbers with 6 significant digits.
QString conditionRangeText(double low, double high);
