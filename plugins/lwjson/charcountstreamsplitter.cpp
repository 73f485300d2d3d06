/*
 * Frames messages by tracking the nesting depth of openChar and closeChar; a message ends when the
 * depth returns to zero. receiveData() copies bytes into buffer until a message completes, then
 * hands it to messageComplete. Past maxSize it calls overflow(), which reports an empty message
 * and, if the depth is still open, switches to discarding until the characters balance. depth,
 * buffer, discarding and done persist between calls, so a message may span several chunks.
 */
#include "charcountstreamsplitter.h"

#include "pluginapi/accountlines.h"
#include "lineburst.h"
#include "lwjslogging.h"

#include <cstring>
#include <limits>
#include <utility>

CharCountStreamsplitter::CharCountStreamsplitter(char openChar, char closeChar, int maxSize,
                                                 bool stopAfterFirst,
                                                 MessageHandler messageComplete)
    : messageComplete(std::move(messageComplete)), maxSize(maxSize), stopAfterFirst(stopAfterFirst),
      openChar(openChar), closeChar(closeChar)
{
}

void CharCountStreamsplitter::receiveData(const QByteArray& data)
{
    receiveData(data, 0, std::numeric_limits<int>::max());
}

int CharCountStreamsplitter::receiveData(const QByteArray& data, int from, int maxMessages)
{
    const char* const bytes = data.constData();
    const int size = data.size();
    int pos = from;
    int messages = 0;

    while (pos < size && !done && messages < maxMessages) {
        if (discarding) {
            // Keep counting so that nothing nested inside the oversized message is mistaken for
            // a message of its own.
            while (pos < size && depth != 0) {
                const char c = bytes[pos++];
                if (c == openChar)
                    ++depth;
                else if (c == closeChar)
                    --depth;
            }
            if (depth == 0)
                discarding = false;
            continue;
        }

        if (buffer.isEmpty()) {
            // Whatever stands before the first opening character (blanks, line breaks) is noise.
            const void* found = std::memchr(bytes + pos, openChar, size_t(size - pos));
            if (!found)
                return size;
            pos = int(static_cast<const char*>(found) - bytes);
        }

        const int start = pos;
        bool complete = false;
        bool overflowed = false;
        // The bytes this message may still take: the loop below runs for every byte received.
        const qint64 room = qint64(maxSize) - buffer.size();
        while (pos < size) {
            const char c = bytes[pos++];
            if (c == openChar)
                ++depth;
            else if (c == closeChar)
                --depth;
            // Example: maxSize 100 with 95 bytes buffered gives room 5. The sixth byte of this
            // chunk makes pos - start 6 > 5 and overflows, even when that byte would close the
            // message, because this check comes before the depth check.
            if (pos - start > room) {
                overflowed = true;
                break;
            }
            if (depth == 0) {
                complete = true;
                break;
            }
        }

        if (overflowed) {
            ++messages;
            overflow();
        } else {
            buffer.append(bytes + start, pos - start);
            if (complete) {
                ++messages;
                // The buffer is copied and cleared, and done is set, before the callback, so a
                // drop() made by the handler during the call finds nothing left to undo.
                const QByteArray message = buffer;
                buffer.clear();
                if (stopAfterFirst)
                    done = true;
                messageComplete(message);
            }
        }
    }
    // In the one-message mode, and once dropped, the rest is never looked at.
    return done ? size : pos;
}

void CharCountStreamsplitter::overflow()
{
    if (!overflowLines || overflowLines->begins())
        qCAccountWarning(lcLwjs)
            << QStringLiteral("Message exceeds %1 bytes, discarding it").arg(maxSize);
    buffer.clear();
    buffer.squeeze();
    // If the overflowing byte itself closed the message, depth is already 0 and nothing is
    // skipped. Otherwise the following receiveData() calls consume bytes until the depth balances.
    discarding = depth != 0;
    if (stopAfterFirst)
        done = true;
    messageComplete(QByteArray());
}

void CharCountStreamsplitter::drop()
{
    buffer.clear();
    buffer.squeeze();
    depth = 0;
    discarding = false;
    done = true;
}
