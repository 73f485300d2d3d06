/*
 * Checks the unit helpers: unit names and upper-case codes, reading units from text, dimensions
 * and measurement systems, related units, conversion tables, rounding, and number formatting with
 * fixed, automatic and locale precision. A translator for `pcs` is installed in `initTestCase`
 * before the other slots run, so every expected display text for PCS is the translated one. Most
 * slots are data-driven, and the conversion slots choose the length, area or volume function by a
 * dimension index of 1 to 3 into a table of function pointers.
 */
#include "kestrum/coreapplication.h"
#include "kestrum/units.h"

#include <QTranslator>

#include <QtTest>
#include <climits>

using namespace Kestrum;

// Registering the enumerations lets them be stored in data columns and fetched with QFETCH.
Q_DECLARE_METATYPE(Kestrum::Unit)
Q_DECLARE_METATYPE(Kestrum::MeasurementSystem)
Q_DECLARE_METATYPE(Kestrum::Dimension)
Q_DECLARE_METATYPE(Kestrum::Precision)

// The library's own toString overloads are found for its enumerations, so they are compared
// as numbers.

namespace {

// A translation of "pcs" that holds pattern syntax, installed before the unit texts are built.
class PiecesTranslator : public QTranslator
{
public:
    // Returns false because no translation file is loaded. The translator's answers come only from
    // `translate` below.
    bool isEmpty() const override { return false; }
    // Answers only for `pcs` in the `Kandrel` context. The replacement holds an unbalanced
    // parenthesis, so code that builds patterns from unit texts must treat it literally.
    QString translate(const char* context, const char* sourceText, const char*, int) const override
    {
        if (qstrcmp(context, "Kandrel") == 0 && qstrcmp(sourceText, "pcs") == 0)
            return QStringLiteral("st(k");
        // An empty result means no translation, so every other text keeps its source form.
        return QString();
    }
};

} // namespace

class TestUnits : public QObject
{
    Q_OBJECT
private slots:
    // Installation must succeed, since the PCS expectations in later slots depend on it.
    void initTestCase() { QVERIFY(QCoreApplication::installTranslator(&m_translator)); }

    void translatedTexts()
    {
        // Untranslated units, such as inch, keep their own text.
        QCOMPARE(toString(Unit::PCS, false), QStringLiteral("st(k"));
        QCOMPARE(toString(Unit::INCH, false), QStringLiteral("inch"));
        // Text holding the translated name is read back as PCS.
        QCOMPARE(int(Kestrum::toUnit(QStringLiteral("3 st(k"))), int(Unit::PCS));
        // Taken literally in the unit pattern: the text counts as carrying its unit.
        QCOMPARE(UnitStrings::value(QStringLiteral("3 st(k"), QStringLiteral("x")),
                 QStringLiteral("3 st(k"));
        // `3 st` does not carry the unit, so the given unit is appended after a space.
        QCOMPARE(UnitStrings::value(QStringLiteral("3 st"), QStringLiteral("x")),
                 QStringLiteral("3 st x"));
    }

