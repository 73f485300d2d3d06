#pragma once

#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class QIODevice;

namespace Kestrum {
namespace DQP {

class FrameReaderPrivate;

// Cuts DQP frames (STX, block count, big-endian lengths, packet, data blocks, ETX) out of a byte
// stream that arrives in pieces of any size. The transport drives it from its socket's readyRead:
//
//     while (reader.readFrame(socket))
//         handle(reader.packet(), reader.dataBlocks());
//
// so one frame is handled completely before the next one is read. Count and length errors are
// logged with the source "socketReadyRead" and the reader waits for the next STX; the connection
// is not the reader's business. A close does not reset it: whoever reopens the stream calls
// reset(), since a frame cut off by the close can never be completed.
class KESTRUM_EXPORT FrameReader
{
public:
    enum ReaderState
    {
        WaitStx = 0,
        ReadCount = 1,
        ReadLengths = 2,
        ReadPacket = 3,
        ReadBlocks = 4,
        WaitEtx = 5,
    };

    // A peer announces lengths of up to 4 GiB; nothing this library exchanges comes near these
    // bounds, and a frame beyond them is refused before a byte of it is kept.
    static constexpr qint64 c_maxPacketLength = 16 * 1024 * 1024;
    static constexpr qint64 c_maxFrameLength = 256 * 1024 * 1024;

    FrameReader();
    ~FrameReader();

    // Reads from the device, each step no more than the frame still needs, until one frame is
    // complete (true) or the device has nothing more to give (false). Call it again after a
    // frame: bytes behind it are still waiting in the device.
    bool readFrame(QIODevice* device);

    // The frame that the last readFrame() completed; the packet is dropped by the next call, the
    // blocks are kept until the next frame starts.
    QByteArray packet() const;
    // The same, leaving the reader without it: whoever reads a large packet keeps no second hold
    // on its bytes and can let them go once it has their text.
    QByteArray takePacket();
    QList<QByteArray> dataBlocks() const;

    ReaderState state() const;
    // Back to waiting for STX; for a connection that is (re)opened or closed on purpose.
    void reset();

    // Entries of the length table, which grows to the largest count seen and never shrinks.
    int lengthCapacity() const;
    // Bytes the reader holds allocated for the frame in progress.
    qint64 bufferedBytes() const;

private:
    FrameReaderPrivate* const d_ptr;
    Q_DECLARE_PRIVATE(FrameReader)
    Q_DISABLE_COPY(FrameReader)
};

} // namespace DQP
} // namespace Kestrum
