/*
 * Tests FrameReader by feeding it byte streams through a StreamDevice and comparing the frames it
 * returns, each as its packet followed by its data blocks. The data-driven case splits every
 * stream into pieces of 0 (whole), 1 and 5 bytes. It also requires the reader to end in WaitStx
 * and the critical records captured by EventHubCapture to match the expected messages in order.
 * Frames come from StandInDqpCodec, so the reader is checked against an encoder other than its own
 * library. Further cases cover the largest packet and the growth of the length table. They also
 * cover one frame per readFrame call, memory that follows the bytes that arrived, and a peer
 * closing a TCP connection in the middle of a frame.
 */
#include "kestrum/dqp/framereader.h"
#include "tests/support/testdeadline.h"

#include "eventhubcapture.h"
#include "standindqpcodec.h"
#include "standindqpcommunicator.h"
#include "streamdevice.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using Kestrum::DQP::FrameReader;

// Each frame as its packet followed by its data blocks.
using Frames = QList<QByteArrayList>;
// Registered so that Frames can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Frames)

namespace {
// Every record the reader logs must have this kind and the source below, or frames() fails.
const QString c_critical = QStringLiteral("CRITICAL");
const QString c_source = QStringLiteral("socketReadyRead");
// The two messages a malformed header may produce; frames() compares the logged messages in order,
// so one bad header must log exactly one of them.
const QString c_invalidCount = QStringLiteral("invalid block number received");
const QString c_invalidHeader = QStringLiteral("invalid header received");

QByteArray frame(const QByteArray& packet, const QByteArrayList& blocks = QByteArrayList())
{
    return StandInDqpCodec::encode(packet, blocks);
}

// Builds only a header from the given lengths, with `count` handed through to the codec, so a row
// can announce lengths that are never followed by their bytes.
QByteArray header(const QList<quint32>& lengths, int count = -1)
{
    return StandInDqpCodec::header(lengths, count);
}

// Feeds the stream in pieces of `piece` bytes (all at once for 0) and collects every frame.
Frames readAll(FrameReader& reader, const QByteArray& stream, int piece)
{
    StreamDevice device;
    Frames frames;
    // A piece of 0 means one push of the whole stream; qMax keeps the step at least 1. Example: 20
    // bytes with piece 5 give four pushes of 5, with piece 0 one push of 20.
    const int step = piece > 0 ? piece : qMax(1, stream.size());
    for (int at = 0; at < stream.size(); at += step) {
        device.push(stream.mid(at, step));
        // One push can complete several frames, so the reader is drained until it reports no
        // complete frame.
        while (reader.readFrame(&device))
            frames.append(QByteArrayList{reader.packet()} + reader.dataBlocks());
        // The reader must take every byte offered even when no frame is complete yet. Bytes left
        // in the device turn the result into a marker that cannot equal any expected list.
        if (device.pending() != 0)
            return Frames{{"bytes left unread"}};
    }
    return frames;
}
} // namespace

class tst_FrameReader : public QObject
{
    Q_OBJECT

private slots:
    // Every row is added three times, once per piece size, so each frame is also split at every
    // byte boundary.
    void frames_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<Frames>("expected");
        QTest::addColumn<QStringList>("criticals");

        // A good frame follows each malformed header in the rows below, showing that the reader
        // drops the bad header and still finds the next STX.
        const QByteArray good = frame("<Packet/>");
        const Frames goodFrames{{"<Packet/>"}};

