/*
 * Serves a small HTTP/1.1 endpoint, over TLS when useTls succeeded, on the loopback server's event
 * thread, and counts the rows it receives. Each accepted socket gets a Connection stored at the
 * slot of its descriptor. On each event, ready reads everything available into the input buffer,
 * serve appends answers for the complete requests to the output buffer, and writeTo flushes that
 * buffer. Write events are watched only while unsent bytes remain. PUT bodies go to countRow,
 * which adds to a flat table of atomic counters that other threads read through the accessors.
 */
#include "benchcloud.h"

#include "wallclock.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The table is indexed as machine times c_states plus state; for example, machine 3 with state 5
// is slot 29.
constexpr int c_states = 8; // index 1..7 used
// If a head grows past this size without its blank line, the connection is closed; a
// Content-Length above c_maxBody also closes it.
constexpr size_t c_maxHead = 64 * 1024;
constexpr size_t c_maxBody = 4 * 1024 * 1024;

const char c_created[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
const char c_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Compares without regard to case and is bounded by size, so it never reads past the head.
bool startsWithNoCase(const char* text, size_t size, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return size >= length && strncasecmp(text, prefix, length) == 0;
}

// The value of a header in the head (request line and header lines), or an empty view.
std::string headerValue(const char* head, size_t size, const char* name)
{
    // A line matches only when the name is followed directly by ':', compared without regard to
    // case. Leading blanks and tabs are trimmed, as are trailing CRs and spaces. For example,
    // "Content-Length:  42\r" gives "42".
    const size_t nameLength = std::strlen(name);
    size_t lineStart = 0;
    while (lineStart < size) {
        const char* end =
            static_cast<const char*>(std::memchr(head + lineStart, '\n', size - lineStart));
        const size_t lineEnd = end ? size_t(end - head) : size;
        const char* line = head + lineStart;
        const size_t lineSize = lineEnd - lineStart;
        if (lineSize > nameLength && line[nameLength] == ':' &&
            strncasecmp(line, name, nameLength) == 0) {
            size_t from = nameLength + 1;
            size_t to = lineSize;
            while (from < to && (line[from] == ' ' || line[from] == '\t'))
                ++from;
            while (to > from && (line[to - 1] == '\r' || line[to - 1] == ' '))
                --to;
            return std::string(line + from, to - from);
        }
        lineStart = lineEnd + 1;
    }
    return std::string();
}

// Content-Length is always the exact size of the body, so keep-alive clients can find where the
// next response starts.
std::string response(int status, const char* reason, const std::string& body)
{
    char head[128];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n",
                  status, reason, body.size());
    return head + body;
}

} // namespace

// in holds bytes received but not yet answered. out holds the answer, and outSent is how much of
// it has been written. continueSent allows one 100 Continue per request. wantsWrite mirrors
// whether write events are watched, so watchWrites is called only when that changes.
struct BenchCloud::Connection
{
    int fd = -1;
    std::string in;
    std::string out;
    size_t outSent = 0;
    bool continueSent = false;
    bool wantsWrite = false;
    SSL* ssl = nullptr;
};

BenchCloud::BenchCloud(int machines, std::string key)
    : m_machines(machines), m_key(std::move(key)),
      m_counts(new std::atomic<uint32_t>[size_t(machines) * c_states])
{
    // Every counter and total starts at zero.
    reset();
}

BenchCloud::~BenchCloud()
{
    stop();
    SSL_CTX_free(m_tls);
}

bool BenchCloud::useTls(const std::string& certificateFile, const std::string& keyFile)
{
    // Any earlier context is released first. If loading fails, m_tls is null again, so the cloud
    // answers in plain HTTP and baseUrl gives the http form.
    SSL_CTX_free(m_tls);
    m_tls = SSL_CTX_new(TLS_server_method());
    if (!m_tls || SSL_CTX_use_certificate_chain_file(m_tls, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_tls, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(m_tls);
        m_tls = nullptr;
        return false;
    }
    return true;
}

std::string BenchCloud::machineName(int machine)
{
    char name[16];
    // Pads the number to five digits: 42 becomes "M00042", and larger numbers take more digits.
    std::snprintf(name, sizeof name, "M%05d", machine);
    return name;
}

std::string BenchCloud::baseUrl() const
{
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) + "/api";
}

void BenchCloud::reset()
{
    for (size_t i = 0; i < size_t(m_machines) * c_states; ++i)
        m_counts[i].store(0);
    m_rows = 0;
    m_foreignRows = 0;
    m_lastRowNs = 0;
    m_questions = 0;
}

