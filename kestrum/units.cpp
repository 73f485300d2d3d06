/*
 * Converts, classifies and formats measurement units. A Unit is an index into the text tables and,
 * by fixed index ranges, into one of three conversion tables. toUnit() maps free text back to a
 * Unit by testing letter groups in an order where longer names come before the shorter ones they
 * contain. Conversions multiply by the table entry for a from/to pair, or divide for the inverse,
 * and leave values with no entry unchanged. Formatting resolves Precision::Auto to a count of
 * decimals, rounds a half upward and prints fixed notation, in C form or in the application's
 * locale.
 */
#include "kestrum/units.h"
#include "kestrum/units_p.h"

#include "kestrum/coreapplication.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace Kestrum {

// Rows and columns follow the enum order MM, CM, M, INCH, FT, hence index(unit) - 1 in
// tableEntry(); entry [i][j] times a value in unit i gives it in unit j.
const double lengthConversion[5][5] = {
    {1.0, 0.1, 0.001, 0.03937007874015748, 0.0032808398950131237},
    {10.0, 1.0, 0.01, 0.3937007874015748, 0.03280839895013124},
    {1000.0, 100.0, 1.0, 39.37007874015748, 3.280839895013124},
    {25.4, 2.54, 0.0254, 1.0, 0.08333333333333333},
    {304.79999999999995, 30.479999999999997, 0.30479999999999996, 12.0, 1.0},
};

// Rows and columns are MM2, CM2, M2, SQFT, offset by 6 from the enum.
const double areaConversion[4][4] = {
    {1.0, 0.01, 1e-06, 1.0763910416709725e-05},
    {100.0, 1.0, 0.0001, 0.0010763910416709726},
    {1000000.0, 10000.0, 1.0, 10.763910416709725},
    {92903.03999999998, 929.0303999999998, 0.09290303999999998, 1.0},
};

// Rows and columns are MM3, CM3, M3, BF, MBF, offset by 10 from the enum.
const double volumeConversion[5][5] = {
    {1.0, 0.001, 1e-09, 4.2377600065786317e-07, 4.237760006578632e-10},
    {1000.0, 1.0, 1e-06, 0.00042377600065786314, 4.2377600065786317e-07},
    {1000000000.0, 1000000.0, 1.0, 423.77600065786316, 0.4237760006578631},
    {2359737.2159999995, 2359.7372159999995, 0.0023597372159999998, 1.0, 0.001},
    {2359737215.9999995, 2359737.2159999995, 2.3597372159999996, 1000.0, 1.0},
};

namespace {

// Index d holds ten to the power d, so round() gets its factor by lookup; 12 is the largest count
// it supports.
const double c_powersOfTen[13] = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                  1e7, 1e8, 1e9, 1e10, 1e11, 1e12};

// Each text table has one entry per Unit value, NONE through PIXEL, indexed by the enum's int
// value.
const int c_unitCount = 18;

// Written with escapes, which decodeUnicodeEscapes() turns into characters in the UnitStrings
// constructor; the inch and pcs entries go through translation instead.
const char* const c_displayTexts[c_unitCount] = {
    "",          "mm",        "cm",       "m",    "inch",      "ft",
    "mm\\u00b2", "cm\\u00b2", "m\\u00b2", "sqft", "mm\\u00b3", "cm\\u00b3",
    "m\\u00b3",  "bf",        "mbf",      "pcs",  "%",         "px"};

// ASCII names returned by toString(unit, true); PERCENT and PIXEL are spelled out here, while
// toUnit() also accepts % and PX.
const char* const c_upperTexts[c_unitCount] = {"",    "MM",  "CM",  "M",    "INCH",    "FT",
                                               "MM2", "CM2", "M2",  "SQFT", "MM3",     "CM3",
                                               "M3",  "BF",  "MBF", "PCS",  "PERCENT", "PIXEL"};

