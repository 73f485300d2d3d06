#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/framewriter.h"
#include "tests/support/testdeadline.h"

#include "eventhubcapture.h"
#include "standindqpcodec.h"
#include "streamdevice.h"

#include <QBuffer>
#include <QtTest>

using Kestrum::DQP::FrameReader;
using Kestrum::DQP::FrameWriter;

namespace {
const QString c_critical = QStringLiteral("CRITICAL");
const QString c_source = QStringLiteral("writeNetworkPacket");

// Takes writes like a socket's buffer, except that write number `failAt` (counted from 1)
// fails, or takes one byte fewer than offered when `shortWrite` is set.
class FailingDevice : public QIODevice
{
public:
    FailingDevice(int failAt, bool shortWrite) : m_failAt(failAt), m_short(shortWrite)
    {
        // Unbuffered, so each write the writer makes reaches writeData as one call and m_writes
        // counts the writer's writes.
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    QByteArray written;

protected:
    // The device is write-only, so reads report an error.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        // Counts every call. On call number m_failAt it either fails with -1 and keeps nothing, or
        // keeps one byte fewer, never fewer than 0.
        if (++m_writes == m_failAt) {
            if (!m_short)
                return -1;
            size = qMax<qint64>(0, size - 1);
        }
        // Only what was accepted is kept, so `written` shows how far the writer got before the
        // failure.
        written.append(data, int(size));
        return size;
    }

private:
    int m_failAt;
    bool m_short;
    int m_writes = 0;
};

// Writes one frame into a fresh QBuffer and returns the bytes; `ok`, when given, receives the
// writer's result.
QByteArray written(const QByteArray& packet, const QByteArrayList& blocks, bool* ok = nullptr)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    const bool result = FrameWriter::write(&buffer, packet, blocks);
    if (ok)
        *ok = result;
    return buffer.data();
}
} // namespace

class tst_FrameWriter : public QObject
{
    Q_OBJECT

private slots:
    void exampleFrame()
    {
        bool ok = false;
        QCOMPARE(written("123456789", {}, &ok).toHex(),
                 QByteArray("02010000000931323334353637383903"));
        // The hex above is the reference frame, the same bytes the reader test takes as its
        // example.
        QVERIFY(ok);
    }

    void blocksFollowThePacketInOrder()
    {
        bool ok = false;
        const QByteArray bytes = written("<P/>", {"abc", "", QByteArray(300, 'z')}, &ok);
        QVERIFY(ok);
        // The header is 18 bytes: STX, count 4 (packet and three blocks), and four big-endian
        // lengths of 4, 3, 0 and 300 (0x12c).
        QCOMPARE(bytes.left(18).toHex(), QByteArray("0204"
                                                    "00000004"
                                                    "00000003"
                                                    "00000000"
                                                    "0000012c"));
        // The packet comes first and the blocks follow back to back; the empty block adds no
        // bytes.
        QCOMPARE(bytes.mid(18, 7), QByteArray("<P/>abc"));
        // 18 header bytes, 4 packet bytes, 3 + 0 + 300 block bytes and 1 ETX byte.
        QCOMPARE(bytes.size(), 18 + 4 + 3 + 300 + 1);
        QCOMPARE(bytes.right(1), QByteArray("\x03"));
    }

