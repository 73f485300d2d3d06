/*
 * Writes one message as one frame: a size check first, then the frame's parts in order. refusal()
 * judges the sizes alone. write() builds the count-and-lengths header and then hands STX, header,
 * packet, blocks and ETX to the device one after another. It stops at the first part the device
 * does not take whole and logs a single message for any failure.
 */
#include "kestrum/dqp/framewriter.h"

#include "kestrum/eventmanager.h"

#include <QIODevice>
#include <QtEndian>

namespace Kestrum {
namespace DQP {

namespace {
const char c_stx = 0x02;
const char c_etx = 0x03;

// A device that takes fewer bytes than offered has cut the frame, which the peer could not
// tell from a longer one: that counts as a failed write, not as a success.
bool put(QIODevice* device, const char* data, qint64 size)
{
    return device->write(data, size) == size;
}
} // namespace

QString FrameWriter::refusal(qint64 packetSize, const QList<qint64>& blockSizes)
{
    // Checked in this order and only the first problem is reported; the bounds are upper ones
    // only.
    if (blockSizes.size() > c_maxDataBlocks) {
        return QStringLiteral("too many data blocks: %1, a frame carries at most %2")
            .arg(blockSizes.size())
            .arg(c_maxDataBlocks);
    }
    if (packetSize > c_maxLength)
        return QStringLiteral("packet too large, size: %1").arg(packetSize);
    for (int i = 0; i < blockSizes.size(); ++i) {
        if (blockSizes.at(i) > c_maxLength)
            return QStringLiteral("data block %1 too large, size: %2").arg(i).arg(blockSizes.at(i));
    }
    return QString();
}

bool FrameWriter::write(QIODevice* device, const QByteArray& packet,
                        const QList<QByteArray>& dataBlocks)
{
    QList<qint64> blockSizes;
    for (const QByteArray& block : dataBlocks)
        blockSizes.append(block.size());
    QString error = refusal(packet.size(), blockSizes);

    if (error.isEmpty()) {
        // Example: two blocks give a count of 3 and a 13-byte header: the count byte, the packet
        // length at offset 1, and the block lengths at offsets 5 and 9.
        const int count = dataBlocks.size() + 1;
        QByteArray header(1 + 4 * count, Qt::Uninitialized);
        uchar* raw = reinterpret_cast<uchar*>(header.data());
        raw[0] = uchar(count);
        // The casts cannot truncate, since refusal() has already bounded every size to
        // c_maxLength.
        qToBigEndian<quint32>(quint32(packet.size()), raw + 1);
        for (int i = 0; i < dataBlocks.size(); ++i)
            qToBigEndian<quint32>(quint32(dataBlocks.at(i).size()), raw + 5 + 4 * i);

        // Each part is tried only when every part before it went through whole.
        if (!put(device, &c_stx, 1)) {
            error = QStringLiteral("could not send STX");
        } else if (!put(device, header.constData(), header.size())) {
            error = QStringLiteral("could not send header");
        } else if (!put(device, packet.constData(), packet.size())) {
            error = QStringLiteral("failed to send packet");
        } else {
            for (int i = 0; i < dataBlocks.size() && error.isEmpty(); ++i) {
                const QByteArray& block = dataBlocks.at(i);
                if (!put(device, block.constData(), block.size()))
                    error = QStringLiteral("failed to data block %1, size: %2")
                                .arg(i)
                                .arg(block.size());
            }
            if (error.isEmpty() && !put(device, &c_etx, 1))
                error = QStringLiteral("failed to send ETX");
        }
    }

    // A refusal and a failed write take the same path: one log entry and false.
    if (!error.isEmpty()) {
        EventManager::critical(QStringLiteral("writeNetworkPacket"), error);
        return false;
    }
    return true;
}

} // namespace DQP
} // namespace Kestrum
