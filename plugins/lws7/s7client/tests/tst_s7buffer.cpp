/*
 * Data-driven Qt tests for the s7 buffer getters, which read big-endian values out of a byte range
 * and return an empty optional when the request does not fit. Each *_data slot builds rows of hex
 * bytes, a length, a position and an expected QVariant. An invalid QVariant marks a row the getter
 * must refuse. Qt runs every row through the matching slot. The numeric slots share checkRow,
 * while bit, string and character reads have their own columns and slots, because their getters
 * take different arguments.
 */
#include "plugins/lws7/s7client/s7buffer.h"

#include <QtTest>

#include <cmath>

namespace {

// Rows are written as hex text. This turns that text into the bytes the getters read.
std::vector<uint8_t> bytes(const QByteArray& hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Runs one wrapper row: an invalid expected value means the wrapper must refuse.
template <typename T, typename Getter> void checkRow(Getter get)
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QFETCH(int, pos);
    QFETCH(QVariant, expected);
    const std::vector<uint8_t> data = bytes(buffer);
    // The length column may be shorter than the data but never longer, so a getter is never told
    // about bytes the vector does not have.
    QVERIFY(length <= static_cast<int>(data.size()));
    const std::optional<T> value = get(data.data(), length, pos);
    // Presence is compared first, so a refused read and a wrong value fail as different checks.
    QCOMPARE(value.has_value(), expected.isValid());
    if (value) {
        // Expected values are built with fromValue of the same T, so the QVariant comparison is
        // between like types.
        QCOMPARE(QVariant::fromValue(*value), expected);
    }
}

// Column set shared by the numeric and string rows; bitAt and charsAt declare their own.
void addColumns()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QVariant>("expected");
}

} // namespace

// Each numeric slot hands its getter to checkRow together with the type that getter returns.
class TestS7Buffer : public QObject
{
    Q_OBJECT

private slots:
    void intAt_data();
    void intAt() { checkRow<int16_t>(s7::getIntAt); }
    void uintAt_data();
    void uintAt() { checkRow<uint16_t>(s7::getUIntAt); }
    void dintAt_data();
    void dintAt() { checkRow<int32_t>(s7::getDIntAt); }
    void udintAt_data();
    void udintAt() { checkRow<uint32_t>(s7::getUDIntAt); }
    void lintAt_data();
    void lintAt() { checkRow<int64_t>(s7::getLIntAt); }
    void ulintAt_data();
    void ulintAt() { checkRow<uint64_t>(s7::getULIntAt); }
    void realAt_data();
    void realAt() { checkRow<float>(s7::getRealAt); }
    void lrealAt_data();
    void lrealAt() { checkRow<double>(s7::getLRealAt); }
    void bitAt_data();
    void bitAt();
    void stringAt_data();
    void stringAt();
    void charsAt_data();
    void charsAt();
    void nullBufferIsRefused();
};

void TestS7Buffer::intAt_data()
{
    addColumns();
    // Big-endian: 0x01, 0x02 gives 0x0102 = 258.
    QTest::newRow("positive") << QByteArray("0102") << 2 << 0 << QVariant::fromValue<int16_t>(258);
    QTest::newRow("minus one") << QByteArray("ffff") << 2 << 0 << QVariant::fromValue<int16_t>(-1);
    // Position 1 skips the leading byte; 0xff38 as a signed 16-bit value is 65336 - 65536 = -200.
    QTest::newRow("-200") << QByteArray("00ff38") << 3 << 1 << QVariant::fromValue<int16_t>(-200);
    QTest::newRow("min") << QByteArray("8000") << 2 << 0 << QVariant::fromValue<int16_t>(-32768);
    QTest::newRow("max") << QByteArray("7fff") << 2 << 0 << QVariant::fromValue<int16_t>(32767);
    // From position 1 only one byte is left for a two-byte value, so the read is refused.
    QTest::newRow("last byte only") << QByteArray("0102") << 2 << 1 << QVariant();
    // Two bytes exist, but the stated length of 1 is what the getter must respect.
    QTest::newRow("length shorter than data") << QByteArray("0102") << 1 << 0 << QVariant();
    QTest::newRow("negative pos") << QByteArray("0102") << 2 << -1 << QVariant();
    // pos + 2 would overflow int here, and the read must still be refused.
    QTest::newRow("huge pos") << QByteArray("0102") << 2 << INT_MAX << QVariant();
}

void TestS7Buffer::uintAt_data()
{
    addColumns();
    QTest::newRow("max") << QByteArray("ffff") << 2 << 0 << QVariant::fromValue<uint16_t>(65535);
    QTest::newRow("order") << QByteArray("1234") << 2 << 0 << QVariant::fromValue<uint16_t>(0x1234);
    // Position 2 of a length of 3 leaves one byte, too few for two.
    QTest::newRow("past end") << QByteArray("123456") << 3 << 2 << QVariant();
}