uint32_t BenchCloud::rowCount(int machine, int state) const
{
    // A machine or state out of range reads as 0 instead of indexing outside the table.
    if (machine < 0 || machine >= m_machines || state < 1 || state >= c_states)
        return 0;
    return m_counts[size_t(machine) * c_states + size_t(state)].load();
}

void BenchCloud::closeAll()
{
    for (auto& connection : m_connectionsByFd) {
        if (connection) {
            SSL_free(connection->ssl);
            ::close(connection->fd);
        }
    }
    m_connectionsByFd.clear();
}

void BenchCloud::ready(int fd, uint32_t events)
{
    // An event for a descriptor with no connection, for example one already closed, is ignored.
    if (size_t(fd) >= m_connectionsByFd.size() || !m_connectionsByFd[size_t(fd)])
        return;
    Connection& connection = *m_connectionsByFd[size_t(fd)];
    bool keep = true;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // What came before the peer closed is still answered.
        const bool open = readFrom(connection);
        keep = serve(connection) && open;
    }
    // A TLS read may have waited for the socket to take the handshake's bytes.
    if (connection.ssl && (events & EPOLLOUT) && keep) {
        const bool open = readFrom(connection);
        keep = serve(connection) && open;
    }
    // Output is flushed on a write event or as soon as serve has queued some. A failed send closes
    // the connection.
    if ((events & EPOLLOUT || !connection.out.empty()) && !writeTo(connection))
        keep = false;
    if (!keep)
        closeConnection(fd);
}

void BenchCloud::accepted(int fd)
{
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The table grows to fit the highest descriptor, and slots are reused as the kernel reuses
    // descriptor numbers.
    if (size_t(fd) >= m_connectionsByFd.size())
        m_connectionsByFd.resize(size_t(fd) + 1);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    if (m_tls) {
        connection->ssl = SSL_new(m_tls);
        SSL_set_fd(connection->ssl, fd);
        // The TLS handshake is carried out by the first SSL_read_ex calls in readFrom.
        SSL_set_accept_state(connection->ssl);
    }
    m_connectionsByFd[size_t(fd)] = std::move(connection);
    ++m_connections;
}

void BenchCloud::closeConnection(int fd)
{
    // Once the slot is emptied, any later event for this descriptor is ignored by ready.
    drop(fd);
    SSL_free(m_connectionsByFd[size_t(fd)]->ssl);
    m_connectionsByFd[size_t(fd)].reset();
}

bool BenchCloud::readFrom(Connection& connection)
{
    char buffer[65536];
    if (connection.ssl) {
        // Until the TLS layer wants more from the socket: it may hold decrypted bytes.
        for (;;) {
            size_t got = 0;
            if (SSL_read_ex(connection.ssl, buffer, sizeof buffer, &got) == 1) {
                connection.in.append(buffer, got);
                continue;
            }
            // WANT_READ means the socket is drained. WANT_WRITE means the TLS layer must write
            // first, so write events are watched and ready tries the read again when one comes.
            // Any other error closes the connection.
            switch (SSL_get_error(connection.ssl, 0)) {
            case SSL_ERROR_WANT_READ:
                return true;
            case SSL_ERROR_WANT_WRITE:
                if (!connection.wantsWrite) {
                    connection.wantsWrite = true;
                    watchWrites(connection.fd, true);
                }
                return true;
            default:
                ERR_clear_error();
                return false;
            }
        }
    }
    // A short read ends the loop, because the socket is probably empty; a full buffer reads again.
    // A result of 0 means the peer closed, and EAGAIN or EINTR keep the connection.
    for (;;) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            connection.in.append(buffer, size_t(got));
            if (size_t(got) < sizeof buffer)
                return true;
            continue;
        }
        if (got == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

bool BenchCloud::writeTo(Connection& connection)
{
    // Only one of the two loops runs, depending on ssl. Both stop when the socket would block and
    // leave the rest for a later write event.
    while (connection.ssl && connection.outSent < connection.out.size()) {
        size_t sent = 0;
        if (SSL_write_ex(connection.ssl, connection.out.data() + connection.outSent,
                         connection.out.size() - connection.outSent, &sent) == 1) {
            connection.outSent += sent;
            continue;
        }
        const int error = SSL_get_error(connection.ssl, 0);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return false;
        }
        break;
    }
    while (!connection.ssl && connection.outSent < connection.out.size()) {
        const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.outSent,
                                    connection.out.size() - connection.outSent, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            break;
        }
        connection.outSent += size_t(sent);
    }
    // When everything is sent, the buffer and the offset both restart at zero.
    const bool pending = connection.outSent < connection.out.size();
    if (!pending) {
        connection.out.clear();
        connection.outSent = 0;
    }
    if (pending != connection.wantsWrite) {
        connection.wantsWrite = pending;
        watchWrites(connection.fd, pending);
    }
    return true;
}

