/*
 * Writes and reads DQP frames. encode() writes a header (STX, a one-byte count, then one
 * big-endian length per part), the packet, the blocks and ETX. feed() keeps a per-stream buffer
 * and cuts complete frames out of it. On a refused header it drops only that STX byte and scans on
 * to the next one, so one bad header does not lose the frames that follow it.
 */
#include "standindqpcodec.h"

namespace {
const char c_stx = 0x02;
const char c_etx = 0x03;

quint32 bigEndian32(const QByteArray& bytes, int at)
{
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

void appendBigEndian32(QByteArray& bytes, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((value >> shift) & 0xFF));
}
} // namespace

QByteArray StandInDqpCodec::header(const QList<quint32>& lengths, int count)
{
    QByteArray bytes;
    bytes.append(c_stx);
    // The count is stored in one byte, so it wraps modulo 256: a count of 256 is written as 0.
    bytes.append(char(quint8(count < 0 ? lengths.size() : count)));
    for (quint32 length : lengths)
        appendBigEndian32(bytes, length);
    return bytes;
}

QByteArray StandInDqpCodec::encode(const QByteArray& packet, const QList<QByteArray>& dataBlocks)
{
    QList<quint32> lengths{quint32(packet.size())};
    for (const QByteArray& block : dataBlocks)
        lengths.append(quint32(block.size()));
    QByteArray bytes = header(lengths);
    bytes.append(packet);
    for (const QByteArray& block : dataBlocks)
        bytes.append(block);
    bytes.append(c_etx);
    return bytes;
}

// Works on the whole pending text each time: simple rather than fast, which suits a test peer.
QList<StandInDqpCodec::Frame> StandInDqpCodec::feed(const QByteArray& bytes)
{
    m_pending.append(bytes);
    QList<Frame> frames;
    for (;;) {
        const int stx = m_pending.indexOf(c_stx);
        // With no STX anywhere, every pending byte is garbage and is discarded.
        if (stx < 0) {
            m_pending.clear();
            return frames;
        }
        m_pending.remove(0, stx);
        // The count byte has not arrived yet; the STX stays so the next feed resumes here.
        if (m_pending.size() < 2)
            return frames;
        const int count = quint8(m_pending.at(1));
        // Dropping just the STX means the next loop scans for a later STX, which may lie inside
        // what was taken for this frame.
        if (count == 0) {
            ++m_malformed;
            m_pending.remove(0, 1);
            continue;
        }
        // One count byte, the STX and four bytes per length: a count of 3 needs 2 + 12 = 14 bytes.
        const int headerSize = 2 + 4 * count;
        if (m_pending.size() < headerSize)
            return frames;
        QList<qint64> lengths;
        qint64 total = 0;
        for (int i = 0; i < count; ++i) {
            lengths.append(bigEndian32(m_pending, 2 + 4 * i));
            total += lengths.last();
        }
        // The lengths are summed in 64 bits, so four lengths of 0xFFFFFFFF cannot wrap. The total
        // is then refused above 64 MiB, as is a packet length of 0.
        if (lengths.first() == 0 || total > c_maxFrame) {
            ++m_malformed;
            m_pending.remove(0, 1);
            continue;
        }
        // Waits for every part to arrive before looking for ETX.
        if (m_pending.size() < headerSize + total)
            return frames;
        // Whatever stands between the last block and ETX is not part of the frame.
        const int etx = m_pending.indexOf(c_etx, int(headerSize + total));
        if (etx < 0)
            return frames;
        Frame frame;
        int at = headerSize;
        frame.packet = m_pending.mid(at, int(lengths.first()));
        at += int(lengths.first());
        for (int i = 1; i < count; ++i) {
            frame.dataBlocks.append(m_pending.mid(at, int(lengths.at(i))));
            at += int(lengths.at(i));
        }
        frames.append(frame);
        // Removes everything up to and including ETX, along with any bytes skipped before it.
        m_pending.remove(0, etx + 1);
    }
}
