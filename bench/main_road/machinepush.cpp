/*
 * Builds the message plan and pushes it over loopback TCP. MessagePlan::make splits the messages
 * over the machines, deals the machines to clients and writes each client's sending order while
 * counting the expected rows per machine and state. pushMessages starts one thread per client and
 * holds them at a start gate so timing begins only once all are running; each thread sends its
 * messages one connection at a time through sendOne and adds its counts to shared atomics at the
 * end.
 */
#include "machinepush.h"

#include "benchcloud.h"
#include "wallclock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

MessagePlan MessagePlan::make(int messages, int machines, int clients)
{
    MessagePlan plan;
    plan.messages = messages;
    plan.machines = machines;
    plan.clients = clients;
    plan.perClient.resize(size_t(clients));
    // Eight slots per machine so a state of 1..7 indexes directly; slot 0 stays zero.
    plan.expected.assign(size_t(machines) * 8, 0);

    // Machine m sends messages/machines messages (the first messages%machines one more).
    std::vector<int> count(size_t(machines), messages / machines);
    // Example: 10 messages over 4 machines start at 2 each, and machines 0 and 1 get one more,
    // giving 3, 3, 2, 2.
    for (int m = 0; m < messages % machines; ++m)
        ++count[size_t(m)];

    // Each client interleaves its machines round by round, keeping each machine's order.
    for (int client = 0; client < clients; ++client) {
        std::vector<int> mine;
        // Machines are dealt round robin: with 4 machines and 3 clients, client 0 gets 0 and 3,
        // client 1 gets 1, client 2 gets 2.
        for (int m = client; m < machines; m += clients)
            mine.push_back(m);
        std::vector<std::string>& out = plan.perClient[size_t(client)];
        // Ends at the first round in which none of this client's machines has a message left; a
        // client with no machines ends at round 0.
        for (int round = 0;; ++round) {
            bool any = false;
            for (int m : mine) {
                if (round >= count[size_t(m)])
                    continue;
                any = true;
                // Round 0 gives state 1, round 6 state 7, round 7 state 1 again, so a machine's
                // consecutive states always differ.
                const int state = round % 7 + 1;
                out.push_back("{\"table\":\"tmpstatus\",\"data\":[\"" + BenchCloud::machineName(m) +
                              "\"," + std::to_string(state) + "]}");
                ++plan.expected[size_t(m) * 8 + size_t(state)];
            }
            if (!any)
                break;
        }
    }
    return plan;
}

namespace {

bool sendOne(const sockaddr_in& address, const std::string& message, uint64_t& retries)
{
    // Only a failed connect is retried, 1 ms apart; once connected, the message is never sent a
    // second time.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // A receiver that never closes must not hang the benchmark.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            ++retries;
            ::usleep(1000);
            continue;
        }
        size_t sent = 0;
        while (sent < message.size()) {
            const ssize_t n =
                ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            // An error or a zero-byte send ends the loop, and the short count makes the function
            // return false.
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        // The receiver closes once it has handled the message.
        char sink[256];
        // Reads until the receiver closes, an error or the 30 s receive limit; the bytes are
        // discarded, and this wait is what keeps one message per connection in sequence.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
        return sent == message.size();
    }
    return false;
}

} // namespace

PushResult pushMessages(const MessagePlan& plan, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);

    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> retries{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};

    std::vector<std::thread> threads;
    for (const std::vector<std::string>& messages : plan.perClient) {
        // Points at the plan's vector, which outlives every thread because all are joined before
        // returning.
        threads.emplace_back([&, messages = &messages] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            uint64_t ok = 0;
            uint64_t bad = 0;
            // Counted locally and added to the atomics once per thread, so threads do not contend
            // on every message.
            uint64_t again = 0;
            for (const std::string& message : *messages) {
                if (sendOne(address, message, again))
                    ++ok;
                else
                    ++bad;
            }
            delivered += ok;
            failed += bad;
            retries += again;
        });
    }
    // Waits until every thread has passed its increment, so firstSendNs leaves out thread
    // creation.
    while (ready.load() < int(threads.size()))
        std::this_thread::yield();

    PushResult result;
    result.firstSendNs = nowNs();
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    // Taken after the last join, when the last client has seen its last close.
    result.lastDoneNs = nowNs();
    result.delivered = delivered;
    result.failed = failed;
    result.retries = retries;
    return result;
}