// Maps each unit to its counterpart in the other measurement system, metric to imperial and back;
// NONE, PCS, PERCENT and PIXEL map to themselves.
const Unit c_relatedUnits[c_unitCount] = {
    Unit::NONE, Unit::INCH, Unit::INCH, Unit::FT,  Unit::MM,      Unit::M,
    Unit::SQFT, Unit::SQFT, Unit::SQFT, Unit::MM2, Unit::BF,      Unit::BF,
    Unit::MBF,  Unit::MM3,  Unit::M3,   Unit::PCS, Unit::PERCENT, Unit::PIXEL};

int index(Unit unit)
{
    // Casts without a range check; the callers that index tables first go through isValid() or the
    // dimension range tests.
    return static_cast<int>(unit);
}

// Every backslash-u followed by four hexadecimal digits becomes that one character.
QString decodeUnicodeEscapes(const QString& text)
{
    QString result;
    for (int i = 0; i < text.size(); ++i) {
        // The i + 5 < size test keeps all four digits inside the text; a backslash-u too near the
        // end or followed by non-hex digits is copied unchanged.
        if (text.at(i) == QLatin1Char('\\') && i + 5 < text.size() &&
            text.at(i + 1) == QLatin1Char('u')) {
            bool ok = false;
            const ushort code = text.mid(i + 2, 4).toUShort(&ok, 16);
            if (ok) {
                result.append(QChar(code));
                // Skips the u and the four digits; the loop's ++i then steps past the last one.
                i += 5;
                continue;
            }
        }
        result.append(text.at(i));
    }
    return result;
}

QString translated(const char* text)
{
    return QCoreApplication::translate("Kandrel", text);
}

} // namespace

// ---------------------------------------------------------------------------------------------

UnitStrings::UnitStrings() : d_ptr(new UnitStringsPrivate)
{
    // Both lists are built in Unit order so that index(unit) finds each text.
    for (int i = 0; i < c_unitCount; ++i) {
        QString display = decodeUnicodeEscapes(QString::fromLatin1(c_displayTexts[i]));
        // INCH and PCS are the only display texts passed through translation; toUnit() also
        // matches their translated forms.
        if (i == index(Unit::INCH) || i == index(Unit::PCS))
            display = translated(c_displayTexts[i]);
        d_ptr->displayTexts << display;
        d_ptr->upperTexts << QString::fromLatin1(c_upperTexts[i]);
    }
    // Translated texts are matched literally, never read as pattern syntax.
    const QStringList& d = d_ptr->displayTexts;
    // The alternation holds ASCII spellings and the decoded display texts and has no anchors, so
    // it matches wherever any of them appears in a value, a lone m or % included.
    const QString pattern =
        QStringLiteral(
            "(mm|cm|m|inch|ft|mm2|%1|cm2|%2|m2|%3|sqft|mm3|%4|cm3|%5|m3|%6|bf|mbf|%|%7|px)")
            .arg(QRegularExpression::escape(d.at(index(Unit::MM2))),
                 QRegularExpression::escape(d.at(index(Unit::CM2))),
                 QRegularExpression::escape(d.at(index(Unit::M2))),
                 QRegularExpression::escape(d.at(index(Unit::MM3))),
                 QRegularExpression::escape(d.at(index(Unit::CM3))),
                 QRegularExpression::escape(d.at(index(Unit::M3))),
                 QRegularExpression::escape(d.at(index(Unit::PCS))));
    d_ptr->unitPattern.setPattern(pattern);
}

UnitStrings::~UnitStrings()
{
    delete d_ptr;
}

// Two tables, each made on first use and kept for the life of the process: one behind the unit
// texts, one behind value.
QString UnitStrings::toString(Unit unit, bool upper)
{
    static const UnitStrings* const strings = new UnitStrings;
    // An out-of-range unit gives an empty string rather than an index past the lists.
    if (!isValid(unit))
        return QString();
    return upper ? strings->d_ptr->upperTexts.at(index(unit))
                 : strings->d_ptr->displayTexts.at(index(unit));
}

QString UnitStrings::value(const QString& value, const QString& unit)
{
    static const UnitStrings* const strings = new UnitStrings;
    // A blank or whitespace-only value gives an empty string, not the unit alone.
    if (value.trimmed().isEmpty())
        return QString();
    // Example: value("12", "mm") gives "12 mm", while "12 mm" already matches and comes back
    // unchanged.
    if (strings->d_ptr->unitPattern.match(value).hasMatch())
        return value;
    return QStringLiteral("%1 %2").arg(value, unit);
}

