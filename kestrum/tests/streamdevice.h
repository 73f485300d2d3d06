#pragma once

#include <QByteArray>
#include <QIODevice>

// A byte stream that the test fills piece by piece, read like a socket: sequential, with only
// what was pushed so far available.
class StreamDevice : public QIODevice
{
public:
    StreamDevice() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }

    void push(const QByteArray& bytes)
    {
        m_data.remove(0, m_read);
        m_read = 0;
        m_data.append(bytes);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return pending() + QIODevice::bytesAvailable(); }
    // Bytes pushed and not read yet.
    int pending() const { return m_data.size() - m_read; }

protected:
    // Reads move an offset, so a reader taking one byte at a time does not copy the rest.
    qint64 readData(char* data, qint64 maxSize) override
    {
        const int n = int(qMin<qint64>(maxSize, pending()));
        memcpy(data, m_data.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    int m_read = 0;
};
