#pragma once

#include "loopbackserver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

// The cloud service as the upload target sees it, lean enough that it does not limit what is
// measured: one thread, epoll, HTTP/1.1 with keep-alive on 127.0.0.1.
//   GET <base>/connectorId                -> 200 {"connectorId":"<key>"}
//   GET <base>/isEnabled/<key>/<machine>  -> 200 {"enabled":true}
//   PUT <base>                            -> 201, the body is one row
// Every "tmpstatus" row is counted per machine and state, so lost and duplicated rows show.
// Machines are named "M" and five digits (machineName). With a certificate and key (useTls) it
// speaks HTTPS instead, as the real cloud does.
class BenchCloud : public LoopbackServer
{
public:
    BenchCloud(int machines, std::string key);
    ~BenchCloud() override;

    static std::string machineName(int machine);

    // Before start: answer over TLS with the certificate and key (PEM files); false when they
    // cannot be loaded.
    bool useTls(const std::string& certificateFile, const std::string& keyFile);
    bool start() { return LoopbackServer::start(4096); }
    // "http://127.0.0.1:<port>/api", or its https form.
    std::string baseUrl() const;

    // Forgets every counted row; only call while no client talks to the cloud.
    void reset();
    uint64_t rows() const { return m_rows.load(); }
    // Rows that were no readable "tmpstatus" row of a known machine and state 1..7.
    uint64_t foreignRows() const { return m_foreignRows.load(); }
    uint32_t rowCount(int machine, int state) const;
    // Monotonic time of the last row received (WallClock, ns); 0 before the first.
    int64_t lastRowNs() const { return m_lastRowNs.load(); }
    uint64_t questions() const { return m_questions.load(); }
    uint64_t connections() const { return m_connections.load(); }

    // Before start: told of every counted row (machine, state, arrival as WallClock ns), on the
    // cloud's thread.
    using RowObserver = std::function<void(int machine, int state, int64_t arrivalNs)>;
    void setRowObserver(RowObserver observer) { m_rowObserver = std::move(observer); }

protected:
    void accepted(int fd) override;
    void ready(int fd, uint32_t events) override;
    void closeAll() override;

private:
    struct Connection;

    bool readFrom(Connection& connection);
    bool writeTo(Connection& connection);
    // Answers every complete request in the buffer; false when the connection must close.
    bool serve(Connection& connection);
    void countRow(const char* body, size_t size);
    void closeConnection(int fd);

    int m_machines;
    std::string m_key;
    SSL_CTX* m_tls = nullptr;
    std::vector<std::unique_ptr<Connection>> m_connectionsByFd;
    RowObserver m_rowObserver;

    std::unique_ptr<std::atomic<uint32_t>[]> m_counts;
    std::atomic<uint64_t> m_rows{0};
    std::atomic<uint64_t> m_foreignRows{0};
    std::atomic<int64_t> m_lastRowNs{0};
    std::atomic<uint64_t> m_questions{0};
    std::atomic<uint64_t> m_connections{0};
};
