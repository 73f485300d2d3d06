#pragma once

#include <QByteArray>

#include <functional>

class LineBurst;

// Cuts messages out of a byte stream by counting an opening and a closing character. Quotes and
// escapes are not looked at, so a brace inside a string counts like any other. A plain object:
// every machine connection has one, and a connection lasts only one message.
class CharCountStreamsplitter
{
    Q_DISABLE_COPY(CharCountStreamsplitter)

public:
    // Told of every complete message, at once; an empty message stands for one that overflowed
    // the size limit. The receiver may drop() the rest while it is being told.
    using MessageHandler = std::function<void(const QByteArray& message)>;

    CharCountStreamsplitter(char openChar, char closeChar, int maxSize, bool stopAfterFirst,
                            MessageHandler messageComplete);

    // Bytes of the message being collected.
    int bufferedBytes() const { return buffer.size(); }
    // Forgets the message being collected and everything after it, memory included.
    void drop();
    // The line for an oversized message is gathered there with those of other connections.
    void setOverflowLines(LineBurst* lines) { overflowLines = lines; }

    void receiveData(const QByteArray& data);
    // Frames `data` from `from` on and stops after `maxMessages` messages (those that overflowed
    // included); returns where it stopped, the size of `data` once everything is framed or
    // looked past. The rest is for a later call, so a block of many messages can be framed over
    // several turns of the event loop.
    int receiveData(const QByteArray& data, int from, int maxMessages);

private:
    void overflow();

    MessageHandler messageComplete;
    LineBurst* overflowLines = nullptr;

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
