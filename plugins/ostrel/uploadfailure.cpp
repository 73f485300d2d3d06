#include "uploadfailure.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

bool UploadFailure::isPassing(CURLcode result, long status, bool reachedPeer)
{
    switch (result) {
    // An answer: the cloud is busy, restarting or asks to come back later.
    case CURLE_OK:
        return status == 408 || status == 429 || (status >= 500 && status <= 599);

    // No connection: a name that did not resolve, a refused or unroutable connection, a TLS
    // handshake broken off, a proxy that failed its own handshake.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_QUIC_CONNECT_ERROR:
        return true;

    // A connection that broke or went silent: reset, closed before or while answering, nothing
    // heard in time, a socket not ready, a shutdown cut short, a body that had to be sent again
    // on a new connection.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_AGAIN:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_NO_CONNECTION_AVAILABLE:
        return true;

    // An answer that is not HTTP, or HTTP garbled on its way: a broken proxy or a peer that
    // is not (yet) the cloud. libcurl reports bytes that are no status line as an HTTP/0.9
    // answer it refuses, "Unsupported protocol", with a connection and no status read. The
    // same code without a connection means a URL scheme libcurl does not speak, and after an
    // answer a redirect to a scheme that is not allowed: no retry mends either.
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return true;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return reachedPeer && status == 0;

    // Final. Our own set-up: a malformed URL, an option or function libcurl refuses, a
    // feature not built in, no memory, a callback that stopped the transfer (an answer larger
    // than the bound: CURLE_WRITE_ERROR, CURLE_FILESIZE_EXCEEDED). Trust and credentials: a
    // certificate that does not verify, a pinned key that does not match, certificate files
    // that cannot be read, a proxy login refused; these need a change of configuration, not
    // time. Too many redirects. And the codes of the other protocols (FTP, TFTP, LDAP, SSH,
    // RTSP, FILE), which an HTTP upload never meets.
    default:
        return false;
    }
}

bool UploadFailure::isUnreachable(CURLcode result)
{
    switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return true;
    default:
        return false;
    }
}

QString UploadFailure::socketShortage()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        return QString();
    }
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        return QString::fromLocal8Bit(std::strerror(error));
    return QString();
}
