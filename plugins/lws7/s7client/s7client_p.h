/*
 * Holds all state of one TS7Client: the transport it owns, the connection flag, the negotiated PDU
 * size, the reference counter and the settings used at the next connect or exchange.
 */
#pragma once

#include "s7client.h"
#include "s7transport.h"

#include <functional>
#include <vector>

class TS7ClientPrivate
{
public:
    explicit TS7ClientPrivate(std::unique_ptr<S7Transport> transport);

    int connect(const char* address, int rack, int slot);
    int read(int db, int start, int size, void* buffer);
    void disconnect();

    // One exchange: a request PDU out, the answer PDU (COTP fragments joined) in.
    int exchange(const std::vector<uint8_t>& request, size_t limit, std::vector<uint8_t>& answer);
    int receivePdu(size_t limit, S7Transport::Deadline deadline, std::vector<uint8_t>& pdu);
    S7Transport::Deadline answerDeadline() const;
    uint16_t nextPduRef();
    bool stopRequested() const { return stopCheck && stopCheck(); }

    std::unique_ptr<S7Transport> transport;
    bool connected = false;
    // 0 whenever connected is false; set from the setup answer by connect.
    int pduLength = 0;
    uint16_t pduRef = 0;
    uint16_t port;
    int connectTimeoutMs;
    int recvTimeoutMs;
    int requestedPduLength;
    std::function<bool()> stopCheck;
};
