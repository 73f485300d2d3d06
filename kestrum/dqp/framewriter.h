#pragma once

#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

class QIODevice;

namespace Kestrum {
namespace DQP {

// Writes one DQP message (the packet's XML bytes and its data blocks) as one frame: STX, count,
// big-endian 32-bit lengths, packet, blocks, ETX. Failures are logged with the source
// "writeNetworkPacket", the transport's name for this step. The device buffers the bytes; the
// writer does not wait for them to leave.
class KESTRUM_EXPORT FrameWriter
{
public:
    // The count byte holds 1 + the number of blocks.
    static constexpr int c_maxDataBlocks = 254;
    static constexpr qint64 c_maxLength = Q_INT64_C(0xFFFFFFFF);

    // True when every part of the frame was handed to the device. A message the frame cannot
    // carry is refused before anything is written; any other failure leaves what was written
    // before it in the device.
    static bool write(QIODevice* device, const QByteArray& packet,
                      const QList<QByteArray>& dataBlocks);

    // Why a message of these sizes cannot travel in one frame; empty when it can.
    static QString refusal(qint64 packetSize, const QList<qint64>& blockSizes);

private:
    FrameWriter() = delete;
};

} // namespace DQP
} // namespace Kestrum
