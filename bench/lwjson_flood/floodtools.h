#pragma once

#include "tests/support/machineconnection.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class LoadCloud;
class LoadRun;
struct DeliverySetup;

// What the scenarios of the flood benchmark share: printing figures beside their targets,
// machines' plain blocking sockets, waiting on the event loop, and the program with LwJson,
// Ostrel and the stand-in cloud.
namespace FloodTools {

extern const QByteArray c_key;

void line(const QString& label, const QString& value);
// A figure beside its target; counts a missed target.
void target(const QString& label, const QString& value, const QString& wanted, bool met,
            int* missed);

// One message whose version text carries its push time, so the cloud measures its delay.
std::string versionMessage(const std::string& machine, int64_t pushNs);

using MachineConnection::closedByReceiver;
using MachineConnection::connectFrom;
using MachineConnection::sendAll;
// Waits until the connector has closed the connection (at most the socket's time-out), then
// closes it here too.
void awaitClose(int fd);
// Sends `message` on `*fd`, connecting anew from `from` while that fails, as a machine does that
// learns of a close from a failed send; false when it never worked.
bool deliver(int* fd, quint16 port, const char* from, const std::string& message);

// Runs the event loop until `done` holds, checked every 50 ms, or `ms` have passed.
void runUntil(int ms, const std::function<bool()>& done);

int rowsOf(const LoadCloud& cloud, const QString& prefix);
// Until `expected` rows of machines starting with `prefix` are stored, or none came for 10 s.
int awaitRows(const LoadCloud& cloud, const QString& prefix, int expected);
// The delays from push to cloud, in seconds, of the rows of machines starting with `prefix`.
std::vector<double> delaysOf(const LoadCloud& cloud, const QString& prefix);
double percentile(std::vector<double> values, double share);
// Prints the median, p95 and longest of the delays (`what`: what was delayed from where), the
// median and longest beside their targets in seconds.
void delayTargets(const QString& what, const std::vector<double>& delays, double medianTarget,
                  double longestTarget, int* missed);

// Starts the cloud, then the program with LwJson on a port of the system's choice and Ostrel
// against the cloud; false when either did not start.
bool startConnector(LoadRun& run, const DeliverySetup& setup, LoadCloud& cloud, quint16* port);

// Machines that each push a message once a second for `seconds`, on a connection of its own that
// they close after it, from threads of their own. The push time is taken before the connect, so
// a connect that the system holds back counts as delay.
class PushingMachines
{
public:
    PushingMachines(quint16 port, const std::string& prefix, int machines, int seconds);
    ~PushingMachines() { join(); }
    PushingMachines(const PushingMachines&) = delete;
    PushingMachines& operator=(const PushingMachines&) = delete;

    void join();
    int pushed() const { return m_pushed.load(); }
    // Pushes that could not connect or send.
    int unsent() const { return m_unsent.load(); }

private:
    std::atomic<int> m_pushed{0};
    std::atomic<int> m_unsent{0};
    std::vector<std::thread> m_threads;
};

} // namespace FloodTools
