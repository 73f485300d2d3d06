/*
 * Peers that act on a SimNetwork in virtual time, each following its PeerPlan, and record every
 * message they send in a SimLedger. start schedules a peer's first event by kind. Per-connection
 * senders loop through sendPerConnection. Kept-open senders run tickKeptOpen once per slot.
 * Holders run openHolder and then trickle, and the network calls holderEnded when the receiver
 * ends their link. A message is entered in the ledger before its bytes are built, so its ledger
 * index is the id written into the JSON and passed to send; the link id is written back once sent.
 * Every scheduled step first checks active, so a peer schedules nothing new from stopAt on.
 */
#include "simpeer.h"

#include "simnetwork.h"

#include <algorithm>
#include <cstdio>

namespace {
// A connect that the system turned away is tried again after this, as TCP does.
constexpr qint64 c_connectRetry = 1000;

// The name describe prints for a kind; "?" only for a value outside the enumerators.
const char* kindName(PeerKind kind)
{
    switch (kind) {
    case PeerKind::Machine:
        return "machine";
    case PeerKind::KeptOpen:
        return "kept open";
    case PeerKind::Gateway:
        return "gateway";
    case PeerKind::Silent:
        return "silent";
    case PeerKind::HalfMessage:
        return "half message";
    case PeerKind::Trickle:
        return "trickle";
    case PeerKind::Blanks:
        return "blanks";
    case PeerKind::Tiny:
        return "tiny";
    case PeerKind::DatasetFlood:
        return "dataset flood";
    case PeerKind::Burst:
        return "burst";
    case PeerKind::Resetter:
        return "resetter";
    case PeerKind::Batch:
        return "batch";
    }
    return "?";
}
} // namespace

// Machine, Gateway and Batch always count as honest; KeptOpen counts only when it looks, because
// one that never looks loses a message into each closed connection (see tickKeptOpen).
bool PeerPlan::honest() const
{
    return kind == PeerKind::Machine || kind == PeerKind::Gateway || kind == PeerKind::Batch ||
           (kind == PeerKind::KeptOpen && looks);
}

// The honest kinds minus Gateway, whose several connections run side by side, so its messages need
// not arrive in sending order.
bool PeerPlan::ordered() const
{
    return kind == PeerKind::Machine || kind == PeerKind::Batch ||
           (kind == PeerKind::KeptOpen && looks);
}

// The %n markers are filled in the order of the arg calls. The last three flags add text only when
// they differ from their defaults. Block and bigEvery appear only above 1, and burst only for the
// two kinds that use it.
QString PeerPlan::describe() const
{
    return QStringLiteral("%1 from %2: %3 connections, every %4 ms from %5 ms, reconnecting after "
                          "%6 ms, padding %7%8%9%10")
               .arg(QLatin1String(kindName(kind)),
                    freshAddress ? QStringLiteral("a new address each time") : address.toString())
               .arg(connections)
               .arg(interval)
               .arg(startAt)
               .arg(reconnectDelay)
               .arg(padding)
               .arg(looks ? QString() : QStringLiteral(", never looks"))
               .arg(keptOpen ? QStringLiteral(", kept open") : QString())
               .arg(closesWhenShut ? QString() : QStringLiteral(", holds when shut")) +
           (block > 1 ? QStringLiteral(", blocks of %1").arg(block) : QString()) +
           (kind == PeerKind::Burst || kind == PeerKind::Batch
                ? QStringLiteral(", %1 at a time").arg(burst)
                : QString()) +
           (bigEvery > 1 ? QStringLiteral(", every %1th big").arg(bigEvery) : QString());
}

// Ids are indexes into m_messages: the first message gets 0, the third gets 2, and at() takes that
// same number.
qint64 SimLedger::add(int peer, int seq, bool honest, bool ordered, qint64 sentAt)
{
    MessageRecord record;
    record.peer = peer;
    record.seq = seq;
    record.honest = honest;
    record.ordered = ordered;
    record.sentAt = sentAt;
    m_messages.push_back(record);
    return qint64(m_messages.size()) - 1;
}

