/*
 * Runs the whole road on one thread, with one loop for accepting, reading and uploading. The
 * listening socket and every accepted connection are polled in the same curl_multi_poll call as
 * the libcurl multi handle. Each connection gives one brace-balanced message, from which the
 * machine and state are read back; the rebuilt row is then PUT through a reused easy handle. Each
 * finished transfer is counted as uploaded or failed, and its Upload goes back to an idle list.
 * m_stopping is checked at least every 50 ms.
 */
#include "bareroad.h"

#include "benchcloud.h"
#include "curlputter.h"
#include "loopbackserver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// Keeps an easy handle together with its body, because libcurl only holds a pointer to the body
// and the body must outlive the transfer.
struct Upload
{
    CURL* handle = nullptr;
    std::string body;
};

// What is needed to cut one message from a connection: the bytes from the first '{' on, and the
// current brace depth.
struct Frame
{
    std::string message;
    int depth = 0;
};

} // namespace

BareRoad::BareRoad(std::string cloudUrl, std::string key, std::string caFile)
    : m_url(std::move(cloudUrl)), m_key(std::move(key)), m_caFile(std::move(caFile))
{
}

BareRoad::~BareRoad()
{
    stop();
}

bool BareRoad::start()
{
    m_listenFd = listenOnLoopback(50, &m_port);
    // When listening fails, no thread is started, so stop later returns at once.
    if (m_listenFd < 0)
        return false;
    m_thread = std::thread(&BareRoad::run, this);
    return true;
}

void BareRoad::stop()
{
    if (!m_thread.joinable())
        return;
    // The listening socket is closed only after the join, so the loop never polls a closed
    // descriptor.
    m_stopping = true;
    m_thread.join();
    ::close(m_listenFd);
}

void BareRoad::run()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    // As many idle connections kept as the connector keeps, so both reuse them alike.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::vector<Upload*> idle;
    std::vector<Upload*> all;
    std::map<int, Frame> connections;

    // sscanf accepts only this exact message shape, and any field it cannot read stays -1. For
    // example, {"table":"tmpstatus","data":["M7",3]} gives machine 7 and state 3, and the row is
    // rebuilt with the name "M00007". An idle transfer is reused when there is one. Otherwise a
    // new one is made and recorded in all for cleanup, and CURLOPT_PRIVATE lets the completion
    // callback find the Upload again.
    auto upload = [&](const std::string& message) {
        int machine = -1;
        int state = -1;
        std::sscanf(message.c_str(), "{\"table\":\"tmpstatus\",\"data\":[\"M%d\",%d]}", &machine,
                    &state);
        Upload* transfer = nullptr;
        if (idle.empty()) {
            transfer = new Upload;
            transfer->handle = newPutTransfer(m_url, headers, m_caFile);
            curl_easy_setopt(transfer->handle, CURLOPT_PRIVATE, transfer);
            all.push_back(transfer);
        } else {
            transfer = idle.back();
            idle.pop_back();
        }
        transfer->body = stateRow(BenchCloud::machineName(machine), state, m_key);
        setBody(transfer->handle, transfer->body);
        curl_multi_add_handle(multi, transfer->handle);
    };

    std::vector<curl_waitfd> waits;
    char buffer[4096];
    while (!m_stopping) {
        waits.clear();
        // Index 0 is always the listening socket and the connections follow in map order, which is
        // why the read loop starts at index 1.
        waits.push_back({m_listenFd, CURL_WAIT_POLLIN, 0});
        for (const auto& connection : connections)
            waits.push_back({connection.first, CURL_WAIT_POLLIN, 0});
        curl_multi_poll(multi, waits.data(), unsigned(waits.size()), 50, nullptr);

        if (waits[0].revents) {
            // Accepts every pending connection until accept4 fails; new connections are only
            // polled from the next round on.
            for (;;) {
                const int fd =
                    ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                connections[fd] = Frame();
            }
        }
        for (size_t i = 1; i < waits.size(); ++i) {
            if (!waits[i].revents)
                continue;
            const int fd = waits[i].fd;
            Frame& frame = connections[fd];
            bool done = false;
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                // EAGAIN or EINTR means there is nothing more for now and the connection stays
                // open. Zero or any other error ends the connection, and nothing is uploaded
                // unless a message was already complete.
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (got <= 0) {
                    done = true;
                    break;
                }
                for (ssize_t b = 0; b < got && !done; ++b) {
                    const char byte = buffer[b];
                    // Bytes before the first '{' are skipped, and braces are counted from there
                    // on. For {"a":{}} the depth goes 1, 2, 1, 0, so the message ends at the last
                    // brace. Any bytes after that in the same read are dropped.
                    if (frame.message.empty() && byte != '{')
                        continue;
                    frame.message += byte;
                    frame.depth += byte == '{' ? 1 : byte == '}' ? -1 : 0;
                    if (frame.depth == 0) {
                        upload(frame.message);
                        done = true;
                    }
                }
                if (done)
                    break;
            }
            if (done) {
                ::close(fd);
                connections.erase(fd);
            }
        }

        // The handle leaves the multi handle before it goes back to idle, so upload can add it
        // again.
        performTransfers(multi, [&](CURL* handle, bool created) {
            ++(created ? m_uploaded : m_failed);
            char* priv = nullptr;
            curl_easy_getinfo(handle, CURLINFO_PRIVATE, &priv);
            curl_multi_remove_handle(multi, handle);
            idle.push_back(reinterpret_cast<Upload*>(priv));
        });
    }

    // On stop, every Upload ever made, whether idle or in flight, is removed, cleaned up and
    // freed.
    for (const auto& connection : connections)
        ::close(connection.first);
    for (Upload* transfer : all) {
        curl_multi_remove_handle(multi, transfer->handle);
        curl_easy_cleanup(transfer->handle);
        delete transfer;
    }
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
}
