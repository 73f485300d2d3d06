#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

class StandInDqpCommunicator;

// Machines that publish machine-state events through the stand-in DQP communicator at a set
// total rate, round robin, each machine's state cycling 1..7 so that every event must become a
// row. Events leave in batches every 10 ms; the send time of each is kept per machine, in order.
class DqpFeed
{
public:
    DqpFeed(StandInDqpCommunicator& communicator, int machines);

    // The device path of a machine ("Plant.Lathewatch." and its serial).
    static QString devicePath(int machine);
    // Announces every machine to the connected client.
    void announce();
    // Publishes at `perSecond` events for `seconds`; returns the events sent.
    uint64_t run(double perSecond, double seconds);

    uint64_t sent() const { return m_sent; }
    // Per machine, the WallClock send time of each event, in order.
    const std::vector<std::vector<int64_t>>& sendTimes() const { return m_sendTimes; }
    // Per machine and state 1..7 ([machine * 8 + state]), the events sent.
    const std::vector<uint32_t>& sentPerState() const { return m_sentPerState; }

private:
    StandInDqpCommunicator& m_communicator;
    int m_machines;
    uint64_t m_sent = 0;
    int m_id = 1000000;
    std::vector<int> m_nextState;
    std::vector<std::vector<int64_t>> m_sendTimes;
    std::vector<uint32_t> m_sentPerState;
};