// ---------------------------------------------------------------------------------------------

bool isValid(Unit unit)
{
    // NONE, index 0, is valid; only values outside 0 to 17 are not.
    return index(unit) >= 0 && index(unit) < c_unitCount;
}

QString toString(Unit unit, bool upper)
{
    return UnitStrings::toString(unit, upper);
}

Unit toUnit(const QString& text)
{
    // Upper-casing lets the ASCII tests ignore case, while textHas() searches the original text
    // because display texts are compared exactly as written.
    const QString u = text.toUpper().trimmed();
    auto has = [&u](const char* mark) { return u.contains(QLatin1String(mark)); };
    auto textHas = [&text](Unit unit) { return text.contains(toString(unit, false)); };

    // Order matters: MM and CM are tried before M because both contain M, and the 2 and 3 forms
    // before the plain length. Example: "mm2" becomes "MM2", enters here and gives MM2; "cm" skips
    // this branch and gives CM from the next.
    if (has("MM")) {
        if (has("MM2") || textHas(Unit::MM2))
            return Unit::MM2;
        if (has("MM3") || textHas(Unit::MM3))
            return Unit::MM3;
        return Unit::MM;
    }
    if (has("CM")) {
        if (has("CM2") || textHas(Unit::CM2))
            return Unit::CM2;
        if (has("CM3") || textHas(Unit::CM3))
            return Unit::CM3;
        return Unit::CM;
    }
    if (has("M")) {
        if (has("M2") || textHas(Unit::M2))
            return Unit::M2;
        if (has("M3") || textHas(Unit::M3))
            return Unit::M3;
        // MBF has to be tested inside this branch, since a text containing M never reaches the BF
        // test below.
        if (has("MBF"))
            return Unit::MBF;
        return Unit::M;
    }
    if (has("INCH") || u.contains(translated("inch").toUpper()))
        return Unit::INCH;
    // SQFT comes before FT because SQFT contains FT.
    if (has("SQFT"))
        return Unit::SQFT;
    if (has("FT"))
        return Unit::FT;
    if (has("BF"))
        return Unit::BF;
    if (has("PCS") || u.contains(translated("pcs").toUpper()))
        return Unit::PCS;
    if (has("PERCENT") || has("%"))
        return Unit::PERCENT;
    if (has("PIXEL") || has("PX"))
        return Unit::PIXEL;
    // Anything unmatched, an empty text included, gives NONE.
    return Unit::NONE;
}

MeasurementSystem measurementSystem(Unit unit)
{
    // Only length, area and volume units belong to a system; PCS, PERCENT, PIXEL and NONE fall to
    // unknown.
    switch (unit) {
    case Unit::MM:
    case Unit::CM:
    case Unit::M:
    case Unit::MM2:
    case Unit::CM2:
    case Unit::M2:
    case Unit::MM3:
    case Unit::CM3:
    case Unit::M3:
        return METRIC;
    case Unit::INCH:
    case Unit::FT:
    case Unit::SQFT:
    case Unit::BF:
    case Unit::MBF:
        return IMPERIAL;
    default:
        return UNKNOWN_MEASUREMENT_SYSTEM;
    }
}

MeasurementSystem measurementSystem(const QString& unit)
{
    return measurementSystem(toUnit(unit));
}

MeasurementSystem toMeasurementSystem(const QString& text)
{
    // METRIC is tested first; any text containing us in any case, such as US, then counts as
    // imperial.
    if (text.contains(QLatin1String("METRIC"), Qt::CaseInsensitive))
        return METRIC;
    if (text.contains(QLatin1String("IMPERIAL"), Qt::CaseInsensitive) ||
        text.contains(QLatin1String("US"), Qt::CaseInsensitive))
        return IMPERIAL;
    return UNKNOWN_MEASUREMENT_SYSTEM;
}

QString toString(MeasurementSystem system)
{
    switch (system) {
    case METRIC:
        return QStringLiteral("METRIC");
    case IMPERIAL:
        return QStringLiteral("IMPERIAL");
    default:
        return QStringLiteral("UNKNOWN_MEASUREMENT_SYSTEM");
    }
}