    // Both the library's reader and the stand-in communicator's own codec read what the
    // writer wrote, so the two sides agree on the format, not only with themselves.
    void readersAgree_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QByteArrayList>("blocks");
        QTest::newRow("packet only") << QByteArray("<Packet><X/></Packet>") << QByteArrayList();
        // Blocks full of STX and ETX bytes can only be read by their lengths, not by looking for
        // markers. 70000 bytes needs more than 16 bits.
        QTest::newRow("blocks") << QByteArray("<Packet/>")
                                << QByteArrayList{"\x02\x03", "", QByteArray(70000, '\x02')};
        QByteArrayList many;
        // The largest allowed number of blocks, one per index.
        for (int i = 0; i < FrameWriter::c_maxDataBlocks; ++i)
            many << QByteArray::number(i);
        QTest::newRow("254 blocks") << QByteArray("<Packet/>") << many;
    }

    void readersAgree()
    {
        QFETCH(QByteArray, packet);
        QFETCH(QByteArrayList, blocks);
        bool ok = false;
        const QByteArray bytes = written(packet, blocks, &ok);
        QVERIFY(ok);
        // The count byte is the number of blocks plus one for the packet: 254 blocks give 255.
        QCOMPARE(quint8(bytes.at(1)), quint8(blocks.size() + 1));

        StreamDevice device;
        device.push(bytes);
        FrameReader reader;
        QVERIFY(reader.readFrame(&device));
        QCOMPARE(reader.packet(), packet);
        QCOMPARE(reader.dataBlocks(), blocks);

        StandInDqpCodec codec;
        const QList<StandInDqpCodec::Frame> frames = codec.feed(bytes);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.first().packet, packet);
        QCOMPARE(frames.first().dataBlocks, blocks);
    }

    // The count byte cannot say 256 or more: such a message is refused before a byte is written.
    void tooManyBlocksAreRefused()
    {
        EventHubCapture hub;
        QByteArrayList blocks;
        // One block more than allowed: c_maxDataBlocks + 1 blocks, 255 in the message.
        for (int i = 0; i <= FrameWriter::c_maxDataBlocks; ++i)
            blocks << "b";
        bool ok = true;
        // An empty buffer shows that nothing was written before the refusal.
        QCOMPARE(written("<Packet/>", blocks, &ok), QByteArray());
        QVERIFY(!ok);
        CORVANE_TRY_COMPARE(
            hub.count(c_critical, c_source,
                      QStringLiteral("too many data blocks: 255, a frame carries at most 254")),
            1);
    }

    // A length field holds 32 bits; a Qt 5 byte array cannot reach that, the check stands for
    // the day it can.
    void lengthsBeyond32BitsAreRefused_data()
    {
        QTest::addColumn<qint64>("packetSize");
        QTest::addColumn<QList<qint64>>("blockSizes");
        QTest::addColumn<QString>("refusal");
        // The largest value a 4-byte length holds, so a packet or block of this size is accepted
        // (empty refusal) and one byte more is refused.
        const qint64 limit = Q_INT64_C(0xFFFFFFFF);
        QTest::newRow("largest") << limit << QList<qint64>{limit} << QString();
        QTest::newRow("packet") << limit + 1 << QList<qint64>{}
                                << QStringLiteral("packet too large, size: 4294967296");
        // The message names the block by its index among the blocks, here 1 for the second.
        QTest::newRow("second block") << qint64(9) << QList<qint64>{0, limit + 1}
                                      << QStringLiteral("data block 1 too large, size: 4294967296");
    }

    void lengthsBeyond32BitsAreRefused()
    {
        QFETCH(qint64, packetSize);
        QFETCH(QList<qint64>, blockSizes);
        QFETCH(QString, refusal);
        QCOMPARE(FrameWriter::refusal(packetSize, blockSizes), refusal);
    }

    void writeFailures_data()
    {
        QTest::addColumn<int>("failAt");
        QTest::addColumn<bool>("shortWrite");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("writtenBefore");
        // Writes: STX, header, packet, the two blocks, ETX.
        const int header = 1 + 3 * 4;
        QTest::newRow("STX") << 1 << false << "could not send STX" << 0;
        QTest::newRow("header") << 2 << false << "could not send header" << 1;
        QTest::newRow("packet") << 3 << false << "failed to send packet" << 1 + header;
        QTest::newRow("first block")
            << 4 << false << "failed to data block 0, size: 10" << 1 + header + 9;
        QTest::newRow("second block")
            << 5 << false << "failed to data block 1, size: 4096" << 1 + header + 9 + 10;
        QTest::newRow("ETX") << 6 << false << "failed to send ETX" << 1 + header + 9 + 10 + 4096;
        // A short write also fails the frame: 8 of the 9 packet bytes were taken.
        QTest::newRow("packet taken short")
            << 3 << true << "failed to send packet" << 1 + header + 8;
        QTest::newRow("block taken short")
            << 5 << true << "failed to data block 1, size: 4096" << 1 + header + 9 + 10 + 4095;
    }

    void writeFailures()
    {
        QFETCH(int, failAt);
        QFETCH(bool, shortWrite);
        QFETCH(QString, error);
        QFETCH(int, writtenBefore);

        EventHubCapture hub;
        FailingDevice device(failAt, shortWrite);
        // The packet has 9 bytes and the blocks 10 and 4096, matching the counts in the data rows.
        QVERIFY(!FrameWriter::write(&device, "123456789",
                                    {QByteArray(10, 'a'), QByteArray(4096, 'b')}));
        QCOMPARE(device.written.size(), writtenBefore);
        CORVANE_TRY_COMPARE(hub.count(c_critical, c_source, error), 1);
        // Exactly one record: the writer stops at the first failure and logs only that.
        QVERIFY(hub.sync());
        QCOMPARE(hub.records().size(), 1);
    }

    void closedDeviceFails()
    {
        EventHubCapture hub;
        QBuffer buffer;
        // The QBuffer is never opened, so QIODevice warns on the first write and the writer must
        // fail at STX.
        QTest::ignoreMessage(QtWarningMsg, "QIODevice::write (QBuffer): device not open");
        QVERIFY(!FrameWriter::write(&buffer, "<Packet/>", {}));
        CORVANE_TRY_COMPARE(hub.count(c_critical, c_source, QStringLiteral("could not send STX")),
                            1);
    }
};

QTEST_MAIN(tst_FrameWriter)
#include "tst_framewriter.moc"