        struct Row
        {
            const char* name;
            QByteArray stream;
            Frames expected;
            QStringList criticals;
        };
        // Garbage before STX and bytes between the last block and ETX are skipped without a
        // record. Zero, oversized and overflowing lengths each log one critical, and the good
        // frame behind them is still read.
        const QList<Row> rows = {
            {"example frame of nine packet bytes",
             QByteArray::fromHex("02010000000931323334353637383903"),
             Frames{{"123456789"}},
             {}},
            {"blocks, one of them empty",
             frame("<P/>", {"abc", "", "de"}),
             Frames{{"<P/>", "abc", "", "de"}},
             {}},
            {"only empty blocks", frame("<P/>", {"", ""}), Frames{{"<P/>", "", ""}}, {}},
            {"two frames",
             frame("<A/>") + frame("<B/>", {"b"}),
             Frames{{"<A/>"}, {"<B/>", "b"}},
             {}},
            {"garbage before STX", QByteArray("xyz\x03\x01\xff", 6) + good, goodFrames, {}},
            {"bytes between last block and ETX",
             header({4, 1}) + "<P/>" + "b" + "junk" + "\x03",
             Frames{{"<P/>", "b"}},
             {}},
            {"count zero", QByteArray("\x02\x00", 2) + good, goodFrames, {c_invalidCount}},
            {"packet length zero", header({0}) + good, goodFrames, {c_invalidHeader}},
            {"packet length 0xFFFFFFFF",
             header({0xFFFFFFFF}) + good,
             goodFrames,
             {c_invalidHeader}},
            {"packet length 2^31", header({0x80000000}) + good, goodFrames, {c_invalidHeader}},
            {"packet length beyond the bound",
             header({quint32(FrameReader::c_maxPacketLength + 1)}) + good,
             goodFrames,
             {c_invalidHeader}},
            {"block length 0xFFFFFFFF",
             header({4, 0xFFFFFFFF}) + good,
             goodFrames,
             {c_invalidHeader}},
            {"blocks beyond the frame bound",
             header({4, quint32(FrameReader::c_maxFrameLength / 2),
                     quint32(FrameReader::c_maxFrameLength / 2)}) +
                 good,
             goodFrames,
             {c_invalidHeader}},
            {"lengths summing past 2^32",
             header({4, 0xFFFFFFFF, 0xFFFFFFFF, 8}) + good,
             goodFrames,
             {c_invalidHeader}},
        };
        for (const Row& row : rows) {
            for (int piece : {0, 1, 5}) {
                // The tag ends with the piece size, which frames() reads back, because the size is
                // not a data column.
                QTest::addRow("%s, pieces of %d", row.name, piece)
                    << row.stream << row.expected << row.criticals;
            }
        }
    }

    void frames()
    {
        QFETCH(QByteArray, stream);
        QFETCH(Frames, expected);
        QFETCH(QStringList, criticals);
        // Takes the last word of the tag, e.g. "two frames, pieces of 5" gives 5.
        const int piece = QString::fromLatin1(QTest::currentDataTag()).section(' ', -1).toInt();

        EventHubCapture hub;
        FrameReader reader;
        QCOMPARE(readAll(reader, stream, piece), expected);
        // Each stream ends with a complete frame, so the reader must be back at waiting for STX
        // afterwards.
        QCOMPARE(reader.state(), FrameReader::WaitStx);
        // Waits until the captured records have arrived before they are read.
        QVERIFY(hub.sync());
        QStringList logged;
        for (const EventHubCapture::Record& record : hub.records()) {
            QCOMPARE(record.kind, c_critical);
            QCOMPARE(record.source, c_source);
            logged << record.message;
        }
        QCOMPARE(logged, criticals);
    }

    void frameOfTheLargestPacketIsRead()
    {
        // A packet of exactly c_maxPacketLength bytes must be accepted; it is fed in 1 MiB pieces.
        const QByteArray packet(int(FrameReader::c_maxPacketLength), 'x');
        FrameReader reader;
        QCOMPARE(readAll(reader, frame(packet, {"b"}), 1024 * 1024), (Frames{{packet, "b"}}));
    }

    // The same reader reads three frames in turn; the capacity counts the packet plus its blocks.
    void lengthTableGrowsToTheLargestCount()
    {
        FrameReader reader;
        QCOMPARE(readAll(reader, frame("<A/>", {"1"}), 0), (Frames{{"<A/>", "1"}}));
        // One block plus the packet gives 2, four blocks give 5. The later frame with one block
        // leaves it at 5, so the table only grows.
        QCOMPARE(reader.lengthCapacity(), 2);
        QCOMPARE(readAll(reader, frame("<B/>", {"1", "2", "3", "4"}), 0),
                 (Frames{{"<B/>", "1", "2", "3", "4"}}));
        QCOMPARE(reader.lengthCapacity(), 5);
        QCOMPARE(readAll(reader, frame("<C/>", {"9"}), 0), (Frames{{"<C/>", "9"}}));
        QCOMPARE(reader.lengthCapacity(), 5);
    }

    // Each read hands over one frame; what follows it stays in the device for the next call.
    void oneFramePerCall()
    {
        StreamDevice device;
        device.push(frame("<A/>", {"a"}) + frame("<B/>"));
        FrameReader reader;
        QVERIFY(reader.readFrame(&device));
        QCOMPARE(reader.packet(), QByteArray("<A/>"));
        QCOMPARE(reader.dataBlocks(), QByteArrayList{"a"});
        // The second frame's bytes stay in the device after the first call returns.
        QVERIFY(device.pending() > 0);
        QVERIFY(reader.readFrame(&device));
        QCOMPARE(reader.packet(), QByteArray("<B/>"));
        QVERIFY(reader.dataBlocks().isEmpty());
        QVERIFY(!reader.readFrame(&device));
        // A call that finds no frame leaves the packet empty rather than keeping the previous one.
        QVERIFY(reader.packet().isEmpty());
    }

    // The reader holds what arrived, never what a peer announced.
    void memoryFollowsTheBytesThatCame()
    {
        FrameReader reader;
        StreamDevice device;
        // Announces the largest packet but delivers only 100 bytes.
        device.push(header({quint32(FrameReader::c_maxPacketLength)}) + QByteArray(100, 'x'));
        QVERIFY(!reader.readFrame(&device));
        QCOMPARE(reader.state(), FrameReader::ReadPacket);
        // Buffered bytes must stay far below the announced length, so the reader does not reserve
        // memory for what a peer merely claims.
        QVERIFY2(reader.bufferedBytes() < 64 * 1024,
                 qPrintable(QString::number(reader.bufferedBytes())));

        // Clears the half-read frame so that the next header is read from the start.
        reader.reset();
        // Same check for a block announced at half the frame bound, reached after a complete
        // packet, in state ReadBlocks.
        device.push(header({4, quint32(FrameReader::c_maxFrameLength / 2)}) + "<P/>" +
                    QByteArray(100, 'b'));
        QVERIFY(!reader.readFrame(&device));
        QCOMPARE(reader.state(), FrameReader::ReadBlocks);
        QVERIFY2(reader.bufferedBytes() < 64 * 1024,
                 qPrintable(QString::number(reader.bufferedBytes())));

        reader.reset();
        // A length of 0xFFFFFFFF is refused at once, so the reader goes back to WaitStx. The 4 MiB
        // behind it are not buffered while it looks for STX.
        device.push(header({0xFFFFFFFF}) + QByteArray(4 * 1024 * 1024, 'x'));
        QVERIFY(!reader.readFrame(&device));
        QCOMPARE(reader.state(), FrameReader::WaitStx);
        QVERIFY2(reader.bufferedBytes() < 64 * 1024,
                 qPrintable(QString::number(reader.bufferedBytes())));
    }

    // A close leaves the cut frame in the reader; whoever reconnects resets it, and the next
    // frame on the new connection is read.
    void peerClosingMidFrame()
    {
        StandInDqpCommunicator communicator;
        QVERIFY(communicator.listen());
        FrameReader reader;
        Frames frames;
        QTcpSocket socket;
        // Drains every complete frame on each readyRead, as a real connection would.
        connect(&socket, &QTcpSocket::readyRead, this, [&] {
            while (reader.readFrame(&socket))
                frames.append(QByteArrayList{reader.packet()} + reader.dataBlocks());
        });
        socket.connectToHost(QHostAddress::LocalHost, communicator.port());
        QVERIFY(socket.waitForConnected(CorvaneTest::deadline()));
        // Waits until the communicator has accepted the connection, so that sendRaw reaches this
        // socket.
        CORVANE_TRY_COMPARE(communicator.openConnections(), 1);

        const QByteArray whole = frame("<Packet><Half/></Packet>", {"block"});
        // Sends half of the frame. With a header of 10 bytes (STX, count, two 4-byte lengths) and
        // a 24-byte packet, the frame is 40 bytes, so the first 20 stop inside the packet. That is
        // why the state below is ReadPacket.
        communicator.sendRaw(whole.left(whole.size() / 2));
        communicator.closeConnections();
        CORVANE_TRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(reader.state(), FrameReader::ReadPacket);
        QVERIFY(frames.isEmpty());

        // Without this reset the new connection's bytes would be taken as the rest of the cut
        // packet.
        reader.reset();
        socket.connectToHost(QHostAddress::LocalHost, communicator.port());
        QVERIFY(socket.waitForConnected(CorvaneTest::deadline()));
        CORVANE_TRY_COMPARE(communicator.openConnections(), 1);
        communicator.sendPacket("<Packet/>", {"next"});
        // Only the frame from the new connection arrives; nothing of the cut one does.
        CORVANE_TRY_COMPARE(frames, (Frames{{"<Packet/>", "next"}}));
    }
};

QTEST_MAIN(tst_FrameReader)
#include "tst_framereader.moc"
