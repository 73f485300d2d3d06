#pragma once

#include "kestrum/kestrum_export.h"

#include <QString>
#include <QVariant>

namespace Kestrum {

enum class Unit : int {
    NONE = 0,
    MM = 1,
    CM = 2,
    M = 3,
    INCH = 4,
    FT = 5,
    MM2 = 6,
    CM2 = 7,
    M2 = 8,
    SQFT = 9,
    MM3 = 10,
    CM3 = 11,
    M3 = 12,
    BF = 13,  // 144 cubic inches
    MBF = 14, // a thousand board feet
    PCS = 15,
    PERCENT = 16,
    PIXEL = 17,
};

enum MeasurementSystem { METRIC = 0, IMPERIAL = 1, UNKNOWN_MEASUREMENT_SYSTEM = -1 };

enum Dimension { NO_DIMENSION = 0, LENGTH = 1, AREA = 2, VOLUME = 3 };

// A number of decimals, or Auto to let the formatting choose.
enum class Precision : int { Auto = 1024 };

// Row = source unit, column = target unit: a value times the entry is the value in the target.
KESTRUM_EXPORT extern const double lengthConversion[5][5];
KESTRUM_EXPORT extern const double areaConversion[4][4];
KESTRUM_EXPORT extern const double volumeConversion[5][5];

KESTRUM_EXPORT Unit toUnit(const QString& text);
KESTRUM_EXPORT QString toString(Unit unit, bool upper = false);
KESTRUM_EXPORT bool isValid(Unit unit);

KESTRUM_EXPORT MeasurementSystem measurementSystem(Unit unit);
KESTRUM_EXPORT MeasurementSystem measurementSystem(const QString& unit);
KESTRUM_EXPORT MeasurementSystem toMeasurementSystem(const QString& text);
KESTRUM_EXPORT QString toString(MeasurementSystem system);
KESTRUM_EXPORT bool isMetric(Unit unit);
KESTRUM_EXPORT bool isMetric(const QString& unit);
KESTRUM_EXPORT bool isImperial(Unit unit);
KESTRUM_EXPORT bool isImperial(const QString& unit);
KESTRUM_EXPORT bool isDimension(Unit unit);
KESTRUM_EXPORT bool isDimension(const QString& unit);

KESTRUM_EXPORT bool isLength(Unit unit);
KESTRUM_EXPORT bool isArea(Unit unit);
KESTRUM_EXPORT bool isVolume(Unit unit);
KESTRUM_EXPORT Dimension toDimension(Unit unit);
KESTRUM_EXPORT Dimension toDimension(const QString& unit);
KESTRUM_EXPORT bool isSmallMetric(Unit unit);
KESTRUM_EXPORT bool isMediumMetric(Unit unit);
KESTRUM_EXPORT bool isBigMetric(Unit unit);

KESTRUM_EXPORT bool isCompatible(Unit a, Unit b);
KESTRUM_EXPORT bool isCompatible(const QString& a, const QString& b);
KESTRUM_EXPORT bool isSameSystem(Unit a, Unit b);
KESTRUM_EXPORT bool isSameSystem(const QString& a, const QString& b);
KESTRUM_EXPORT Unit relatedUnit(Unit unit);
KESTRUM_EXPORT QString relatedUnit(const QString& text);

KESTRUM_EXPORT QString value(const QString& value, const QString& unit);
KESTRUM_EXPORT QString value(const QVariant& value, Unit unit, int precision);
KESTRUM_EXPORT QString value(const QVariant& value, Unit unit, Precision precision, bool fine);
KESTRUM_EXPORT QString localeValue(const QVariant& value, Unit unit, int precision);
KESTRUM_EXPORT QString localeValue(const QVariant& value, Unit unit, Precision precision,
                                   bool fine);

// Table conversions; a unit outside the table's dimension leaves the value unchanged.
KESTRUM_EXPORT double convertLength(double value, Unit from, Unit to);
KESTRUM_EXPORT double convertArea(double value, Unit from, Unit to);
KESTRUM_EXPORT double convertVolume(double value, Unit from, Unit to);
KESTRUM_EXPORT double convertLengthInverse(double value, Unit from, Unit to);
KESTRUM_EXPORT double convertAreaInverse(double value, Unit from, Unit to);
KESTRUM_EXPORT double convertVolumeInverse(double value, Unit from, Unit to);

// Converts between compatible units of one dimension; any other value comes back unchanged.
KESTRUM_EXPORT QVariant convert(const QVariant& value, Unit from, Unit to);
KESTRUM_EXPORT QVariant convertInverse(const QVariant& value, Unit from, Unit to);

// Converted, rounded and formatted.
KESTRUM_EXPORT QString convertLength(double value, Unit from, Unit to, Precision precision);
KESTRUM_EXPORT QString convertArea(double value, Unit from, Unit to, Precision precision);
KESTRUM_EXPORT QString convertVolume(double value, Unit from, Unit to, Precision precision);
KESTRUM_EXPORT QString convertLengthInverse(double value, Unit from, Unit to, int precision);
KESTRUM_EXPORT QString convertAreaInverse(double value, Unit from, Unit to, int precision);
KESTRUM_EXPORT QString convertVolumeInverse(double value, Unit from, Unit to, int precision);

// Reads a length in millimetres or inches, or a percentage, from text.
KESTRUM_EXPORT bool convertLength(const QString& text, Unit unit, double& value, Unit& valueUnit,
                                  Unit& textUnit, int precision);

// Rounded to a number of decimals (at most 12), a half upward.
KESTRUM_EXPORT double round(double value, int decimals);

class UnitStringsPrivate;

// The unit texts: display texts, upper-case names and the pattern that finds a unit in a text.
class KESTRUM_EXPORT UnitStrings
{
public:
    UnitStrings();
    ~UnitStrings();

    static QString toString(Unit unit, bool upper);
    // The value with the unit appended, unless it already names one.
    static QString value(const QString& value, const QString& unit);

private:
    UnitStringsPrivate* const d_ptr;
    Q_DISABLE_COPY(UnitStrings)
};

} // namespace Kestrum
