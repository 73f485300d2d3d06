#pragma once

#include "standindqpcommunicator.h"
#include "tests/support/e2e/corvanerun.h"

#include <QByteArray>
#include <QList>
#include <QProcess>

#include <functional>
#include <memory>

// The real program with LwDqp and the recording fake target, connected to the stand-in DQP
// communicator, with one machine whose state events reach the target.
class HostileRun
{
public:
    // The program's peak resident memory and the time until the state behind a packet arrived.
    struct Cost
    {
        qint64 ms = -1;
        double peakMb = -1;
    };

    HostileRun();
    ~HostileRun();

    // The states that reached the target so far.
    int arrived();
    // A state event of its own packet, then waits until it reached the target. The statuses
    // alternate, so the limit processor lets each one through.
    bool nextStateArrives();
    bool waitUntil(const std::function<bool()>& done);

    // Sends the packet made for a status, which holds `states` states of it, and a state of its
    // own behind it: the time until all arrived, and the peak memory counted from the send.
    Cost costOf(const std::function<QByteArray(int status)>& packet, int states = 1);

    // Pins every thread of the program to the first two cores.
    bool pinToTwoCores();

    // SIGTERM: the time until the program ended, and its exit code.
    QPair<qint64, int> stop();

    static void require(bool ok, const char* what);

    StandInDqpCommunicator communicator;
    CorvaneRun run;

private:
    static int other(int status) { return status == 3 ? 4 : 3; }
    // The status of the state that reached the target last.
    int m_last = 0;
};

// Four busy loops on the first two cores while it lives.
class CpuHogs
{
public:
    CpuHogs();
    ~CpuHogs();

private:
    std::vector<std::unique_ptr<QProcess>> m_hogs;
};