bool isMetric(Unit unit)
{
    return measurementSystem(unit) == METRIC;
}
bool isMetric(const QString& unit)
{
    return measurementSystem(unit) == METRIC;
}
bool isImperial(Unit unit)
{
    return measurementSystem(unit) == IMPERIAL;
}
bool isImperial(const QString& unit)
{
    return measurementSystem(unit) == IMPERIAL;
}
bool isDimension(Unit unit)
{
    return measurementSystem(unit) != UNKNOWN_MEASUREMENT_SYSTEM;
}
bool isDimension(const QString& unit)
{
    return isDimension(toUnit(unit));
}

bool isLength(Unit unit)
{
    // These ranges follow the enum order: 1 to 5 are lengths, 6 to 9 areas, 10 to 14 volumes, with
    // BF and MBF among the volumes.
    return index(unit) >= 1 && index(unit) <= 5;
}
bool isArea(Unit unit)
{
    return index(unit) >= 6 && index(unit) <= 9;
}
bool isVolume(Unit unit)
{
    return index(unit) >= 10 && index(unit) <= 14;
}

Dimension toDimension(Unit unit)
{
    if (isLength(unit))
        return LENGTH;
    if (isArea(unit))
        return AREA;
    if (isVolume(unit))
        return VOLUME;
    return NO_DIMENSION;
}

Dimension toDimension(const QString& unit)
{
    return toDimension(toUnit(unit));
}

bool isSmallMetric(Unit unit)
{
    return unit == Unit::MM || unit == Unit::MM2 || unit == Unit::MM3;
}

bool isMediumMetric(Unit unit)
{
    return unit == Unit::CM || unit == Unit::CM2 || unit == Unit::CM3;
}

bool isBigMetric(Unit unit)
{
    return unit == Unit::M || unit == Unit::M2 || unit == Unit::M3;
}

bool isCompatible(Unit a, Unit b)
{
    if (!isValid(a) || !isValid(b))
        return false;
    // Equal units are compatible even with no dimension, so isCompatible(PCS, PCS) is true while
    // PCS with PERCENT is not.
    if (a == b)
        return true;
    return toDimension(a) != NO_DIMENSION && toDimension(a) == toDimension(b);
}

bool isCompatible(const QString& a, const QString& b)
{
    return isCompatible(toUnit(a), toUnit(b));
}

bool isSameSystem(Unit a, Unit b)
{
    return measurementSystem(a) == measurementSystem(b);
}

bool isSameSystem(const QString& a, const QString& b)
{
    return isSameSystem(toUnit(a), toUnit(b));
}

Unit relatedUnit(Unit unit)
{
    return isValid(unit) ? c_relatedUnits[index(unit)] : Unit::NONE;
}

QString relatedUnit(const QString& text)
{
    if (text.isEmpty())
        return QString();
    // The case of the first character picks upper-case names or display texts, for both the search
    // and the replacement.
    const bool upper = text.at(0).category() == QChar::Letter_Uppercase;
    const Unit unit = toUnit(text);
    const QString from = toString(unit, upper);
    // A text naming no unit comes back unchanged.
    if (from.isEmpty())
        return text;
    QString result = text;
    // Example: "10 mm" starts with a digit, so display texts are used and mm is replaced by the
    // display text of INCH; "MM" starts upper case and becomes "INCH". A name not found in that
    // exact case is left as it is.
    return result.replace(from, toString(relatedUnit(unit), upper), Qt::CaseSensitive);
}

// ---------------------------------------------------------------------------------------------

double round(double value, int decimals)
{
    // A negative count leaves the value unrounded.
    if (decimals < 0)
        return value;
    // Counts above 12 are treated as 12.
    const double factor = c_powersOfTen[qMin(decimals, 12)];
    const double scaled = value * factor;
    // A value this large has no decimals left to round; scaling it would give infinity.
    if (!std::isfinite(scaled))
        return value;
    // Adding a half and flooring rounds halves upward, negatives included: 1.25 at one decimal
    // gives floor(13.0) / 10 = 1.3, and -1.25 gives floor(-12.0) / 10 = -1.2.
    return std::floor(scaled + 0.5) / factor;
}

