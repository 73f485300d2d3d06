/*
 * Decodes maintenance records and condition values from a received block and turns them into the
 * numbers and texts the poller reports. Each read passes a length (the whole buffer, or the end of
 * one value) to the s7 getters, which return nothing when the bytes do not fit, and a failed read
 * becomes an absent record or an empty text. Maintenance values pass through maintenanceUnit and
 * scaleMaintenanceValue; condition values and limits are formatted with the same six-digit number
 * text.
 */
#include "plugins/lws7/s7values.h"

#include "s7buffer.h"

#include <algorithm>
#include <cmath>
#include <string>

std::optional<lwS7MaintenanceRecord> decodeMaintenanceRecord(const uint8_t* buffer, int length,
                                                             int pos)
{
    // The record spans bytes pos to pos + 21: a 16-bit unit code, then 32-bit fields at offsets 2,
    // 6, 14 and 18; bytes 10 to 13 are not read.
    const auto unitCode = s7::getIntAt(buffer, length, pos);
    const auto warning = s7::getUDIntAt(buffer, length, pos + 2);
    const auto critical = s7::getUDIntAt(buffer, length, pos + 6);
    const auto actual = s7::getUDIntAt(buffer, length, pos + 14);
    const auto total = s7::getUDIntAt(buffer, length, pos + 18);
    // A single field outside the buffer discards the whole record, so a record cut off at the
    // buffer's end yields nothing rather than a partial one.
    if (!unitCode || !warning || !critical || !actual || !total)
        return std::nullopt;
    return lwS7MaintenanceRecord{*unitCode, *warning, *critical, *actual, *total};
}

lwS7MaintenanceUnit maintenanceUnit(int code)
{
    switch (code) {
    // The factor is applied to raw values by scaleMaintenanceValue, e.g. raw 90 with factor 1/60
    // gives 1.5, cut to 1.
    case 0:
        return {QStringLiteral("Stunden"), QStringLiteral("HUR"), 1.0f / 60.0f, true};
    case 1:
        return {QStringLiteral("Meter"), QStringLiteral("MTR"), 1.0f / 1000.0f, true};
    // An unknown code keeps the struct defaults: factor 1 and known false.
    default:
        return {};
    }
}

quint32 scaleMaintenanceValue(quint32 raw, float factor)
{
    const float product = std::trunc(float(raw) * factor);
    // Written as not-greater-than so that zero, negative and NaN products all give 0.
    if (!(product > 0.0f))
        return 0;
    // 4294967296 is the first float at or above 2^32 - 1.
    if (product >= 4294967296.0f)
        return 4294967295u;
    return quint32(product);
}

namespace {

QString number(double value)
{
    // Six significant digits, so 1234567.0 becomes "1.23457e+06".
    return QString::number(value, 'g', 6);
}

QString utf8(const std::optional<std::string>& bytes)
{
    return bytes ? QString::fromUtf8(bytes->data(), int(bytes->size())) : QString();
}

} // namespace

QString conditionValueText(const lwS7StaticConditionDefinition& definition, const uint8_t* buffer,
                           int length, bool* supported)
{
    *supported = true;
    const int pos = definition.offset;
    // A value never reads into its neighbour: the buffer ends where the value ends.
    const int end = int(std::min<qint64>(length, qint64(pos) + std::max(definition.size, 0)));
    switch (definition.datatype) {
    case E_S7Bool: {
        const auto value = s7::getBitAt(buffer, end, pos, definition.bit);
        return value ? (*value ? QStringLiteral("True") : QStringLiteral("False")) : QString();
    }
    case E_S7Int: {
        const auto value = s7::getIntAt(buffer, end, pos);
        return value ? QString::number(*value) : QString();
    }
    case E_S7DInt: {
        const auto value = s7::getDIntAt(buffer, end, pos);
        return value ? QString::number(*value) : QString();
    }
    case E_S7LInt: {
        const auto value = s7::getLIntAt(buffer, end, pos);
        return value ? QString::number(qint64(*value)) : QString();
    }
    case E_S7UInt: {
        const auto value = s7::getUIntAt(buffer, end, pos);
        return value ? QString::number(*value) : QString();
    }
    case E_S7UDInt: {
        const auto value = s7::getUDIntAt(buffer, end, pos);
        return value ? QString::number(*value) : QString();
    }
    case E_S7ULInt: {
        const auto value = s7::getULIntAt(buffer, end, pos);
        return value ? QString::number(quint64(*value)) : QString();
    }
    case E_S7Real: {
        const auto value = s7::getRealAt(buffer, end, pos);
        return value ? number(double(*value)) : QString();
    }
    case E_S7LReal: {
        const auto value = s7::getLRealAt(buffer, end, pos);
        return value ? number(*value) : QString();
    }
    case E_S7Char:
        // Reads every byte from pos to end, so a char value cut by the buffer keeps its leading
        // bytes.
        return utf8(s7::getCharsAt(buffer, end, pos, std::max(0, end - pos)));
    case E_S7String:
        return utf8(s7::getStringAt(buffer, end, pos));
    default:
        *supported = false;
        return QString();
    }
}

QString conditionRangeText(double low, double high)
{
    // Exact comparison: limits that differ only in digits beyond the sixth still print as a range
    // with equal-looking ends.
    if (low == high)
        return number(low);
    return QStringLiteral("%1:%2").arg(number(low), number(high));
}