    void unitTable_data()
    {
        QTest::addColumn<Unit>("unit");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("upper");
        QTest::addColumn<Dimension>("dimension");
        QTest::addColumn<MeasurementSystem>("system");
        QTest::addColumn<Unit>("related");

        // The upper column holds each unit's code name. For example, MM2 is the code while the
        // display text uses a superscript.
        QTest::newRow("none") << Unit::NONE << ""
                              << "" << NO_DIMENSION << UNKNOWN_MEASUREMENT_SYSTEM << Unit::NONE;
        QTest::newRow("mm") << Unit::MM << "mm"
                            << "MM" << LENGTH << METRIC << Unit::INCH;
        QTest::newRow("m") << Unit::M << "m"
                           << "M" << LENGTH << METRIC << Unit::FT;
        QTest::newRow("inch") << Unit::INCH << "inch"
                              << "INCH" << LENGTH << IMPERIAL << Unit::MM;
        QTest::newRow("ft") << Unit::FT << "ft"
                            << "FT" << LENGTH << IMPERIAL << Unit::M;
        // Related units pair units across systems: mm with inch, m with ft, mm² with sqft, and m³
        // with mbf and back.
        QTest::newRow("mm2") << Unit::MM2 << QStringLiteral("mm\u00b2") << "MM2" << AREA << METRIC
                             << Unit::SQFT;
        QTest::newRow("sqft") << Unit::SQFT << "sqft"
                              << "SQFT" << AREA << IMPERIAL << Unit::MM2;
        QTest::newRow("m3") << Unit::M3 << QStringLiteral("m\u00b3") << "M3" << VOLUME << METRIC
                            << Unit::MBF;
        // BF maps to MM3, so the pairing is not symmetric for every unit.
        QTest::newRow("bf") << Unit::BF << "bf"
                            << "BF" << VOLUME << IMPERIAL << Unit::MM3;
        QTest::newRow("mbf") << Unit::MBF << "mbf"
                             << "MBF" << VOLUME << IMPERIAL << Unit::M3;
        // Units without a dimension have no system and are related to themselves.
        QTest::newRow("pcs") << Unit::PCS << "st(k"
                             << "PCS" << NO_DIMENSION << UNKNOWN_MEASUREMENT_SYSTEM << Unit::PCS;
        QTest::newRow("percent") << Unit::PERCENT << "%"
                                 << "PERCENT" << NO_DIMENSION << UNKNOWN_MEASUREMENT_SYSTEM
                                 << Unit::PERCENT;
        QTest::newRow("pixel") << Unit::PIXEL << "px"
                               << "PIXEL" << NO_DIMENSION << UNKNOWN_MEASUREMENT_SYSTEM
                               << Unit::PIXEL;
        // Unit(18) lies past the last unit. It gets empty texts, no dimension and NONE as its
        // relation, and `isValid` below holds just for values under 18.
        QTest::newRow("outside") << Unit(18) << ""
                                 << "" << NO_DIMENSION << UNKNOWN_MEASUREMENT_SYSTEM << Unit::NONE;
    }

    void unitTable()
    {
        QFETCH(Unit, unit);
        QFETCH(QString, display);
        QFETCH(QString, upper);
        QFETCH(Dimension, dimension);
        QFETCH(MeasurementSystem, system);
        QFETCH(Unit, related);
        QCOMPARE(toString(unit, false), display);
        QCOMPARE(toString(unit, true), upper);
        QCOMPARE(int(toDimension(unit)), int(dimension));
        QCOMPARE(int(measurementSystem(unit)), int(system));
        QCOMPARE(int(relatedUnit(unit)), int(related));
        // A unit counts as a dimension exactly when its dimension is not NO_DIMENSION.
        QCOMPARE(isDimension(unit), dimension != NO_DIMENSION);
        QCOMPARE(isValid(unit), int(unit) < 18);
    }

    void toUnit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Unit>("unit");