namespace {

int autoDecimals(Unit unit, bool fine)
{
    // Fine precision and imperial units get three decimals, metric two, pieces and pixels none.
    if (fine || isImperial(unit))
        return 3;
    if (isMetric(unit))
        return 2;
    if (unit == Unit::PCS || unit == Unit::PIXEL)
        return 0;
    // Percent, and no unit at all, get two decimals.
    return 2;
}

int resolve(Precision precision, Unit unit, bool fine)
{
    // Any Precision other than Auto is read as its int value, the decimal count itself.
    return precision == Precision::Auto ? autoDecimals(unit, fine) : static_cast<int>(precision);
}

// A double carries no more than 17 significant decimals; more would only be zeros, and a
// huge count makes the formatter allocate gigabytes or abort.
const int c_maxDecimals = 17;

// Fixed notation with exactly the given decimals after rounding; a negative number of decimals
// gives six without rounding.
template <typename Write> QString fixed(double number, int decimals, Write write)
{
    if (decimals < 0)
        return write(number, 6);
    // round() stops at 12 decimals while the written count goes up to c_maxDecimals, so for 15 the
    // value is rounded to 12 places and printed with 15, the last three being zeros.
    return write(round(number, decimals), std::min(decimals, c_maxDecimals));
}

QString cFormat(double number, int decimals)
{
    return fixed(number, decimals, [](double v, int d) { return QString::number(v, 'f', d); });
}

const double* tableEntry(Dimension dimension, Unit from, Unit to)
{
    // Both units must lie in the table's dimension; anything else has no entry.
    if (toDimension(from) != dimension || toDimension(to) != dimension)
        return nullptr;
    switch (dimension) {
    case LENGTH:
        // Example: INCH (4) to MM (1) reads row 3, column 0 of the length table.
        return &lengthConversion[index(from) - 1][index(to) - 1];
    case AREA:
        return &areaConversion[index(from) - 6][index(to) - 6];
    case VOLUME:
        return &volumeConversion[index(from) - 10][index(to) - 10];
    default:
        return nullptr;
    }
}

double multiply(Dimension dimension, double value, Unit from, Unit to)
{
    const double* entry = tableEntry(dimension, from, to);
    // With no entry, as for a unit of another dimension, the value is returned as given.
    return entry ? value * *entry : value;
}

double divide(Dimension dimension, double value, Unit from, Unit to)
{
    const double* entry = tableEntry(dimension, from, to);
    return entry ? value / *entry : value;
}

QString formatted(Dimension dimension, double value, Unit from, Unit to, Precision precision)
{
    const double v = multiply(dimension, value, from, to);
    // Auto here depends only on the target unit, three decimals for imperial and two otherwise,
    // without the fine flag or the zero-decimal case of autoDecimals().
    const int decimals =
        precision == Precision::Auto ? (isImperial(to) ? 3 : 2) : static_cast<int>(precision);
    return cFormat(v, decimals);
}

QString formattedInverse(Dimension dimension, double value, Unit from, Unit to, int precision)
{
    // The precision goes straight to cFormat(), so a negative count prints six decimals unrounded.
    return cFormat(divide(dimension, value, from, to), precision);
}

QVariant guarded(const QVariant& value, Unit from, Unit to, bool inverse)
{
    const Dimension dimension = toDimension(from);
    // Equal units without a dimension, such as PCS to PCS, pass isCompatible() but are stopped by
    // the NO_DIMENSION test, so the original variant comes back with its type.
    if (!isCompatible(from, to) || dimension == NO_DIMENSION)
        return value;
    const double number = value.toDouble();
    return inverse ? divide(dimension, number, from, to) : multiply(dimension, number, from, to);
}

} // namespace

QString value(const QString& value, const QString& unit)
{
    return UnitStrings::value(value, unit);
}

QString value(const QVariant& value, Unit unit, int precision)
{
    // The unit plays no part in formatting here.
    Q_UNUSED(unit);
    bool ok = false;
    const double number = value.toDouble(&ok);
    // Text that is not a number is returned as it is, unformatted.
    if (!ok)
        return value.toString();
    return cFormat(number, precision);
}