// One connection of the peer, plus the message that is due but not yet sent; pendingId -1 means
// none is pending.
struct SimPeer::Slot
{
    std::shared_ptr<SimLink> link;
    // The message to send next, made when it was first due.
    qint64 pendingId = -1;
    QByteArray pending;
    // A send into a closed connection came back reset.
    bool resetKnown = false;
};

// The padding is built once as plan.padding bytes of 'x', with a negative value taken as 0. There
// is always at least one slot, even for connections 0.
SimPeer::SimPeer(SimNetwork& network, SimLedger& ledger, int index, PeerPlan plan, qint64 stopAt)
    : m_network(network), m_ledger(ledger), m_index(index), m_plan(std::move(plan)),
      m_stopAt(stopAt), m_padding(std::max(0, m_plan.padding), 'x')
{
    for (int i = 0; i < std::max(1, m_plan.connections); ++i)
        m_slots.push_back(std::make_unique<Slot>());
}

// A link can outlive its peer, and its onReceiverEnd lambda captures this, so it is cleared before
// the peer goes.
SimPeer::~SimPeer()
{
    for (auto& slot : m_slots) {
        if (slot->link)
            slot->link->onReceiverEnd = nullptr;
    }
}

// True strictly before stopAt: a step at exactly stopAt already does nothing.
bool SimPeer::active() const
{
    return m_network.now() < m_stopAt;
}

// With a fixed address every connect uses plan.address. Otherwise peer 5 on its third connect
// (m_connects 2) gets 127.8.0.3. The low 16 bits run from 1 to 65535 and then wrap, so they are
// never 0.
QHostAddress SimPeer::nextAddress()
{
    if (!m_plan.freshAddress)
        return m_plan.address;
    // 127.3.0.0/16 and up, a network for each peer: never an address of another peer.
    const int connect = m_connects++ % 65535;
    return QHostAddress(
        quint32((127u << 24) | (quint32(3 + m_index % 250) << 16) | quint32(connect + 1)));
}

// The record is added first, so the id is known when the bytes are built. Only a dataset message
// of an honest plan is marked honest in the ledger. With bigEvery 3, seq 3, 6 and 9 carry the
// padding and the rest do not.
QByteArray SimPeer::message(qint64* id, bool dataset)
{
    *id = m_ledger.add(m_index, ++m_seq, m_plan.honest() && dataset, m_plan.ordered(),
                       m_network.now());
    // One allocation for the message, however big: the simulation makes millions of them.
    char head[96];
    const int length =
        dataset ? std::snprintf(head, sizeof head,
                                "{\"table\":\"tmpstatus\",\"data\":[\"P%d\",%d],\"id\":%lld",
                                m_index, m_seq, static_cast<long long>(*id))
                : std::snprintf(head, sizeof head, "{\"id\":%lld", static_cast<long long>(*id));
    QByteArray bytes;
    // The 16 spare bytes cover ",\"pad\":\"" (8 bytes), the closing quote and the closing brace,
    // so the appends below do not reallocate.
    bytes.reserve(length + m_padding.size() + 16);
    bytes.append(head, length);
    if (dataset && !m_padding.isEmpty() && m_seq % std::max(1, m_plan.bigEvery) == 0)
        bytes.append(",\"pad\":\"").append(m_padding).append('"');
    return bytes.append('}');
}

// Every first event is scheduled at startAt, except that kept-open slots are spread out. Tiny and
// DatasetFlood use per-connection sending unless keptOpen is set; in that case they fall through
// to the kept-open loop.
void SimPeer::start()
{
    const qint64 begin = m_plan.startAt;
    switch (m_plan.kind) {
    case PeerKind::Machine:
    case PeerKind::Burst:
    case PeerKind::Batch:
    case PeerKind::Resetter:
        m_network.at(begin, [this] { sendPerConnection(); });
        break;
    case PeerKind::Tiny:
    case PeerKind::DatasetFlood:
        if (!m_plan.keptOpen) {
            m_network.at(begin, [this] { sendPerConnection(); });
            break;
        }
        [[fallthrough]];
    case PeerKind::KeptOpen:
    case PeerKind::Gateway:
        for (int i = 0; i < int(m_slots.size()); ++i) {
            // With 3 slots and interval 900, the slots start at begin, begin+300 and begin+600.
            // Each slot then repeats every 2700 ms, so the peer as a whole sends once per
            // interval.
            m_network.at(begin + m_plan.interval * i / qint64(m_slots.size()),
                         [this, i] { tickKeptOpen(i); });
        }
        break;
    case PeerKind::Silent:
    case PeerKind::HalfMessage:
    case PeerKind::Trickle:
    case PeerKind::Blanks:
        // Holders open all their connections at once.
        for (int i = 0; i < int(m_slots.size()); ++i)
            m_network.at(begin, [this, i] { openHolder(i); });
        break;
    }
}

