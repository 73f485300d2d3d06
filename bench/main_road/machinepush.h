#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the machines push: N "tmpstatus" messages for M machines, sent by C clients. Each
// machine belongs to one client, which sends its messages in order; its state cycles through
// 1..7, so no two consecutive states of a machine are equal and every message must pass the
// validator and the limit processor and become exactly one row.
struct MessagePlan
{
    int messages = 0;
    int machines = 0;
    int clients = 0;
    // Per client, the messages in sending order.
    std::vector<std::vector<std::string>> perClient;
    // Expected rows per machine and state ([machine * 8 + state]).
    std::vector<uint32_t> expected;

    static MessagePlan make(int messages, int machines, int clients);
    uint32_t expectedRows(int machine, int state) const
    {
        return expected[size_t(machine) * 8 + size_t(state)];
    }
};

struct PushResult
{
    int64_t firstSendNs = 0;
    int64_t lastDoneNs = 0;
    uint64_t delivered = 0;
    // Messages that could not be handed over (no connection after retries, short write).
    uint64_t failed = 0;
    // Connection attempts that were refused or timed out and tried again.
    uint64_t retries = 0;
};

// Runs the plan's clients against 127.0.0.1:port, one thread per client. A client connects,
// sends one message and waits until the receiver closes the connection before it sends the
// next, as a machine does in the receiver's default one-message-per-connection mode.
PushResult pushMessages(const MessagePlan& plan, uint16_t port);
