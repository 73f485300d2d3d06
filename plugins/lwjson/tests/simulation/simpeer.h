#pragma once

// The peers of a simulation: honest machines of every shape and floods of every shape, each
// acting on the simulated network in virtual time; and the ledger of every message they sent.
#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <memory>
#include <vector>

class SimNetwork;
struct SimLink;

enum class PeerKind
{
    // A connection for each message, closed after it.
    Machine,
    // One kept-open connection; one that looks before it sends connects again once closed, one
    // that never looks learns of a close from a failed send.
    KeptOpen,
    // Several kept-open connections from one address that look, relaying messages in turn.
    Gateway,
    // Connections that hold a place: nothing, half a message, a message that trickles in, or
    // blanks.
    Silent,
    HalfMessage,
    Trickle,
    Blanks,
    // Messages that become no datasets (an object without a table), at a rate.
    Tiny,
    // Messages that become datasets, at a high rate: a flood that looks honest.
    DatasetFlood,
    // Several messages in one block, then a close.
    Burst,
    // A message, then a reset.
    Resetter,
    // A machine that connects when it has something to send, sends what it has gathered and
    // closes: several messages on a kept-open connection, then a close.
    Batch
};

struct PeerPlan
{
    PeerKind kind = PeerKind::Machine;
    QHostAddress address;
    // Connections it holds at once.
    int connections = 1;
    // Between messages, or between the bytes of a trickle.
    qint64 interval = 1000;
    qint64 startAt = 0;
    // After the receiver ends a connection; negative: never again.
    qint64 reconnectDelay = 0;
    // Bytes of padding in each message: a big message; for one that holds a message that never
    // ends, the bytes it holds at once.
    int padding = 0;
    // Of its messages, every this many is big (with the padding); the others are not.
    int bigEvery = 1;
    // Connects from an address never used before each time: a flood that rotates through the
    // loopback network's addresses.
    bool freshAddress = false;
    bool looks = true;
    // On kept-open connections rather than one per message (Tiny, DatasetFlood).
    bool keptOpen = false;
    // Closes its side when the receiver shuts its connection; otherwise holds it.
    bool closesWhenShut = true;
    int burst = 3;
    // Messages sent in one write (Tiny, DatasetFlood): a block a connection frames over several
    // turns.
    int block = 1;

    // Speaks the protocol within the documented capacity: its every message must become
    // datasets, within the bound on waiting.
    bool honest() const;
    // One connection at a time: its messages must arrive in the order sent.
    bool ordered() const;
    QString describe() const;
};

// Every message sent, and what became of it.
struct MessageRecord
{
    int peer = 0;
    int seq = 0;
    bool honest = false;
    bool ordered = false;
    qint64 sentAt = 0;
    int link = -1;
    qint64 deliveredAt = -1;
    int deliveries = 0;
    // Sent into a connection the receiver had closed: lost as over TCP, never read.
    bool lostByClose = false;
};

class SimLedger
{
public:
    qint64 add(int peer, int seq, bool honest, bool ordered, qint64 sentAt);
    MessageRecord& at(qint64 id) { return m_messages.at(size_t(id)); }
    const std::vector<MessageRecord>& messages() const { return m_messages; }

private:
    std::vector<MessageRecord> m_messages;
};

class SimPeer
{
public:
    SimPeer(SimNetwork& network, SimLedger& ledger, int index, PeerPlan plan, qint64 stopAt);
    ~SimPeer();
    SimPeer(const SimPeer&) = delete;
    SimPeer& operator=(const SimPeer&) = delete;

    void start();
    const PeerPlan& plan() const { return m_plan; }

private:
    struct Slot;

    // A message of this peer: its number in the ledger and its bytes.
    QByteArray message(qint64* id, bool dataset);
    void sendPerConnection();
    void tickKeptOpen(int slot);
    void openHolder(int slot);
    void trickle(int slot);
    void holderEnded(int slot, const std::shared_ptr<SimLink>& link);
    bool active() const;
    // Where its next connection comes from.
    QHostAddress nextAddress();

    SimNetwork& m_network;
    SimLedger& m_ledger;
    int m_index;
    PeerPlan m_plan;
    qint64 m_stopAt;
    // The padding of a big message, made once.
    QByteArray m_padding;
    int m_seq = 0;
    int m_connects = 0;
    std::vector<std::unique_ptr<Slot>> m_slots;
};