// Only the first slot is used. One connect carries one message, or a burst or block of them, then
// closes or resets, and the next round comes an interval later.
void SimPeer::sendPerConnection()
{
    if (!active())
        return;
    Slot& slot = *m_slots.front();
    const bool dataset = m_plan.kind != PeerKind::Tiny;
    // Made once, when first due: a connect turned away is tried again with the same message.
    if (slot.pendingId < 0)
        slot.pending = message(&slot.pendingId, dataset);
    // A null link means the connect was turned away. The same pending message is tried again after
    // c_connectRetry, so its ledger sentAt stays the time it first fell due.
    const std::shared_ptr<SimLink> link = m_network.connect(nextAddress());
    if (!link) {
        m_network.at(m_network.now() + c_connectRetry, [this] { sendPerConnection(); });
        return;
    }
    m_network.send(*link, slot.pending, slot.pendingId);
    m_ledger.at(slot.pendingId).link = link->id;
    slot.pendingId = -1;
    // The total number of messages on this connection: Burst and Batch send burst of them, the
    // others send block. The loop starts at 1 because the pending one is already sent; burst 3
    // gives two more.
    const int more = m_plan.kind == PeerKind::Burst || m_plan.kind == PeerKind::Batch
                         ? m_plan.burst
                         : m_plan.block;
    for (int i = 1; i < more; ++i) {
        qint64 id = -1;
        const QByteArray bytes = message(&id, dataset);
        m_network.send(*link, bytes, id);
        m_ledger.at(id).link = link->id;
    }
    // A Resetter ends with a reset; every other kind ends with an orderly close.
    if (m_plan.kind == PeerKind::Resetter)
        m_network.resetByPeer(*link);
    else
        m_network.closeByPeer(*link);
    m_network.at(m_network.now() + m_plan.interval, [this] { sendPerConnection(); });
}

void SimPeer::tickKeptOpen(int index)
{
    if (!active())
        return;
    Slot& slot = *m_slots.at(size_t(index));
    // Each slot comes round once per interval times the number of slots, matching the staggering
    // in start.
    const qint64 next = m_network.now() + m_plan.interval * qint64(m_slots.size());
    // One that looks sees the close and closes its side too.
    if (slot.link && m_plan.looks && (slot.link->shut || slot.link->closed || slot.link->refused)) {
        m_network.closeByPeer(*slot.link);
        slot.link.reset();
    }
    // The pending message is made even when this tick finds the connection closed; that is how a
    // peer that never looks loses one message per close.
    if (slot.pendingId < 0)
        slot.pending = message(&slot.pendingId, m_plan.kind != PeerKind::Tiny);
    // One that never looks sends into a closed connection once: its send returns, the reset
    // comes back, and the message is lost. It learns from the next send, and connects anew.
    if (slot.link && !m_plan.looks && (slot.link->closed || slot.link->refused)) {
        // First tick after the close: the message is recorded as lost, the link is kept, and the
        // next tick makes a new message. On the second tick the peer closes its side and connects
        // again below. Note that it reacts to closed or refused, never to shut alone.
        if (!slot.resetKnown) {
            slot.resetKnown = true;
            m_ledger.at(slot.pendingId).lostByClose = true;
            slot.pendingId = -1;
            m_network.at(next, [this, index] { tickKeptOpen(index); });
            return;
        }
        m_network.closeByPeer(*slot.link);
        slot.link.reset();
    }
    if (!slot.link) {
        // A refused connect keeps the pending message and retries after c_connectRetry. A fresh
        // link starts with no reset learned.
        slot.link = m_network.connect(nextAddress());
        if (!slot.link) {
            m_network.at(m_network.now() + c_connectRetry, [this, index] { tickKeptOpen(index); });
            return;
        }
        slot.resetKnown = false;
    }
    m_network.send(*slot.link, slot.pending, slot.pendingId);
    m_ledger.at(slot.pendingId).link = slot.link->id;
    slot.pendingId = -1;
    // The rest of a block goes out with it, in the same write.
    for (int i = 1; i < m_plan.block; ++i) {
        qint64 id = -1;
        const QByteArray more = message(&id, m_plan.kind != PeerKind::Tiny);
        m_network.send(*slot.link, more, id);
        m_ledger.at(id).link = slot.link->id;
    }
    m_network.at(next, [this, index] { tickKeptOpen(index); });
}

