// Feeds arbitrary bytes to TS7Client as everything a PLC answers, then decodes what a read
// returned with every value helper.
//
// Input: byte 0 chooses the mode and the requested PDU size, bytes 1 to 4 the start and size of
// the read; the rest is the PLC's byte stream. In one mode a valid connection confirm and setup
// answer are put in front, so that the input reaches the read answers at once.

#include "s7client.h"
#include "s7transport.h"

#include <cstring>
#include <vector>

namespace {

class StreamTransport : public S7Transport
{
public:
    explicit StreamTransport(std::vector<uint8_t> stream) : m_stream(std::move(stream)) {}

    int open(const std::string&, uint16_t, int) override
    {
        m_open = true;
        return s7ErrOk;
    }
    int sendAll(const uint8_t*, size_t, Deadline) override
    {
        return m_open ? s7ErrOk : s7ErrNotConnected;
    }
    int receiveExact(uint8_t* data, size_t size, Deadline) override
    {
        if (!m_open) {
            return s7ErrNotConnected;
        }
        if (m_stream.size() - m_at < size) {
            m_at = m_stream.size();
            return s7ErrTcpClosed;
        }
        std::memcpy(data, m_stream.data() + m_at, size);
        m_at += size;
        return s7ErrOk;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }

private:
    std::vector<uint8_t> m_stream;
    size_t m_at = 0;
    bool m_open = false;
};

const std::vector<uint8_t> c_validPrefix{
    // TPKT, connection confirm
    0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00,
    // TPKT, COTP data, setup answer with PDU reference 1 and PDU size 240
    0x03, 0x00, 0x00, 0x1B, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00,
    0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0};

void decodeAll(const uint8_t* buffer, int length)
{
    for (int pos = -1; pos <= length; ++pos) {
        (void)s7::getBitAt(buffer, length, pos, pos & 7);
        (void)s7::getIntAt(buffer, length, pos);
        (void)s7::getUIntAt(buffer, length, pos);
        (void)s7::getDIntAt(buffer, length, pos);
        (void)s7::getUDIntAt(buffer, length, pos);
        (void)s7::getLIntAt(buffer, length, pos);
        (void)s7::getULIntAt(buffer, length, pos);
        (void)s7::getRealAt(buffer, length, pos);
        (void)s7::getLRealAt(buffer, length, pos);
        (void)s7::getStringAt(buffer, length, pos);
        (void)s7::getCharsAt(buffer, length, pos, length - pos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    const uint8_t mode = data[0];
    const int start = data[1] * 8;
    const int readSize = 1 + ((data[2] << 8 | data[3]) % 2048);
    const int reads = 1 + (data[4] % 3);
    std::vector<uint8_t> stream;
    if (mode & 1) {
        stream = c_validPrefix;
    }
    stream.insert(stream.end(), data + 5, data + size);

    TS7Client client(std::make_unique<StreamTransport>(std::move(stream)));
    client.SetRequestedPDULength(240 + (mode >> 1) * 6);
    client.SetRecvTimeout(10);
    if (client.ConnectTo("127.0.0.1", 0, 2) != 0) {
        (void)CliErrorText(client.ConnectTo("127.0.0.1", 0, 2));
        return 0;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    for (int i = 0; i < reads; ++i) {
        const int result = client.DBRead(1, start, readSize, buffer.data());
        (void)CliErrorText(result);
        if (result == 0) {
            decodeAll(buffer.data(), readSize);
        } else if (!client.Connected()) {
            break;
        }
    }
    return 0;
}
