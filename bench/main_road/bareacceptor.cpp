/*
 * Counts brace-framed messages on accepted sockets, one Frame per file descriptor in a vector
 * indexed by fd. ready reads until the socket would block, skips bytes before the first '{', and
 * counts one message once the depth returns to zero.
 */
#include "bareacceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

BareAcceptor::~BareAcceptor()
{
    stop();
}

void BareAcceptor::accepted(int fd)
{
    // A reused fd gets a fresh frame, so no state carries over.
    if (size_t(fd) >= m_frames.size())
        m_frames.resize(size_t(fd) + 1);
    m_frames[size_t(fd)] = Frame{true, false, 0};
}

void BareAcceptor::closeAll()
{
    for (size_t fd = 0; fd < m_frames.size(); ++fd) {
        if (m_frames[fd].open)
            ::close(int(fd));
    }
    m_frames.clear();
}

void BareAcceptor::finish(int fd)
{
    drop(fd);
    m_frames[size_t(fd)].open = false;
}

void BareAcceptor::ready(int fd, uint32_t)
{
    Frame& frame = m_frames[size_t(fd)];
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            finish(fd);
            return;
        }
        if (got < 0)
            return;
        for (ssize_t i = 0; i < got; ++i) {
            const char byte = buffer[i];
            // Example: "x{a{b}}" skips x, then depth runs 1, 2, 1, 0 and the last '}' counts one
            // message.
            if (!frame.started && byte != '{')
                continue;
            frame.started = true;
            if (byte == '{')
                ++frame.depth;
            else if (byte == '}')
                --frame.depth;
            if (frame.depth == 0) {
                ++m_messages;
                finish(fd);
                return;
            }
        }
    }
}