void TestS7Buffer::dintAt_data()
{
    addColumns();
    QTest::newRow("minus one") << QByteArray("ffffffff") << 4 << 0
                               << QVariant::fromValue<int32_t>(-1);
    QTest::newRow("min") << QByteArray("80000000") << 4 << 0
                         << QVariant::fromValue<int32_t>(INT32_MIN);
    QTest::newRow("max") << QByteArray("7fffffff") << 4 << 0
                         << QVariant::fromValue<int32_t>(INT32_MAX);
    // From position 1 the bytes 00 00 01 00 read as 0x00000100 = 256.
    QTest::newRow("offset") << QByteArray("0000000100") << 5 << 1
                            << QVariant::fromValue<int32_t>(256);
    QTest::newRow("past end") << QByteArray("00000001") << 4 << 1 << QVariant();
}

void TestS7Buffer::udintAt_data()
{
    addColumns();
    QTest::newRow("max") << QByteArray("ffffffff") << 4 << 0
                         << QVariant::fromValue<uint32_t>(4294967295u);
    // 0x1c20 = 7 * 1024 + 2 * 16 = 7200.
    QTest::newRow("7200") << QByteArray("00001c20") << 4 << 0
                          << QVariant::fromValue<uint32_t>(7200);
    QTest::newRow("past end") << QByteArray("000000") << 3 << 0 << QVariant();
}

void TestS7Buffer::lintAt_data()
{
    addColumns();
    QTest::newRow("minus one") << QByteArray("ffffffffffffffff") << 8 << 0
                               << QVariant::fromValue<int64_t>(-1);
    QTest::newRow("min") << QByteArray("8000000000000000") << 8 << 0
                         << QVariant::fromValue<int64_t>(INT64_MIN);
    // Distinct bytes in every position catch any swapped or reversed byte in the 64-bit order.
    QTest::newRow("order") << QByteArray("0102030405060708") << 8 << 0
                           << QVariant::fromValue<int64_t>(0x0102030405060708);
    QTest::newRow("past end") << QByteArray("0102030405060708") << 8 << 1 << QVariant();
}

void TestS7Buffer::ulintAt_data()
{
    addColumns();
    QTest::newRow("max") << QByteArray("ffffffffffffffff") << 8 << 0
                         << QVariant::fromValue<uint64_t>(UINT64_MAX);
    // A length of 7 cannot hold an eight-byte value.
    QTest::newRow("past end") << QByteArray("ffffffffffffff") << 7 << 0 << QVariant();
}

void TestS7Buffer::realAt_data()
{
    addColumns();
    // Big-endian IEEE 754 single precision, as the expected 1.5 in this row states.
    QTest::newRow("1.5") << QByteArray("3fc00000") << 4 << 0 << QVariant::fromValue<float>(1.5f);
    // The value starts at position 1, after a leading zero byte.
    QTest::newRow("-2") << QByteArray("00c0000000") << 5 << 1 << QVariant::fromValue<float>(-2.0f);
    QTest::newRow("past end") << QByteArray("3fc000") << 3 << 0 << QVariant();
}

void TestS7Buffer::lrealAt_data()
{
    addColumns();
    // The comparison is exact, so the eight bytes must decode to exactly this double.
    QTest::newRow("0.1234567") << QByteArray("3fbf9adbb8f8da72") << 8 << 0
                               << QVariant::fromValue<double>(0.1234567);
    QTest::newRow("past end") << QByteArray("3fbf9adbb8f8da72") << 7 << 0 << QVariant();
}

// getBitAt takes a bit index instead of a length; bitAt always passes the whole buffer size.
void TestS7Buffer::bitAt_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("pos");
    QTest::addColumn<int>("bit");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("bit 3 of 0x08") << QByteArray("08") << 0 << 3 << QVariant(true);
    QTest::newRow("bit 2 of 0x08") << QByteArray("08") << 0 << 2 << QVariant(false);
    // The byte at position 1 is 0x01, so bit 0 is the least significant bit.
    QTest::newRow("bit 0 is least significant") << QByteArray("0001") << 1 << 0 << QVariant(true);
    QTest::newRow("bit 7") << QByteArray("80") << 0 << 7 << QVariant(true);
    // Bit indexes run from 0 to 7; 8 and -1 are refused even though every bit of the byte is set.
    QTest::newRow("bit 8") << QByteArray("ff") << 0 << 8 << QVariant();
    QTest::newRow("negative bit") << QByteArray("ff") << 0 << -1 << QVariant();
    // Position 1 is past the end of a one-byte buffer.
    QTest::newRow("past end") << QByteArray("ff") << 1 << 0 << QVariant();
}