bool BenchCloud::serve(Connection& connection)
{
    // Requests may be pipelined. position marks the start of the first unanswered request, and all
    // answered bytes are erased together at the end.
    size_t position = 0;
    std::string& in = connection.in;
    bool keep = true;
    while (position < in.size()) {
        const size_t headEnd = in.find("\r\n\r\n", position);
        if (headEnd == std::string::npos) {
            keep = in.size() - position <= c_maxHead;
            break;
        }
        const char* head = in.data() + position;
        const size_t headSize = headEnd - position;
        // Chunked bodies are not read; the reply is 411 and the connection closes.
        if (!headerValue(head, headSize, "Transfer-Encoding").empty()) {
            connection.out += "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n\r\n";
            keep = false;
            break;
        }
        const std::string lengthText = headerValue(head, headSize, "Content-Length");
        // A missing Content-Length means there is no body, and text that is not a number gives 0.
        const size_t bodySize =
            lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
        if (bodySize > c_maxBody) {
            keep = false;
            break;
        }
        const size_t bodyStart = headEnd + 4;
        // Waits for the rest of the body; for example, a head ending at 200 with Content-Length 90
        // and only 50 body bytes waits. When the client sent Expect, 100 Continue is queued once,
        // because the client may hold the body back until it sees it.
        if (in.size() - bodyStart < bodySize) {
            if (!connection.continueSent && !headerValue(head, headSize, "Expect").empty()) {
                connection.out += c_continue;
                connection.continueSent = true;
            }
            break;
        }
        // Cleared so the next request on this connection can get its own 100 Continue.
        connection.continueSent = false;

        if (startsWithNoCase(head, headSize, "PUT ")) {
            countRow(in.data() + bodyStart, bodySize);
            connection.out.append(c_created, sizeof c_created - 1);
        } else if (startsWithNoCase(head, headSize, "GET ")) {
            // Only the request line is searched, so a header can never match a path.
            const char* lineEnd = static_cast<const char*>(std::memchr(head, '\r', headSize));
            const std::string line(head, lineEnd ? size_t(lineEnd - head) : headSize);
            ++m_questions;
            if (line.find("/connectorId") != std::string::npos)
                connection.out += response(200, "OK", "{\"connectorId\":\"" + m_key + "\"}");
            else if (line.find("/isEnabled/") != std::string::npos)
                connection.out += response(200, "OK", "{\"enabled\":true}");
            else
                connection.out += response(404, "Not Found", "{}");
        } else {
            connection.out += response(405, "Method Not Allowed", "{}");
        }
        // The next request starts right after this body; for example, body start 204 and size 90
        // gives 294.
        position = bodyStart + bodySize;
    }
    in.erase(0, position);
    return keep;
}

void BenchCloud::countRow(const char* body, size_t size)
{
    // A row counts only if it contains "table":"tmpstatus" and "data":["M. sscanf starts 10
    // characters further on, just past the M, so ..."data":["M00042",3]... gives machine 42 and
    // state 3. Every PUT adds to m_rows and sets the last arrival time, even when the row is
    // foreign, but the observer only hears about counted rows.
    const std::string text(body, size);
    int machine = -1;
    int state = -1;
    const size_t data = text.find("\"data\":[\"M");
    if (text.find("\"table\":\"tmpstatus\"") != std::string::npos && data != std::string::npos)
        std::sscanf(text.c_str() + data + 10, "%d\",%d]", &machine, &state);
    if (machine < 0 || machine >= m_machines || state < 1 || state >= c_states) {
        ++m_foreignRows;
    } else {
        m_counts[size_t(machine) * c_states + size_t(state)].fetch_add(1,
                                                                       std::memory_order_relaxed);
    }
    ++m_rows;
    const int64_t arrival = nowNs();
    m_lastRowNs.store(arrival, std::memory_order_relaxed);
    if (m_rowObserver && machine >= 0 && machine < m_machines && state >= 1 && state < c_states)
        m_rowObserver(machine, state, arrival);
}
