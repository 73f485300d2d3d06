#include "simpopulation.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {
// A place's slice of time while peers wait, how long a socket of the full room may stay, and
// how long a first message may wait behind an earlier one of its address, as the receiver's
// rule writes them.
constexpr qint64 c_slice = 2000;
constexpr qint64 c_roomLongest = 2000;
constexpr qint64 c_orderHold = 1000;
// What a turn of the receiver and the simulation's own ordering may add.
constexpr qint64 c_turns = 50;

QHostAddress address(int net, int i)
{
    return QHostAddress(quint32((127u << 24) | (quint32(net) << 16) | quint32(i + 1)));
}
} // namespace

qint64 SimPlan::firstBound() const
{
    return qint64((backlog + room - 1) / room) * c_roomLongest + c_orderHold + c_turns;
}

qint64 SimPlan::keptBound() const
{
    const int ahead = room + backlog;
    return std::max(firstBound(), qint64((ahead + places - 1) / places) * c_slice + c_turns);
}

QString SimPlan::describe() const
{
    QString text = QStringLiteral("seed %1: %2 places, room %3, system queue %4, %5, time-out %6 "
                                  "ms, stop at %7 ms, %8 bytes for unfinished messages")
                       .arg(seed)
                       .arg(places)
                       .arg(room)
                       .arg(backlog)
                       .arg(keptOpen ? QStringLiteral("kept open")
                                     : QStringLiteral("one message per connection"))
                       .arg(timeoutMs)
                       .arg(stopAt)
                       .arg(budget);
    if (chainPerMs != 0)
        text += QStringLiteral(", the chain hands on %1 messages a millisecond").arg(chainPerMs);
    if (descriptorLimit != 0)
        text += QStringLiteral(", %1 descriptors").arg(descriptorLimit);
    if (shortageFrom >= 0)
        text +=
            QStringLiteral(", short of them from %1 to %2 ms").arg(shortageFrom).arg(shortageTo);
    for (const PeerPlan& peer : peers)
        text += QStringLiteral("\n  ") + peer.describe();
    return text;
}

