/*
 * Wraps an owned TS7Client behind S7Link; copying is deleted because the link owns the client and
 * disconnects it when destroyed.
 */
#pragma once

// The link to a real PLC: the S7 client on the poller's thread.

#include "plugins/lws7/s7link.h"

#include <QByteArray>

#include <memory>

class TS7Client;

class S7ClientLink : public S7Link
{
public:
    S7ClientLink(const QString& ip, int rack, int slot);
    ~S7ClientLink() override;

    S7ClientLink(const S7ClientLink&) = delete;
    S7ClientLink& operator=(const S7ClientLink&) = delete;

    bool connected() const override;
    int connect() override;
    void disconnect() override;
    int read(int db, int offset, int size, char* buffer, int timeoutMs) override;
    int timeoutMs() const override { return m_timeoutMs; }
    int pduBytes() const override;
    QString errorText(int code) const override;
    bool stopping() const override;

private:
    std::unique_ptr<TS7Client> m_client;
    QByteArray m_ip;
    int m_rack;
    int m_slot;
    // The client's receive time-out as first constructed; connect() restores it after read() has
    // set a per-read one.
    int m_timeoutMs;
};
