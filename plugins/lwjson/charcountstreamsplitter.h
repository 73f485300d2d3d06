#pragma once

#include <QByteArray>
#include <QObject>

// Cuts messages out of a byte stream by counting an opening and a closing character. Quotes and
// escapes are not looked at, so a brace inside a string counts like any other.
class CharCountStreamsplitter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CharCountStreamsplitter)

public:
    CharCountStreamsplitter(char openChar, char closeChar, int maxSize, bool stopAfterFirst,
                            QObject* parent = nullptr);

    // Bytes of the message being collected.
    int bufferedBytes() const { return buffer.size(); }
    // Forgets the message being collected and everything after it, memory included.
    void drop();

public slots:
    void receiveData(const QByteArray& data);

signals:
    // An empty message stands for one that overflowed the size limit.
    void messageComplete(const QByteArray& message);

private:
    void overflow();

    // 64 bits: while an oversized message is being discarded the count is not bounded by maxSize.
    qint64 depth = 0;
    int maxSize;
    bool stopAfterFirst;
    char openChar;
    char closeChar;
    QByteArray buffer;
    // Skipping the rest of an oversized message until its braces balance.
    bool discarding = false;
    // In the one-message mode nothing after the first message is looked at.
    bool done = false;
};
