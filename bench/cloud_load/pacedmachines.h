#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Machines that push one "tmpswver" message per TCP connection to LwJson at a steady rate, the
// version text carrying the push time ("t" and WallClock ns), each machine on a thread of its
// own. A push counts as taken when LwJson read it and closed the connection. They may push a
// spindle's temperatures ("cmspindletemp") instead.
class PacedMachines
{
public:
    PacedMachines(uint16_t port, std::vector<std::string> machines, double ratePerMachine,
                  double seconds);
    ~PacedMachines();
    PacedMachines(const PacedMachines&) = delete;
    PacedMachines& operator=(const PacedMachines&) = delete;

    void pushSpindleTemperatures() { m_spindle = true; }
    void start();
    void join();

    uint64_t pushed() const { return m_pushed.load(); }
    uint64_t taken() const { return m_taken.load(); }
    uint64_t refused() const { return m_refused.load(); }

    // One message the same way, at once; true when LwJson took it.
    static bool pushOne(uint16_t port, const std::string& machine);
    // The same with a version text of the caller's, which carries no push time.
    static bool pushVersion(uint16_t port, const std::string& machine, const std::string& version);

private:
    void run(const std::string& machine);
    static bool push(uint16_t port, const std::string& message);

    uint16_t m_port;
    std::vector<std::string> m_machines;
    double m_rate;
    double m_seconds;
    bool m_spindle = false;
    std::vector<std::thread> m_threads;
    std::atomic<uint64_t> m_pushed{0};
    std::atomic<uint64_t> m_taken{0};
    std::atomic<uint64_t> m_refused{0};
};