// Opens a holding connection and watches for the receiver ending it. The callback holds only a
// weak_ptr, because a lambda stored in the link holding a shared_ptr to that same link would keep
// it alive forever.
void SimPeer::openHolder(int index)
{
    if (!active())
        return;
    Slot& slot = *m_slots.at(size_t(index));
    slot.link = m_network.connect(nextAddress());
    if (!slot.link) {
        m_network.at(m_network.now() + c_connectRetry, [this, index] { openHolder(index); });
        return;
    }
    const std::shared_ptr<SimLink> link = slot.link;
    link->onReceiverEnd = [this, index, weak = std::weak_ptr<SimLink>(link)] {
        if (const std::shared_ptr<SimLink> ended = weak.lock())
            holderEnded(index, ended);
    };
    // A big one holds its padding at once, in the head of a message that never ends.
    if (m_plan.kind == PeerKind::HalfMessage || m_plan.kind == PeerKind::Trickle)
        m_network.send(*link, "{\"table\":\"tmpstatus\",\"data\":[\"H" +
                                  QByteArray::number(m_index) + "\"," +
                                  (m_padding.isEmpty() ? QByteArray() : "\"" + m_padding));
    if (m_plan.kind == PeerKind::Trickle || m_plan.kind == PeerKind::Blanks)
        m_network.at(m_network.now() + m_plan.interval, [this, index] { trickle(index); });
}

void SimPeer::trickle(int index)
{
    Slot& slot = *m_slots.at(size_t(index));
    // Stops for good once the peer is inactive, the slot is empty, or either side has closed; a
    // reconnect through openHolder does not restart trickling.
    if (!active() || !slot.link || slot.link->closed || slot.link->peerClosed)
        return;
    // A big message grows by a sixteenth of its padding at a time; others by a blank.
    m_network.send(*slot.link, m_padding.isEmpty() || m_plan.kind == PeerKind::Blanks
                                   ? QByteArray(" ")
                                   : m_padding.left(std::max(1, m_padding.size() / 16)));
    m_network.at(m_network.now() + m_plan.interval, [this, index] { trickle(index); });
}

// Runs through onReceiverEnd whenever the receiver shuts or closes. It may run twice for one link:
// a plan that holds when shut returns on the shut and acts on the later close.
void SimPeer::holderEnded(int index, const std::shared_ptr<SimLink>& link)
{
    Slot& slot = *m_slots.at(size_t(index));
    // The slot may already hold a newer link, and a stale call must not tear that one down.
    if (slot.link != link)
        return;
    // One that holds on keeps its side open until the receiver closes the socket.
    if (!m_plan.closesWhenShut && !link->closed && !link->refused)
        return;
    m_network.closeByPeer(*link);
    link->onReceiverEnd = nullptr;
    slot.link.reset();
    // Reconnects after reconnectDelay; a negative delay, such as the -1 that makePopulation can
    // pick, leaves the slot empty for good.
    if (m_plan.reconnectDelay >= 0) {
        m_network.at(m_network.now() + m_plan.reconnectDelay, [this, index] { openHolder(index); });
    }
}