SimPlan makePopulation(quint64 seed, int scale)
{
    QRandomGenerator random(quint32(seed ^ (seed >> 32)));
    const auto pick = [&](int from, int to) { return from + int(random.bounded(to - from + 1)); };
    SimPlan plan;
    plan.seed = seed;
    plan.places = pick(2, 12);
    plan.room = pick(1, 2 * plan.places);
    plan.backlog = pick(1, plan.places);
    plan.keptOpen = random.bounded(2) == 1;
    const qint64 timeouts[] = {0, 3000, 10000};
    plan.timeoutMs = timeouts[random.bounded(3)];
    plan.stopAt = pick(6000, 10000 + 8000 * (scale - 1));
    if (random.bounded(2) == 0)
        plan.chainPerMs = pick(5, 200);
    if (random.bounded(5) == 0) {
        plan.descriptorLimit = 400;
        plan.shortageFrom = pick(1000, int(plan.stopAt / 2));
        plan.shortageTo = plan.shortageFrom + pick(500, 5000);
    }
    // Now and then the bytes that unfinished messages may hold together are few enough for a
    // few peers to fill them.
    const bool tightBudget = random.bounded(4) == 0;
    if (tightBudget)
        plan.budget = qint64(pick(96, 256)) * 1024;

    // Honest machines, each from an address of its own.
    const int honest = pick(1, 4);
    for (int i = 0; i < honest; ++i) {
        PeerPlan peer;
        peer.address = address(1, i);
        peer.startAt = pick(0, 1500);
        peer.interval = pick(200, 2000);
        const int shape = int(random.bounded(plan.keptOpen ? 5 : 2));
        peer.kind = shape == 2   ? PeerKind::KeptOpen
                    : shape == 3 ? PeerKind::Gateway
                    : shape == 4 ? PeerKind::Batch
                                 : PeerKind::Machine;
        if (peer.kind == PeerKind::Gateway)
            peer.connections = pick(2, 6 * scale);
        if (peer.kind == PeerKind::Batch)
            peer.burst = pick(2, 8);
        // A burst after idling: what it gathered meanwhile in one write.
        if (peer.kind == PeerKind::KeptOpen && random.bounded(4) == 0)
            peer.block = pick(2, 20);
        if (peer.kind == PeerKind::KeptOpen && plan.timeoutMs != 0)
            peer.interval = std::min<qint64>(peer.interval, plan.timeoutMs - 500);
        if (peer.kind == PeerKind::Machine) {
            // A big message now and then: longer than a read, longer than the room once read
            // ahead. Or a machine that connects a hundred times a second. Not beside a bound
            // that a few heads of messages fill: within a second of their coming, nothing gives
            // way to a message larger than they are.
            if (!tightBudget && random.bounded(6) == 0) {
                peer.padding = pick(66000, scale == 1 ? 80000 : 250000 * scale);
                peer.bigEvery = pick(1, 3);
            } else if (random.bounded(8) == 0) {
                peer.interval = pick(10, 50);
            }
        }
        plan.peers.push_back(peer);
    }

    // Floods from 1 to 500 addresses.
    const int shapes = int(random.bounded(4));
    const int addresses = shapes == 0   ? 1
                          : shapes == 1 ? pick(2, 10)
                          : shapes == 2 ? pick(10, 60)
                                        : pick(100, 500);
    // Enough to fill the places, the room and the system's queue several times over, within
    // what a case of the size asked for may cost.
    const int wanted = pick(plan.places, 3 * (plan.places + plan.room + plan.backlog));
    const int peers = std::max(1, std::min(wanted, 16 * scale));
    const PeerKind kinds[] = {PeerKind::Silent, PeerKind::HalfMessage, PeerKind::Trickle,
                              PeerKind::Blanks, PeerKind::Tiny,        PeerKind::DatasetFlood,
                              PeerKind::Burst,  PeerKind::Resetter,    PeerKind::KeptOpen};
    // A few shapes in each case, so that each of them comes in numbers.
    std::vector<PeerKind> used;
    for (int i = pick(1, 3); i > 0; --i)
        used.push_back(kinds[random.bounded(int(std::size(kinds)))]);
    const qint64 delays[] = {0, 0, 100, 1000, -1};
    // Now and then some of the flood comes from honest machines' addresses (a gateway or a NAT
    // with a bad machine behind it), or from a new address at every connect.
    const bool shared = random.bounded(4) == 0;
    const bool fresh = random.bounded(6) == 0;
    for (int i = 0; i < peers; ++i) {
        PeerPlan peer;
        peer.kind = used.at(size_t(random.bounded(int(used.size()))));
        peer.address = shared && random.bounded(3) == 0
                           ? address(1, int(random.bounded(honest)))
                           : address(2, int(random.bounded(addresses)));
        peer.freshAddress = fresh && random.bounded(2) == 0;
        peer.startAt = pick(0, 2000);
        peer.reconnectDelay = delays[random.bounded(5)];
        peer.closesWhenShut = random.bounded(3) != 0;
        switch (peer.kind) {
        case PeerKind::HalfMessage:
        case PeerKind::Trickle:
            // The head of a big message that never ends, sent at once or growing: a few of them
            // fill a tight bound. A round trip at least before it comes again.
            if (tightBudget && random.bounded(2) == 0) {
                peer.padding = pick(16000, 48000);
                peer.reconnectDelay = std::max<qint64>(peer.reconnectDelay, 100);
            }
            peer.interval = pick(200 / scale, 900);
            break;
        case PeerKind::Blanks:
            peer.interval = pick(200 / scale, 900);
            break;
        case PeerKind::Tiny:
        case PeerKind::DatasetFlood:
            peer.keptOpen = plan.keptOpen && random.bounded(2) == 1;
            peer.interval = pick(400 / scale, 2500);
            // Now and then many in one write, framed over several turns.
            if (random.bounded(4) == 0)
                peer.block = pick(10, 100 * scale * scale);
            peer.looks = random.bounded(2) == 1;
            break;
        case PeerKind::KeptOpen:
            // A machine that never looks: it loses what it sends into a closed connection.
            if (!plan.keptOpen)
                peer.kind = PeerKind::Machine;
            peer.looks = false;
            peer.interval = pick(200, 4000);
            break;
        case PeerKind::Burst:
            peer.burst = pick(2, 6);
            peer.interval = pick(100, 2000);
            break;
        default:
            peer.interval = pick(100, 2000);
            break;
        }
        // A flood's machines are not honest: the same shape from the flood's addresses.
        if (peer.kind == PeerKind::Machine)
            peer.kind = PeerKind::DatasetFlood;
        plan.peers.push_back(peer);
    }
    return plan;
}