void TestS7Buffer::bitAt()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, pos);
    QFETCH(int, bit);
    QFETCH(QVariant, expected);
    const std::vector<uint8_t> data = bytes(buffer);
    const std::optional<bool> value =
        s7::getBitAt(data.data(), static_cast<int>(data.size()), pos, bit);
    QCOMPARE(value.has_value(), expected.isValid());
    if (value) {
        QCOMPARE(*value, expected.toBool());
    }
}

void TestS7Buffer::stringAt_data()
{
    addColumns();
    // Maximum length, current length, characters.
    QTest::newRow("abc") << QByteArray("0a03616263") << 5 << 0 << QVariant(QByteArray("abc"));
    // The maximum-length byte says 1, yet all three characters come back: only the current-length
    // byte decides.
    QTest::newRow("max length byte not used")
        << QByteArray("0103616263") << 5 << 0 << QVariant(QByteArray("abc"));
    QTest::newRow("empty") << QByteArray("0a00") << 2 << 0 << QVariant(QByteArray(""));
    // The bytes come back unchanged, with no decoding of the text.
    QTest::newRow("utf-8 bytes kept")
        << QByteArray("0a02c3a4") << 4 << 0 << QVariant(QByteArray("\xc3\xa4"));
    // A current length of 0xff with two characters present is cut at the end of the buffer instead
    // of refused.
    QTest::newRow("length byte past the buffer is cut at its end")
        << QByteArray("ffff6162") << 4 << 0 << QVariant(QByteArray("ab"));
    // The stated length of 4 leaves room for two of the three characters.
    QTest::newRow("length byte past the given length")
        << QByteArray("0a03616263") << 4 << 0 << QVariant(QByteArray("ab"));
    // A length of 1 does not reach the current-length byte, so the read is refused.
    QTest::newRow("only the maximum length byte") << QByteArray("0a03") << 1 << 0 << QVariant();
    QTest::newRow("negative pos") << QByteArray("0a03616263") << 5 << -2 << QVariant();
}

void TestS7Buffer::stringAt()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QFETCH(int, pos);
    QFETCH(QVariant, expected);
    const std::vector<uint8_t> data = bytes(buffer);
    const std::optional<std::string> value = s7::getStringAt(data.data(), length, pos);
    QCOMPARE(value.has_value(), expected.isValid());
    if (value) {
        QCOMPARE(QByteArray::fromStdString(*value), expected.toByteArray());
    }
}

// Raw fixed-size characters: NUL bytes are kept, which is why the expected QByteArray is built
// with an explicit size of 4.
void TestS7Buffer::charsAt_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("pos");
    QTest::addColumn<int>("size");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("with NUL") << QByteArray("61006200") << 0 << 4
                              << QVariant(QByteArray("a\0b\0", 4));
    QTest::newRow("middle") << QByteArray("61626364") << 1 << 2 << QVariant(QByteArray("bc"));
    // Size 0 at the end of the buffer gives an empty string, not a refusal.
    QTest::newRow("none") << QByteArray("61") << 1 << 0 << QVariant(QByteArray(""));
    QTest::newRow("past end") << QByteArray("61626364") << 2 << 3 << QVariant();
    QTest::newRow("negative size") << QByteArray("61626364") << 0 << -1 << QVariant();
    // 2 + INT_MAX overflows int, and the read must still be refused.
    QTest::newRow("overflowing sum") << QByteArray("61626364") << 2 << INT_MAX << QVariant();
}

void TestS7Buffer::charsAt()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, pos);
    QFETCH(int, size);
    QFETCH(QVariant, expected);
    const std::vector<uint8_t> data = bytes(buffer);
    const std::optional<std::string> value =
        s7::getCharsAt(data.data(), static_cast<int>(data.size()), pos, size);
    QCOMPARE(value.has_value(), expected.isValid());
    if (value) {
        QCOMPARE(QByteArray::fromStdString(*value), expected.toByteArray());
    }
}

void TestS7Buffer::nullBufferIsRefused()
{
    // A null buffer is refused even with a length that would otherwise fit.
    QVERIFY(!s7::getIntAt(nullptr, 2, 0));
    QVERIFY(!s7::getStringAt(nullptr, 2, 0));
    QVERIFY(!s7::getBitAt(nullptr, 1, 0, 0));
}

// APPLESS: these tests need no QApplication instance.
QTEST_APPLESS_MAIN(TestS7Buffer)
#include "tst_s7buffer.moc"
