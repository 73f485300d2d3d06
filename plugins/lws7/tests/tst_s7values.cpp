/*
 * Table-driven checks of the S7 decoding functions on raw byte blocks. conditionValueText turns
 * one condition definition's bytes into text, maintenanceUnit and scaleMaintenanceValue convert
 * maintenance readings, decodeMaintenanceRecord reads one record at an offset, and
 * conditionRangeText formats limits. Each data function gives byte blocks in hex with the text or
 * number expected, including blocks too short for the definition, so that the bounds handling is
 * fixed by example.
 */
#include "plugins/lws7/s7values.h"

#include <QtTest>

namespace {

// Fills only type, offset, size and bit; every other field keeps its default.
lwS7StaticConditionDefinition definition(E_S7Datatype type, int offset, int size, int bit = 0)
{
    lwS7StaticConditionDefinition result;
    result.datatype = type;
    result.offset = offset;
    result.size = size;
    result.bit = bit;
    return result;
}

} // namespace

class TestS7Values : public QObject
{
    Q_OBJECT

private slots:
    void conditionText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("bit");
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QString>("text");

        // ff38 is -200 as a signed 16-bit big-endian value.
        QTest::newRow("int negative")
            << int(E_S7Int) << 0 << 2 << 0 << QByteArray::fromHex("ff38") << "-200";
        // The INT at offset 2 reads 80 00, the lowest 16-bit value, and ignores the two bytes
        // before it.
        QTest::newRow("int at offset")
            << int(E_S7Int) << 2 << 2 << 0 << QByteArray::fromHex("0000 8000") << "-32768";
        QTest::newRow("dint all ones")
            << int(E_S7DInt) << 0 << 4 << 0 << QByteArray::fromHex("ffffffff") << "-1";
        QTest::newRow("udint all ones")
            << int(E_S7UDInt) << 0 << 4 << 0 << QByteArray::fromHex("ffffffff") << "4294967295";
        QTest::newRow("uint all ones")
            << int(E_S7UInt) << 0 << 2 << 0 << QByteArray::fromHex("ffff") << "65535";
        // The top bit alone gives the lowest 64-bit value, printed in full rather than in exponent
        // form.
        QTest::newRow("lint lowest")
            << int(E_S7LInt) << 0 << 8 << 0 << QByteArray::fromHex("8000000000000000")
            << "-9223372036854775808";
        QTest::newRow("ulint all ones")
            << int(E_S7ULInt) << 0 << 8 << 0 << QByteArray::fromHex("ffffffffffffffff")
            << "18446744073709551615";
        QTest::newRow("real") << int(E_S7Real) << 0 << 4 << 0 << QByteArray::fromHex("3fc00000")
                              << "1.5";
        // Eight bytes of a double are printed with six significant digits.
        QTest::newRow("lreal six digits") << int(E_S7LReal) << 0 << 8 << 0
                                          << QByteArray::fromHex("3fbf9add2aa3bc2d") << "0.123457";
        // 0x08 has only bit 3 set, so bit 3 reads True and bit 2 False; bits count within the
        // first byte.
        QTest::newRow("bool set") << int(E_S7Bool) << 0 << 2 << 3 << QByteArray::fromHex("0800")
                                  << "True";
        QTest::newRow("bool clear")
            << int(E_S7Bool) << 0 << 2 << 2 << QByteArray::fromHex("0800") << "False";
        // Bit 8 lies past the first byte and reads empty, even though the next byte is ff.
        QTest::newRow("bool bit outside its byte reads empty")
            << int(E_S7Bool) << 0 << 2 << 8 << QByteArray::fromHex("ffff") << "";
        // Offset 1 skips the x, and CHAR keeps embedded nul bytes as characters.
        QTest::newRow("chars with nul") << int(E_S7Char) << 1 << 3 << 0 << QByteArray("xa\0b", 4)
                                        << QString::fromUtf8("a\0b", 3);
        // The second byte gives the current length, 3 here, and the characters start after the two
        // header bytes.
        QTest::newRow("string") << int(E_S7String) << 0 << 7 << 0
                                << QByteArray("\x05\x03"
                                              "abcde",
                                              7)
                                << "abc";
        // The length counts bytes, 3 here, which decode as UTF-8 into two characters.
        QTest::newRow("string utf8") << int(E_S7String) << 0 << 6 << 0
                                     << QByteArray("\x06\x03"
                                                   "\xc3\xa4"
                                                   "x\xc3\xb6")
                                     << QString::fromUtf8("\xc3\xa4x");
        // Size 4 leaves 2 bytes for characters after the two header bytes, so the length ff stops
        // at ab and never reads NEXT.
        QTest::newRow("string length past its own size stays inside it")
            << int(E_S7String) << 0 << 4 << 0
            << QByteArray("\x02\xff"
                          "abNEXT",
                          8)
            << "ab";
        // Size 12 and the length ff both reach past the 5-byte block; only the 3 characters
        // present are taken.
        QTest::newRow("string length past the block") << int(E_S7String) << 0 << 12 << 0
                                                      << QByteArray("\x0a\xff"
                                                                    "abc",
                                                                    5)
                                                      << "abc";
        // Offset 2 with size 10 on a 4-byte block keeps the 2 bytes that exist.
        QTest::newRow("chars past the block are clamped")
            << int(E_S7Char) << 2 << 10 << 0 << QByteArray("xyzw") << "zw";
        // Numbers are not clamped like text: a DINT needs 4 bytes, but only 1 of the 3 is left
        // after offset 2, so the result is empty.
        QTest::newRow("number past the block reads empty")
            << int(E_S7DInt) << 2 << 4 << 0 << QByteArray::fromHex("000000") << "";
        QTest::newRow("offset far past the block reads empty")
            << int(E_S7Char) << 40 << 2 << 0 << QByteArray("ab") << "";
    }

    void conditionText()
    {
        QFETCH(int, type);
        QFETCH(int, offset);
        QFETCH(int, size);
        QFETCH(int, bit);
        QFETCH(QByteArray, block);
        QFETCH(QString, text);

        bool supported = false;
        const QString actual = conditionValueText(
            definition(E_S7Datatype(type), offset, size, bit),
            reinterpret_cast<const uint8_t*>(block.constData()), block.size(), &supported);
        // Every row must report its type as supported, even the rows that read empty; empty text
        // from a short block is not an unsupported type.
        QVERIFY(supported);
        QCOMPARE(actual, text);
    }

    void unsupportedType()
    {
        const QByteArray block("abcd");
        // Starts true so the check proves that the function writes false.
        bool supported = true;
        // E_S7None gives a null string.
        QCOMPARE(conditionValueText(definition(E_S7None, 0, 2),
                                    reinterpret_cast<const uint8_t*>(block.constData()), 4,
                                    &supported),
                 QString());
        QVERIFY(!supported);
    }

    void maintenanceScaling_data()
    {
        QTest::addColumn<int>("unitCode");
        QTest::addColumn<quint32>("raw");
        QTest::addColumn<quint32>("scaled");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("code");

        // Unit 0 is hours: the raw value is divided by 60, so 600 gives 10 and 900 gives 15.
        QTest::newRow("hours warning") << 0 << 600u << 10u << "Stunden"
                                       << "HUR";
        QTest::newRow("hours critical") << 0 << 900u << 15u << "Stunden"
                                        << "HUR";
        // 90 / 60 is 1.5, which is cut to 1, not rounded.
        QTest::newRow("hours cut toward zero") << 0 << 90u << 1u << "Stunden"
                                               << "HUR";
        QTest::newRow("hours total") << 0 << 300u << 5u << "Stunden"
                                     << "HUR";
        // Unit 1 is metres with a factor of 1000: 2500 gives 2 and 999 gives 0.
        QTest::newRow("metres") << 1 << 2500u << 2u << "Meter"
                                << "MTR";
        QTest::newRow("below one metre") << 1 << 999u << 0u << "Meter"
                                         << "MTR";
        // Codes other than 0 and 1, negative ones included, have no unit text and no unit code,
        // and a small raw value passes through unchanged.
        QTest::newRow("unknown unit keeps the raw value") << 2 << 1234u << 1234u << ""
                                                          << "";
        QTest::newRow("negative unit") << -1 << 7u << 7u << ""
                                       << "";
        QTest::newRow("top of the range saturates") << 7 << 4294967295u << 4294967295u << ""
                                                    << "";
        // 4294967200 comes out as 4294967295, the largest quint32.
        QTest::newRow("near the top saturates") << 5 << 4294967200u << 4294967295u << ""
                                                << "";
    }

    void maintenanceScaling()
    {
        QFETCH(int, unitCode);
        QFETCH(quint32, raw);
        QFETCH(quint32, scaled);
        QFETCH(QString, unit);
        QFETCH(QString, code);

        const lwS7MaintenanceUnit u = maintenanceUnit(unitCode);
        // Only codes 0 and 1 count as known.
        QCOMPARE(u.known, unitCode == 0 || unitCode == 1);
        QCOMPARE(u.unit, unit);
        QCOMPARE(u.unitCode, code);
        QCOMPARE(scaleMaintenanceValue(raw, u.factor), scaled);
    }

    void maintenanceRecord()
    {
        // Unit 1, warning 600, critical 900, the skipped filler, actual 90 and total 300, then one
        // extra byte: 23 bytes in all.
        const QByteArray block = QByteArray::fromHex("0001 00000258 00000384 deadbeef 0000005a "
                                                     "0000012c ff");
        const auto record = decodeMaintenanceRecord(
            reinterpret_cast<const uint8_t*>(block.constData()), block.size(), 0);
        QVERIFY(record);
        QCOMPARE(record->unitCode, qint16(1));
        QCOMPARE(record->warning, 600u);
        QCOMPARE(record->critical, 900u);
        QCOMPARE(record->actual, 90u);
        QCOMPARE(record->total, 300u);
        // At offset 2 the 22-byte record would end at byte 24, past the 23-byte block, so nothing
        // is decoded.
        QVERIFY(!decodeMaintenanceRecord(reinterpret_cast<const uint8_t*>(block.constData()),
                                         block.size(), 2));
    }

    void rangeText_data()
    {
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        QTest::addColumn<QString>("text");

        // Equal limits print as one number and others as low:high, each with up to six significant
        // digits, so 0.0 prints as 0.
        QTest::newRow("equal") << 5.0 << 5.0 << "5";
        QTest::newRow("range") << 2.0 << 8.0 << "2:8";
        QTest::newRow("six digits") << 0.5 << 1e7 << "0.5:1e+07";
        QTest::newRow("negative") << -1.25 << 0.0 << "-1.25:0";
    }

    void rangeText()
    {
        QFETCH(double, low);
        QFETCH(double, high);
        QFETCH(QString, text);
        QCOMPARE(conditionRangeText(low, high), text);
    }
};

QTEST_GUILESS_MAIN(TestS7Values)
#include "tst_s7values.moc"
