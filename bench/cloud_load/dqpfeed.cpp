#include "dqpfeed.h"

#include "benchcloud.h"
#include "standindqpcodec.h"
#include "standindqpcommunicator.h"
#include "standindqpxml.h"
#include "wallclock.h"

#include <chrono>
#include <thread>

// m_nextState starts every machine at state 1, and m_sentPerState holds eight slots a machine, so
// machine * 8 + state fits states 1..7 and slot 0 stays unused.
DqpFeed::DqpFeed(StandInDqpCommunicator& communicator, int machines)
    : m_communicator(communicator), m_machines(machines), m_nextState(size_t(machines), 1),
      m_sendTimes(size_t(machines)), m_sentPerState(size_t(machines) * 8, 0)
{
}

QString DqpFeed::devicePath(int machine)
{
    return QStringLiteral("Plant.Lathewatch.") +
           QString::fromStdString(BenchCloud::machineName(machine));
}

void DqpFeed::announce()
{
    for (int m = 0; m < m_machines; ++m)
        m_communicator.announceDevice(devicePath(m), QStringLiteral("1"));
}

uint64_t DqpFeed::run(double perSecond, double seconds)
{
    const int64_t start = nowNs();
    const int64_t end = start + int64_t(seconds * 1e9);
    uint64_t due = 0;
    int machine = 0;
    // Ticks follow the schedule from start, not the last send, so a late batch is made up in the
    // next tick instead of slowing the rate.
    for (int64_t tick = start; tick < end; tick += 10000000) {
        const int64_t wait = tick - nowNs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        // Every event due by the end of this tick, so the rate holds on average.
        const uint64_t dueNow = uint64_t(double(tick + 10000000 - start) / 1e9 * perSecond);
        QByteArray batch;
        const int64_t now = nowNs();
        // With perSecond 250, the first tick ends at 10 ms and dueNow is 2 (2.5 truncated); the
        // second gives 5, so three events go then.
        for (; due < dueNow; ++due) {
            const int state = m_nextState[size_t(machine)];
            // state % 7 + 1 steps 1, 2, … 7, then 1 again, so two events of one machine in a row
            // never carry the same state.
            m_nextState[size_t(machine)] = state % 7 + 1;
            const QString serial = QString::fromStdString(BenchCloud::machineName(machine));
            const QString content =
                QStringLiteral("<SERIALNO>%1</SERIALNO><STATUS>%2</STATUS>").arg(serial).arg(state);
            batch += StandInDqpCodec::encode(
                StandInDqpXml::eventPacket(devicePath(machine), QStringLiteral("LATHEWATCH_STATE"),
                                           QString(), content, ++m_id));
            // All events of a batch share the time read before it, one entry per event, so each
            // machine's list has as many times as it has events sent.
            m_sendTimes[size_t(machine)].push_back(now);
            ++m_sentPerState[size_t(machine) * 8 + size_t(state)];
            ++m_sent;
            machine = (machine + 1) % m_machines;
        }
        if (!batch.isEmpty())
            m_communicator.sendRaw(batch);
    }
    return m_sent;
}
