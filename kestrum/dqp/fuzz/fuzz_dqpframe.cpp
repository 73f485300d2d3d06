// Feeds arbitrary byte streams, cut into arbitrary pieces, through the DQP frame reader and
// checks what it promises: every byte offered is consumed, nothing beyond the bounds is kept or
// handed over, and every frame it hands over survives a round trip through the writer.

#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/framewriter.h"
#include "kestrum/eventmanager.h"
#include "streamdevice.h"

#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <cstdlib>

using Kestrum::DQP::FrameReader;
using Kestrum::DQP::FrameWriter;

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

void checkFrame(const QByteArray& packet, const QList<QByteArray>& blocks)
{
    check(!packet.isEmpty() && packet.size() <= FrameReader::c_maxPacketLength);
    check(blocks.size() <= FrameWriter::c_maxDataBlocks);
    qint64 total = packet.size();
    for (const QByteArray& block : blocks)
        total += block.size();
    check(total <= FrameReader::c_maxFrameLength);

    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    check(FrameWriter::write(&buffer, packet, blocks));
    StreamDevice device;
    device.push(buffer.data());
    FrameReader again;
    check(again.readFrame(&device));
    check(again.packet() == packet && again.dataBlocks() == blocks);
    check(device.pending() == 0);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    // Nothing dispatches the hub's records here; they would only pile up.
    Kestrum::EventManager::setLogEvents(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: piece size; the rest is the stream.
    const int piece = 1 + data[0];
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), int(size - 1));

    FrameReader reader;
    StreamDevice device;
    for (int at = 0; at < stream.size(); at += piece) {
        device.push(stream.mid(at, piece));
        while (reader.readFrame(&device))
            checkFrame(reader.packet(), reader.dataBlocks());
        check(device.pending() == 0);
        check(reader.bufferedBytes() <= 2 * FrameReader::c_maxFrameLength);
    }
    return 0;
}
