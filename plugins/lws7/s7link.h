#pragma once

// What the poller of one PLC needs of its connection: in the program the S7 client over TCP, in
// the simulation of the part schedule a PLC in virtual time.

#include <QString>

class S7Link
{
public:
    virtual ~S7Link() = default;

    // Whether a connection is up and the PLC has not ended it since the last exchange.
    virtual bool connected() const = 0;
    // Sets up a connection (TCP, ISO connection, communication setup): 0 or an S7ErrorCode.
    virtual int connect() = 0;
    virtual void disconnect() = 0;
    // Reads size bytes of data block db from byte offset into buffer, waiting at most timeoutMs
    // for each answer: 0 or an S7ErrorCode.
    virtual int read(int db, int offset, int size, char* buffer, int timeoutMs) = 0;
    // The longest wait for an answer the link allows, which a read may shorten.
    virtual int timeoutMs() const = 0;
    // The PDU size agreed at the setup of the connection that is up, 0 when none is.
    virtual int pduBytes() const = 0;
    virtual QString errorText(int code) const = 0;
    // True when the owner asked the poller to end: no new exchange is started.
    virtual bool stopping() const = 0;
};