        QTest::newRow("empty") << "" << Unit::NONE;
        // Text without any unit mark reads as NONE.
        QTest::newRow("no mark") << "Stunden" << Unit::NONE;
        // A unit at the start of longer text is still found, so `mm/min` reads as mm.
        QTest::newRow("mm/min") << "mm/min" << Unit::MM;
        QTest::newRow("Meter") << "Meter" << Unit::M;
        QTest::newRow("MBF") << "MBF" << Unit::MBF;
        QTest::newRow("bf") << "bf" << Unit::BF;
        QTest::newRow("%") << "%" << Unit::PERCENT;
        QTest::newRow("px") << "px" << Unit::PIXEL;
        QTest::newRow("sqft") << "sqft" << Unit::SQFT;
        QTest::newRow("ft") << "ft" << Unit::FT;
        // Surrounding spaces and letter case do not hide the unit.
        QTest::newRow("inch") << " Inch " << Unit::INCH;
        QTest::newRow("pcs") << "pcs" << Unit::PCS;
        QTest::newRow("cm3") << "cm3" << Unit::CM3;
        QTest::newRow("m2 display") << QStringLiteral("m\u00b2") << Unit::M2;
        // Lower-case `m²` reads as M2, but upper-case `M²` reads only as M.
        QTest::newRow("m2 display upper") << QStringLiteral("M\u00b2") << Unit::M;
        // A leading number does not stop the superscript form from being read.
        QTest::newRow("mm3 display") << QStringLiteral("12 mm\u00b3") << Unit::MM3;
    }

    void toUnit()
    {
        QFETCH(QString, text);
        QFETCH(Unit, unit);
        QCOMPARE(int(Kestrum::toUnit(text)), int(unit));
    }

    void systemsAndCompatibility()
    {
        // System names are matched from free text: `us` reads as imperial and `Metric units` as
        // metric.
        QCOMPARE(int(toMeasurementSystem("us")), int(IMPERIAL));
        QCOMPARE(int(toMeasurementSystem("Metric units")), int(METRIC));
        QCOMPARE(int(toMeasurementSystem(toString(UNKNOWN_MEASUREMENT_SYSTEM))),
                 int(UNKNOWN_MEASUREMENT_SYSTEM));
        // A system value outside the known ones is named as the unknown system.
        QCOMPARE(toString(MeasurementSystem(7)), QStringLiteral("UNKNOWN_MEASUREMENT_SYSTEM"));
        // Compatibility means the same dimension, across systems. Two dimensionless units are
        // compatible only when they are the same unit, and an out-of-range unit is not compatible
        // even with itself.
        QVERIFY(isCompatible(Unit::MM, Unit::FT));
        QVERIFY(!isCompatible(Unit::MM, Unit::MM2));
        QVERIFY(isCompatible(Unit::PCS, Unit::PCS));
        QVERIFY(!isCompatible(Unit::PCS, Unit::PERCENT));
        QVERIFY(!isCompatible(Unit(20), Unit(20)));
        QVERIFY(isCompatible(QStringLiteral("cm"), QStringLiteral("inch")));
        // PCS and NONE share the unknown system, so they count as the same system.
        QVERIFY(isSameSystem(Unit::PCS, Unit::NONE));
        QVERIFY(!isSameSystem(Unit::MM, Unit::FT));
        QVERIFY(isMetric(QStringLiteral("cm")));
        QVERIFY(isImperial(Unit::SQFT));
        // Metric units are sorted by size: mm³ is small, cm² medium and m big. cm is not small.
        QVERIFY(isSmallMetric(Unit::MM3) && isMediumMetric(Unit::CM2) && isBigMetric(Unit::M));
        QVERIFY(!isSmallMetric(Unit::CM));
    }

    void relatedText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("related");
        QTest::newRow("12 mm") << "12 mm"
                               << "12 inch";
        // A number with an upper-case unit is returned unchanged, while the bare upper-case `MM`
        // becomes `INCH`.
        QTest::newRow("12 MM") << "12 MM"
                               << "12 MM";
        QTest::newRow("MM") << "MM"
                            << "INCH";
        // Empty text and text without a unit come back as they are.
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("no unit") << "abc"
                                 << "abc";
        // The number is kept and only the unit is swapped: `5 m³` becomes `5 mbf`.
        QTest::newRow("m3") << QStringLiteral("5 m\u00b3") << "5 mbf";
    }

    void relatedText()
    {
        QFETCH(QString, text);
        QFETCH(QString, related);
        QCOMPARE(relatedUnit(text), related);
    }

    void convertTables_data()
    {
        QTest::addColumn<int>("dimension");
        QTest::addColumn<double>("value");
        QTest::addColumn<Unit>("from");
        QTest::addColumn<Unit>("to");
        QTest::addColumn<double>("expected");
        QTest::addColumn<double>("inverse");

        // Forward conversion turns a value in `from` into `to`, while the inverse reads the value
        // as being in `to` and turns it into `from`. For example, 25.4 inch is 645.16 mm, and 25.4
        // mm is 1 inch.
        QTest::newRow("cm to m") << 1 << 1.0 << Unit::CM << Unit::M << 0.01 << 100.0;
        QTest::newRow("inch to mm") << 1 << 25.4 << Unit::INCH << Unit::MM << 645.16 << 1.0;
        QTest::newRow("ft to inch") << 1 << 1.0 << Unit::FT << Unit::INCH << 12.0 << 1.0 / 12.0;
        QTest::newRow("m2 to sqft")
            << 2 << 1.0 << Unit::M2 << Unit::SQFT << 10.763910416709725 << 1.0 / 10.763910416709725;
        QTest::newRow("mm3 to cm3") << 3 << 1.0 << Unit::MM3 << Unit::CM3 << 0.001 << 1000.0;
        QTest::newRow("m3 to mbf")
            << 3 << 1.0 << Unit::M3 << Unit::MBF << 0.4237760006578631 << 1.0 / 0.4237760006578631;
        QTest::newRow("bf to mbf") << 3 << 1.0 << Unit::BF << Unit::MBF << 0.001 << 1000.0;
        // Units of another dimension have no table entry: the value stays as it is.
        QTest::newRow("length table, area unit") << 1 << 7.0 << Unit::MM2 << Unit::MM << 7.0 << 7.0;
        QTest::newRow("area table, volume unit") << 2 << 7.0 << Unit::M2 << Unit::BF << 7.0 << 7.0;
        QTest::newRow("volume table, no unit") << 3 << 7.0 << Unit::PCS << Unit::M3 << 7.0 << 7.0;
        QTest::newRow("length table, outside") << 1 << 7.0 << Unit(40) << Unit::MM << 7.0 << 7.0;
    }

    void convertTables()
    {
        QFETCH(int, dimension);
        QFETCH(double, value);
        QFETCH(Unit, from);
        QFETCH(Unit, to);
        QFETCH(double, expected);
        QFETCH(double, inverse);
        using Fn = double (*)(double, Unit, Unit);
        // The declared pointer type picks the `(double, Unit, Unit)` overload of each function.
        // Index 0 is never used, since the dimension column runs from 1 to 3.
        const Fn forward[] = {nullptr, convertLength, convertArea, convertVolume};
        const Fn backward[] = {nullptr, convertLengthInverse, convertAreaInverse,
                               convertVolumeInverse};
        // QCOMPARE on doubles compares fuzzily, so the long table values need not match to the
        // last bit.
        QCOMPARE(forward[dimension](value, from, to), expected);
        QCOMPARE(backward[dimension](value, from, to), inverse);
    }

    // Reads single entries of the raw conversion tables directly, as well as one inverse
    // conversion.
    void tablesAsPrinted()
    {
        QCOMPARE(lengthConversion[4][0], 304.79999999999995);
        QCOMPARE(lengthConversion[0][4], 0.0032808398950131237);
        QCOMPARE(areaConversion[3][2], 0.09290303999999998);
        QCOMPARE(volumeConversion[4][2], 2.3597372159999996);
        QCOMPARE(volumeConversion[0][3], 4.2377600065786317e-07);
        QCOMPARE(convertLengthInverse(25.4, Unit::INCH, Unit::MM), 1.0);
    }

    void convertVariant()
    {
        // A matching conversion turns the integer 1000 into the double 1.0.
        QCOMPARE(convert(QVariant(1000), Unit::MM, Unit::M), QVariant(1.0));
        // Units of different dimensions return the input unchanged, still as an integer.
        QCOMPARE(convert(QVariant(1000), Unit::MM, Unit::MM2), QVariant(1000));
        QCOMPARE(convert(QVariant("x"), Unit::PCS, Unit::PCS), QVariant("x"));
        // Non-numeric text for a length converts as 0.0.
        QCOMPARE(convert(QVariant("abc"), Unit::MM, Unit::CM), QVariant(0.0));
        QCOMPARE(convertInverse(QVariant(1.0), Unit::MM, Unit::M), QVariant(1000.0));
    }

    void round_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<double>("expected");
        // Halves round upward, so 2.5 becomes 3 while −2.5 becomes −2.
        QTest::newRow("half up") << 2.5 << 0 << 3.0;
        QTest::newRow("negative half up") << -2.5 << 0 << -2.0;
        QTest::newRow("two decimals") << 2.375 << 2 << 2.38;
        // Negative decimals leave the value unrounded.
        QTest::newRow("negative decimals") << 2.375 << -1 << 2.375;
        // Decimals above 12 are treated as 12.
        QTest::newRow("capped at 12") << 0.1234567890123456 << 20 << 0.123456789012;
        // 1e300 scaled by 10¹² would be 1e312, past the largest double, so the value is returned
        // as it is.
        QTest::newRow("too large to scale") << 1e300 << 12 << 1e300;
        QTest::newRow("too small to scale") << -1e300 << 12 << -1e300;
    }

    void round()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(double, expected);
        QCOMPARE(Kestrum::round(value, decimals), expected);
    }

    void format_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<Unit>("unit");
        QTest::addColumn<int>("precision");
        QTest::addColumn<bool>("fine");
        QTest::addColumn<QString>("expected");

        const int autoPrecision = int(Precision::Auto);
        QTest::newRow("2.375") << QVariant(2.375) << Unit::MM << 2 << false << "2.38";
        // The upward rule for halves gives −2.37, not −2.38.
        QTest::newRow("-2.375") << QVariant(-2.375) << Unit::MM << 2 << false << "-2.37";
        QTest::newRow("2.5 at 0") << QVariant(2.5) << Unit::MM << 0 << false << "3";
        QTest::newRow("text") << QVariant("abc") << Unit::MM << 2 << false << "abc";
        // Numeric text is formatted as a number, while other text such as `abc` passes through
        // unchanged.
        QTest::newRow("numeric text") << QVariant("1.25") << Unit::MM << 1 << false << "1.3";
        // A bool formats as its numeric value, so true becomes `1.0`.
        QTest::newRow("bool") << QVariant(true) << Unit::MM << 1 << false << "1.0";
        // A negative precision gives six decimals.
        QTest::newRow("negative precision")
            << QVariant(1.5) << Unit::MM << -1 << false << "1.500000";
        QTest::newRow("precision 15")
            << QVariant(0.1) << Unit::MM << 15 << false << "0.100000000000000";
        // Very large precisions are capped at 17 decimals, which the long rows show.
        QTest::newRow("precision 2^31-1")
            << QVariant(0.25) << Unit::MM << INT_MAX << false << "0.25000000000000000";
        QTest::newRow("precision 10^9")
            << QVariant(-1.5) << Unit::MM << 1000000000 << false << "-1.50000000000000000";
        // Automatic precision depends on the unit: 3 for ft, 2 for m, percent and NONE, and 0 for
        // pieces and pixels.
        QTest::newRow("auto ft") << QVariant(1.0) << Unit::FT << autoPrecision << false << "1.000";
        QTest::newRow("auto m") << QVariant(1.0) << Unit::M << autoPrecision << false << "1.00";
        QTest::newRow("auto pcs") << QVariant(1.4) << Unit::PCS << autoPrecision << false << "1";
        QTest::newRow("auto pixel")
            << QVariant(1.6) << Unit::PIXEL << autoPrecision << false << "2";
        QTest::newRow("auto percent")
            << QVariant(1.0) << Unit::PERCENT << autoPrecision << false << "1.00";
        // With the fine flag, PCS gets 3 decimals instead of 0.
        QTest::newRow("auto fine")
            << QVariant(1.0) << Unit::PCS << autoPrecision << true << "1.000";
        QTest::newRow("auto none")
            << QVariant(1.0) << Unit::NONE << autoPrecision << false << "1.00";
    }

    void format()
    {
        QFETCH(QVariant, value);
        QFETCH(Unit, unit);
        QFETCH(int, precision);
        QFETCH(bool, fine);
        QFETCH(QString, expected);
        // Automatic and fine rows go only through the Precision overload. Other rows check that
        // the int overload and the Precision overload without fine agree.
        if (precision == int(Precision::Auto) || fine) {
            QCOMPARE(Kestrum::value(value, unit, Precision(precision), fine), expected);
        } else {
            QCOMPARE(Kestrum::value(value, unit, precision), expected);
            QCOMPARE(Kestrum::value(value, unit, Precision(precision), false), expected);
        }
    }

    void localeFormat()
    {
        // In the German locale the group separator is a dot and the decimal mark a comma.
        CoreApplication::changeLocale(QLocale(QLocale::German, QLocale::Germany));
        QCOMPARE(localeValue(QVariant(1234.5), Unit::MM, 2), QStringLiteral("1.234,50"));
        QCOMPARE(localeValue(QVariant(1.0), Unit::FT, Precision::Auto, false),
                 QStringLiteral("1,000"));
        // Resetting to the C locale gives no grouping, and non-numeric text still passes through
        // unchanged.
        CoreApplication::changeLocale(QLocale::c());
        QCOMPARE(localeValue(QVariant(1234.5), Unit::MM, 2), QStringLiteral("1234.50"));
        QCOMPARE(localeValue(QVariant("abc"), Unit::MM, 2), QStringLiteral("abc"));
    }

    void formattedConversion_data()
    {
        QTest::addColumn<int>("dimension");
        QTest::addColumn<double>("value");
        QTest::addColumn<Unit>("from");
        QTest::addColumn<Unit>("to");
        QTest::addColumn<int>("precision");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("inverse");

        const int autoPrecision = int(Precision::Auto);
        // An empty inverse skips the backward check for that row.
        QTest::newRow("mm to inch auto")
            << 1 << 10.0 << Unit::MM << Unit::INCH << autoPrecision << "0.394"
            << "";
        QTest::newRow("inch to mm auto")
            << 1 << 1.0 << Unit::INCH << Unit::MM << autoPrecision << "25.40"
            << "";
        // The inverse reads 1.25 as cm, so 0.0125 m rounds to `0.0` at one decimal.
        QTest::newRow("m to cm 1") << 1 << 1.25 << Unit::M << Unit::CM << 1 << "125.0"
                                   << "0.0";
        // Precision −1 gives six unrounded decimals.
        QTest::newRow("unrounded") << 1 << 1.0 << Unit::CM << Unit::M << -1 << "0.010000"
                                   << "100.000000";
        QTest::newRow("sqft to m2") << 2 << 1.0 << Unit::SQFT << Unit::M2 << 3 << "0.093"
                                    << "10.764";
        QTest::newRow("mbf to m3") << 3 << 1.0 << Unit::MBF << Unit::M3 << 2 << "2.36"
                                   << "0.42";
        QTest::newRow("huge precision")
            << 1 << 5.0 << Unit::MM << Unit::CM << 1000000000 << "0.50000000000000000"
            << "50.00000000000000000";
        // A unit of another dimension leaves the value as it is, formatted at the given precision.
        QTest::newRow("other dimension") << 1 << 3.0 << Unit::M2 << Unit::M << 1 << "3.0"
                                         << "3.0";
    }

    void formattedConversion()
    {
        QFETCH(int, dimension);
        QFETCH(double, value);
        QFETCH(Unit, from);
        QFETCH(Unit, to);
        QFETCH(int, precision);
        QFETCH(QString, expected);
        QFETCH(QString, inverse);
        using Fn = QString (*)(double, Unit, Unit, Precision);
        using InverseFn = QString (*)(double, Unit, Unit, int);
        // The forward table takes a Precision and the backward table an int, so the same precision
        // column is cast for one and passed raw for the other.
        const Fn forward[] = {nullptr, convertLength, convertArea, convertVolume};
        const InverseFn backward[] = {nullptr, convertLengthInverse, convertAreaInverse,
                                      convertVolumeInverse};
        QCOMPARE(forward[dimension](value, from, to, Precision(precision)), expected);
        if (!inverse.isEmpty())
            QCOMPARE(backward[dimension](value, from, to, precision), inverse);
    }

    void lengthFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Unit>("unit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("value");
        QTest::addColumn<Unit>("valueUnit");
        QTest::addColumn<Unit>("textUnit");

        // Values are returned in mm. The unit in the text wins over the given unit, which is used
        // only when the text has none.
        QTest::newRow("2 inch") << "2 inch" << Unit::MM << true << 50.8 << Unit::MM << Unit::INCH;
        QTest::newRow("2 in inch unit")
            << "2" << Unit::INCH << true << 50.8 << Unit::MM << Unit::INCH;
        QTest::newRow("2 mm, inch unit")
            << "2 mm" << Unit::INCH << true << 2.0 << Unit::MM << Unit::MM;
        // A trailing double quote reads as inch, so 3 inches gives 76.2 mm.
        QTest::newRow("inch mark") << "3\"" << Unit::INCH << true << 76.2 << Unit::MM << Unit::INCH;
        // A percent value is neither converted nor given mm as its unit.
        QTest::newRow("12.5 %") << "12.5 %" << Unit::MM << true << 12.5 << Unit::PERCENT
                                << Unit::PERCENT;
        // The result is rounded to the requested 2 decimals.
        QTest::newRow("rounded") << "1.2345 MM" << Unit::MM << true << 1.23 << Unit::MM << Unit::MM;
        // Unreadable text fails, sets the value to 0, and leaves both unit outputs as they were.
        QTest::newRow("abc") << "abc" << Unit::MM << false << 0.0 << Unit::PIXEL << Unit::PIXEL;
    }

    void lengthFromText()
    {
        QFETCH(QString, text);
        QFETCH(Unit, unit);
        QFETCH(bool, ok);
        QFETCH(double, value);
        QFETCH(Unit, valueUnit);
        QFETCH(Unit, textUnit);
        // The outputs are seeded with −1 and PIXEL so the checks can tell which ones the call
        // overwrote.
        double read = -1;
        Unit readValueUnit = Unit::PIXEL;
        Unit readTextUnit = Unit::PIXEL;
        QCOMPARE(convertLength(text, unit, read, readValueUnit, readTextUnit, 2), ok);
        QCOMPARE(read, value);
        QCOMPARE(int(readValueUnit), int(valueUnit));
        QCOMPARE(int(readTextUnit), int(textUnit));
    }

    void appendUnit_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("expected");
        // A unit is appended after a space only when the text carries none.
        QTest::newRow("12 mm") << "12"
                               << "mm"
                               << "12 mm";
        QTest::newRow("already mm") << "12 mm"
                                    << "mm"
                                    << "12 mm";
        QTest::newRow("12 ft") << "12"
                               << "ft"
                               << "12 ft";
        QTest::newRow("3 ft stays") << "3 ft"
                                    << "mm"
                                    << "3 ft";
        // Blank text gives an empty result rather than a lone unit.
        QTest::newRow("blank") << "   "
                               << "mm"
                               << "";
        // Non-numeric words and placeholder text are returned untouched.
        QTest::newRow("max") << "max"
                             << "mm"
                             << "max";
        QTest::newRow("placeholder text") << "%1"
                                          << "mm"
                                          << "%1";
        // A superscript area unit already counts as a unit, so mm is not added.
        QTest::newRow("superscript")
            << QStringLiteral("4 m\u00b2") << "mm" << QStringLiteral("4 m\u00b2");
    }

    void appendUnit()
    {
        QFETCH(QString, value);
        QFETCH(QString, unit);
        QFETCH(QString, expected);
        // Both entry points must give the same text.
        QCOMPARE(UnitStrings::value(value, unit), expected);
        QCOMPARE(Kestrum::value(value, unit), expected);
    }

private:
    // A member of the test object, so it stays alive as long as it is installed.
    PiecesTranslator m_translator;
};

// Builds a `main` with a non-GUI application object and runs every private slot, starting with
// `initTestCase`.
QTEST_GUILESS_MAIN(TestUnits)
#include "tst_units.moc"
