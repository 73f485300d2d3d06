/*
 * Cuts frames out of a byte stream that arrives in pieces, using a six-state machine. readFrame()
 * hands the device's announced bytes to step(), which takes either one byte or as many as the
 * current part still lacks, so it never reads past the frame's end. The packet grows in
 * packetBuffer, and each data block grows in blockBuffer before it moves to receivedBlocks. A read
 * ETX sets frameDelivered, which the accessors test and the next readFrame() clears. A count or
 * length error goes through reject() back to WaitStx.
 */
#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/framereader_p.h"

#include "kestrum/eventmanager.h"

#include <QIODevice>
#include <QtEndian>

namespace Kestrum {
namespace DQP {

namespace {
const char c_stx = 0x02;
const char c_etx = 0x03;
const qint64 c_lengthSize = 4;
// STX, count and ETX.
const qint64 c_frameOverhead = 3;
} // namespace

// Grows the buffer by the full request so the device writes straight into it, then shrinks it to
// what came; a failed (negative) read counts as 0 bytes.
qint64 FrameReaderPrivate::append(QIODevice* device, QByteArray& buffer, qint64 wanted)
{
    const int before = buffer.size();
    buffer.resize(before + int(wanted));
    const qint64 got = device->read(buffer.data() + before, wanted);
    buffer.resize(before + int(qMax<qint64>(got, 0)));
    return qMax<qint64>(got, 0);
}

// Only packetBuffer is cleared here; the abandoned frame's blocks stay until the next STX clears
// them.
void FrameReaderPrivate::reject(const QString& message)
{
    EventManager::critical(QStringLiteral("socketReadyRead"), message);
    packetBuffer.clear();
    readerState = FrameReader::WaitStx;
}

// The lengths are checked as a whole before any of the frame's content is kept, in 64 bits so
// that no announced length can wrap a sum or a difference.
bool FrameReaderPrivate::takeLengths()
{
    const uchar* raw = reinterpret_cast<const uchar*>(packetBuffer.constData());
    // Example: two blocks announced as 10 and 0 bytes give 3 + 4 * 2 + 10 + 0 = 21; up to 255
    // lengths below 2^32 stay far inside qint64.
    qint64 total = c_frameOverhead + c_lengthSize * blockCount;
    for (int i = 0; i < blockCount; ++i) {
        lengthTable[i] = qFromBigEndian<quint32>(raw + c_lengthSize * i);
        total += lengthTable[i];
    }
    // Only the packet must be non-empty; data blocks of length 0 pass.
    const qint64 packetLength = lengthTable[0];
    return packetLength > 0 && packetLength <= FrameReader::c_maxPacketLength &&
           total <= FrameReader::c_maxFrameLength;
}

void FrameReaderPrivate::skipEmptyBlocks()
{
    // receivedBlocks[i] carries lengthTable[i + 1]; zero-length blocks are filled in here, since
    // asking the device for 0 bytes would make step() return 0, which readFrame() takes as a
    // device with nothing to give.
    while (receivedBlocks.size() < blockCount - 1 && lengthTable[receivedBlocks.size() + 1] == 0)
        receivedBlocks.append(QByteArray());
    if (receivedBlocks.size() == blockCount - 1)
        readerState = FrameReader::WaitEtx;
}

qint64 FrameReaderPrivate::step(QIODevice* device, qint64 available)
{
    switch (readerState) {
    case FrameReader::WaitStx: {
        char byte = 0;
        if (!device->getChar(&byte))
            return 0;
        // Bytes before STX are consumed and dropped; an STX discards the previous frame's blocks,
        // kept for dataBlocks() until now.
        if (byte == c_stx) {
            packetBuffer.clear();
            blockBuffer.clear();
            receivedBlocks.clear();
            blockCount = 0;
            readerState = FrameReader::ReadCount;
        }
        return 1;
    }
    case FrameReader::ReadCount: {
        char byte = 0;
        if (!device->getChar(&byte))
            return 0;
        blockCount = quint8(byte);
        if (blockCount > lengthTable.size())
            lengthTable = QVector<quint32>(blockCount, 0);
        // A count of 0 leaves no packet length to read.
        if (blockCount == 0) {
            reject(QStringLiteral("invalid block number received"));
        } else {
            packetBuffer.clear();
            readerState = FrameReader::ReadLengths;
        }
        return 1;
    }
    case FrameReader::ReadLengths: {
        const qint64 missing = c_lengthSize * blockCount - packetBuffer.size();
        const qint64 got = append(device, packetBuffer, qMin(missing, available));
        // The lengths are judged only once all 4 * blockCount bytes are in, e.g. 8 bytes for two
        // blocks, however the pieces split them.
        if (got == missing) {
            if (!takeLengths()) {
                reject(QStringLiteral("invalid header received"));
            } else {
                packetBuffer.clear();
                readerState = FrameReader::ReadPacket;
            }
        }
        return got;
    }
    case FrameReader::ReadPacket: {
        const qint64 missing = qint64(lengthTable[0]) - packetBuffer.size();
        const qint64 got = append(device, packetBuffer, qMin(missing, available));
        if (got == missing) {
            // A count of 1 means the packet alone; otherwise empty blocks right behind the packet
            // are passed over at once.
            readerState = blockCount == 1 ? FrameReader::WaitEtx : FrameReader::ReadBlocks;
            if (readerState == FrameReader::ReadBlocks)
                skipEmptyBlocks();
        }
        return got;
    }
    case FrameReader::ReadBlocks: {
        const qint64 missing = qint64(lengthTable[receivedBlocks.size() + 1]) - blockBuffer.size();
        const qint64 got = append(device, blockBuffer, qMin(missing, available));
        if (got == missing) {
            receivedBlocks.append(blockBuffer);
            blockBuffer.clear();
            skipEmptyBlocks();
        }
        return got;
    }
    case FrameReader::WaitEtx: {
        char byte = 0;
        if (!device->getChar(&byte))
            return 0;
        // Other bytes are consumed while the reader keeps waiting here.
        if (byte == c_etx) {
            readerState = FrameReader::WaitStx;
            frameDelivered = true;
        }
        return 1;
    }
    }
    return 0;
}

FrameReader::FrameReader() : d_ptr(new FrameReaderPrivate) {}

FrameReader::~FrameReader()
{
    delete d_ptr;
}

bool FrameReader::readFrame(QIODevice* device)
{
    Q_D(FrameReader);
    if (d->frameDelivered) {
        d->packetBuffer.clear();
        d->frameDelivered = false;
    }
    // Asked again once used up: bytes that arrived meanwhile belong to the same call.
    for (qint64 available = device->bytesAvailable(); available > 0;
         available = device->bytesAvailable()) {
        while (available > 0) {
            const qint64 used = d->step(device, available);
            // A step that took nothing ends the call; the frame in progress stays for the next
            // one.
            if (used <= 0)
                return false;
            available -= used;
            if (d->frameDelivered)
                return true;
        }
    }
    return false;
}

QByteArray FrameReader::packet() const
{
    Q_D(const FrameReader);
    return d->frameDelivered ? d->packetBuffer : QByteArray();
}

QByteArray FrameReader::takePacket()
{
    Q_D(FrameReader);
    if (!d->frameDelivered)
        return QByteArray();
    QByteArray packet;
    // The swap leaves packetBuffer empty, so packet() returns an empty array afterwards.
    packet.swap(d->packetBuffer);
    return packet;
}

QList<QByteArray> FrameReader::dataBlocks() const
{
    Q_D(const FrameReader);
    // Returned in any state, so mid-frame this holds the blocks read so far.
    return d->receivedBlocks;
}

FrameReader::ReaderState FrameReader::state() const
{
    Q_D(const FrameReader);
    return d->readerState;
}

void FrameReader::reset()
{
    Q_D(FrameReader);
    d->readerState = WaitStx;
    d->packetBuffer.clear();
    d->blockBuffer.clear();
    d->receivedBlocks.clear();
    d->frameDelivered = false;
}

int FrameReader::lengthCapacity() const
{
    Q_D(const FrameReader);
    return d->lengthTable.size();
}

qint64 FrameReader::bufferedBytes() const
{
    Q_D(const FrameReader);
    // Capacities, not sizes, so reserved space counts too.
    qint64 bytes = d->packetBuffer.capacity() + d->blockBuffer.capacity();
    for (const QByteArray& block : d->receivedBlocks)
        bytes += block.capacity();
    return bytes;
}

} // namespace DQP
} // namespace Kestrum
