#pragma once

// The stand-in communicator's own DQP frame codec, written from the protocol description
// alone: STX 0x02, count N (1 + data blocks), N big-endian 32-bit lengths (packet first),
// the packet, the blocks back to back, ETX 0x03. It is deliberately not the library's reader
// and writer, so that a misreading of the format in one does not hide in the other.

#include <QByteArray>
#include <QList>

class StandInDqpCodec
{
public:
    struct Frame
    {
        QByteArray packet;
        QList<QByteArray> dataBlocks;
    };

    // Frames larger than this are treated as garbage; the tests never send such.
    static const qint64 c_maxFrame = 64 * 1024 * 1024;

    static QByteArray encode(const QByteArray& packet,
                             const QList<QByteArray>& dataBlocks = QList<QByteArray>());
    // A header as a peer might send it, lengths given freely (count = lengths.size() unless
    // `count` is not negative).
    static QByteArray header(const QList<quint32>& lengths, int count = -1);

    // Takes the next bytes of a stream and returns the frames they completed, in order.
    QList<Frame> feed(const QByteArray& bytes);
    // Frames refused so far (count 0, packet length 0, too large).
    int malformed() const { return m_malformed; }

private:
    QByteArray m_pending;
    int m_malformed = 0;
};
