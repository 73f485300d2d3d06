#pragma once

#include "kestrum/dqp/framereader.h"

#include <QByteArray>
#include <QList>
#include <QVector>

class QIODevice;

namespace Kestrum {
namespace DQP {

class FrameReaderPrivate
{
public:
    // One step of the state machine with at most `available` bytes; returns the bytes it took
    // from the device, 0 when the device gave none although it announced some.
    qint64 step(QIODevice* device, qint64 available);

    // Appends up to `wanted` bytes of the device to the buffer, growing it only by what came.
    static qint64 append(QIODevice* device, QByteArray& buffer, qint64 wanted);

    bool takeLengths();
    void skipEmptyBlocks();
    void reject(const QString& message);

    FrameReader::ReaderState readerState = FrameReader::WaitStx;
    quint8 blockCount = 0;
    // Lengths of the frame in progress, already in host order.
    QVector<quint32> lengthTable;
    QByteArray packetBuffer;
    QByteArray blockBuffer;
    QList<QByteArray> receivedBlocks;
    // The last call completed a frame that the caller has now had.
    bool frameDelivered = false;
};

} // namespace DQP
} // namespace Kestrum