QString value(const QVariant& value, Unit unit, Precision precision, bool fine)
{
    return Kestrum::value(value, unit, resolve(precision, unit, fine));
}

QString localeValue(const QVariant& value, Unit unit, int precision)
{
    Q_UNUSED(unit);
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok)
        return value.toString();
    // The locale comes from CoreApplication::locale(), so separators may differ from those value()
    // writes.
    const QLocale locale = CoreApplication::locale();
    return fixed(number, precision,
                 [&locale](double v, int d) { return locale.toString(v, 'f', d); });
}

QString localeValue(const QVariant& value, Unit unit, Precision precision, bool fine)
{
    return localeValue(value, unit, resolve(precision, unit, fine));
}

double convertLength(double value, Unit from, Unit to)
{
    return multiply(LENGTH, value, from, to);
}
double convertArea(double value, Unit from, Unit to)
{
    return multiply(AREA, value, from, to);
}
double convertVolume(double value, Unit from, Unit to)
{
    return multiply(VOLUME, value, from, to);
}

double convertLengthInverse(double value, Unit from, Unit to)
{
    return divide(LENGTH, value, from, to);
}

double convertAreaInverse(double value, Unit from, Unit to)
{
    return divide(AREA, value, from, to);
}

double convertVolumeInverse(double value, Unit from, Unit to)
{
    return divide(VOLUME, value, from, to);
}

QVariant convert(const QVariant& value, Unit from, Unit to)
{
    return guarded(value, from, to, false);
}

QVariant convertInverse(const QVariant& value, Unit from, Unit to)
{
    return guarded(value, from, to, true);
}

QString convertLength(double value, Unit from, Unit to, Precision precision)
{
    return formatted(LENGTH, value, from, to, precision);
}

QString convertArea(double value, Unit from, Unit to, Precision precision)
{
    return formatted(AREA, value, from, to, precision);
}

QString convertVolume(double value, Unit from, Unit to, Precision precision)
{
    return formatted(VOLUME, value, from, to, precision);
}

QString convertLengthInverse(double value, Unit from, Unit to, int precision)
{
    return formattedInverse(LENGTH, value, from, to, precision);
}

QString convertAreaInverse(double value, Unit from, Unit to, int precision)
{
    return formattedInverse(AREA, value, from, to, precision);
}

QString convertVolumeInverse(double value, Unit from, Unit to, int precision)
{
    return formattedInverse(VOLUME, value, from, to, precision);
}

bool convertLength(const QString& text, Unit unit, double& value, Unit& valueUnit, Unit& textUnit,
                   int precision)
{
    // Only these exact spellings are removed; a unit text in any other form stays in the number
    // and makes the parse fail.
    static const QRegularExpression marks(QStringLiteral("mm|%|inch|MM|INCH|\""));
    QString number = text;
    number.remove(marks);
    bool ok = false;
    value = number.trimmed().toDouble(&ok);
    // On failure value is reset to 0 and both unit outputs are left untouched.
    if (!ok) {
        value = 0;
        return false;
    }
    // Inches are assumed when the text says inch in any case, or when unit is INCH and the text
    // lacks mm. Example: "2 inch" parses to 2, is multiplied by the INCH-to-MM entry and is left
    // unrounded.
    if (text.contains(QLatin1String("inch"), Qt::CaseInsensitive) ||
        (unit == Unit::INCH && !text.contains(QLatin1String("mm")))) {
        value *= lengthConversion[index(Unit::INCH) - 1][index(Unit::MM) - 1];
        valueUnit = Unit::MM;
        textUnit = Unit::INCH;
        return true;
    }
    // Otherwise the text is millimetres unless it holds %, and the value is rounded: "12.25" at
    // one decimal gives floor(123.0) / 10 = 12.3.
    const Unit found = text.contains(QLatin1Char('%')) ? Unit::PERCENT : Unit::MM;
    valueUnit = found;
    textUnit = found;
    value = round(value, precision);
    return true;
}

} // namespace Kestrum
