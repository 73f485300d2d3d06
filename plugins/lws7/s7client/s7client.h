#pragma once

// S7 client, read side: ISO-on-TCP (TPKT + COTP) to port 102, S7 communication setup and
// reads of data-block areas. The class and function names follow the S7 client library the
// PLC datasource was first written against, so either can sit under the datasource.

#include "s7buffer.h"
#include "s7errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class S7Transport;
class TS7ClientPrivate;

class TS7Client
{
public:
    TS7Client();
    // Test and fuzz seam: the client speaks through the given transport instead of TCP.
    explicit TS7Client(std::unique_ptr<S7Transport> transport);
    ~TS7Client();

    TS7Client(const TS7Client&) = delete;
    TS7Client& operator=(const TS7Client&) = delete;

    // Connects to the CPU at rack and slot of the PLC with the given IPv4 address: TCP, ISO
    // connection with the remote TSAP made of rack and slot, S7 communication setup. Drops an
    // existing connection first. Returns 0 or an error code.
    int ConnectTo(const char* RemAddress, int Rack, int Slot);
    // True from a successful ConnectTo until Disconnect, a transport failure, or the PLC closing
    // or resetting the connection since the last exchange (a PLC may drop an idle connection, or
    // each one after an answer), so a caller that asks before a read connects anew instead of
    // failing that read on a connection that is gone.
    bool Connected() const;
    // Closes the connection; always 0.
    int Disconnect();
    // Copies Size bytes from byte Start of data block DBNumber into pUsrData, in as many requests
    // as the negotiated PDU size needs. Nothing is copied unless every request succeeded.
    // Returns 0 or an error code; a transport failure or a malformed answer closes the connection.
    int DBRead(int DBNumber, int Start, int Size, void* pUsrData);

    // PDU size agreed with the PLC at the last setup (0 when not connected).
    int PDULength() const;

    // Both time-outs in milliseconds, > 0. The receive time-out bounds each whole answer.
    void SetConnectTimeout(int ms);
    void SetRecvTimeout(int ms);
    int RecvTimeout() const;
    // PDU size asked for at setup (240 to 960); the PLC may lower it.
    void SetRequestedPDULength(int bytes);
    // Asked before every exchange with the PLC after the first of a call (between the TCP
    // connect, the connection request and the setup, and between the PDUs of a read): when it
    // returns true the call ends there with s7ErrStopped and the connection is closed, so a
    // caller that is stopping waits for one exchange at most, however large the block.
    void SetStopCheck(std::function<bool()> stopRequested);
    // Test seam: the TCP port (102 unless set).
    void SetRemotePort(uint16_t port);

    // Time-outs that clients created afterwards start with (defaults 3000 ms each); lets the
    // datasource's tests shorten them without reaching into the poller.
    static void SetDefaultTimeouts(int connectMs, int recvMs);

private:
    std::unique_ptr<TS7ClientPrivate> d;
};

// Short readable text for a result code of TS7Client; "OK" for 0.
std::string CliErrorText(int Error);
