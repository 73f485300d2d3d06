#include "pacedmachines.h"

#include "wallclock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

PacedMachines::PacedMachines(uint16_t port, std::vector<std::string> machines,
                             double ratePerMachine, double seconds)
    : m_port(port), m_machines(std::move(machines)), m_rate(ratePerMachine), m_seconds(seconds)
{
}

PacedMachines::~PacedMachines()
{
    join();
}

void PacedMachines::start()
{
    for (const std::string& machine : m_machines)
        m_threads.emplace_back([this, machine] { run(machine); });
}

void PacedMachines::join()
{
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

void PacedMachines::run(const std::string& machine)
{
    const int64_t start = nowNs();
    const int64_t periodNs = int64_t(1e9 / m_rate);
    const int64_t count = int64_t(m_rate * m_seconds);
    for (int64_t k = 0; k < count; ++k) {
        // A machine that fell behind sends at once, as one that buffered its data would.
        const int64_t due = start + k * periodNs;
        const int64_t wait = due - nowNs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        ++m_pushed;
        // The profile name differs from row to row, so that no processor drops a row as equal.
        const bool taken =
            m_spindle ? push(m_port, "{\"table\":\"cmspindletemp\",\"data\":[\"" + machine +
                                         "\",1,true,\"t" + std::to_string(nowNs()) + "\"]}")
                      : pushOne(m_port, machine);
        if (taken)
            ++m_taken;
        else
            ++m_refused;
    }
}

bool PacedMachines::pushOne(uint16_t port, const std::string& machine)
{
    return pushVersion(port, machine, "t" + std::to_string(nowNs()));
}

bool PacedMachines::pushVersion(uint16_t port, const std::string& machine,
                                const std::string& version)
{
    return push(port,
                "{\"table\":\"tmpswver\",\"data\":[\"" + machine + "\",\"" + version + "\"]}");
}

bool PacedMachines::push(uint16_t port, const std::string& message)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A machine gives up on a receiver that does not answer within half a minute.
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
            // LwJson closes the connection once it has handled the message.
            char byte = 0;
            taken = ::recv(fd, &byte, 1, 0) == 0;
        }
    }
    ::close(fd);
    return taken;
}
