/*
 * Drives one simulated case from start to end and then judges it. Run builds the real receiver
 * over a SimNetwork and a virtual clock, starts the planned peers, schedules the descriptor
 * shortage and a recurring audit, and runs the network up to the plan's stop time. It then stops
 * the receiver and counts what that stop handed on. While go() runs, the receiver's log lines
 * reach a local list through a process-wide handler and the global g_lines. Afterwards they are
 * parsed into counts, which are compared with the network's byte-level record of each link and
 * with the ledger's record of each message.
 */
#include "simcase.h"

#include "lwjs.h"
#include "simlistener.h"
#include "simnetwork.h"
#include "virtualclock.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace {
// How long after a shortage of descriptors ends full service must be back.
constexpr qint64 c_recovery = 10000;
// How often the bounds are looked at while a case runs.
constexpr qint64 c_auditEvery = 100;
// After a machine's message before is delivered, what the receiver takes to see that its next
// may go: a look every 100 ms, and a turn.
constexpr qint64 c_orderRecheck = 150;

// The receiver's lines of a case.
QStringList* g_lines = nullptr;

// Only lines of the "lwjs" category are kept, and only while g_lines points at a list. Since
// QtMsgType orders debug below warning, every kind except debug passes the type test.
void captureLines(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // A fatal line ends the program: it still says why.
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
    if (g_lines && type >= QtWarningMsg && context.category &&
        QLatin1String(context.category) == QLatin1String("lwjs"))
        g_lines->append(message);
}

// What the lines count as not delivered: whole messages after a connection's first, and those
// the stop dropped; and the bytes the stop left unread.
struct Counted
{
    qint64 messages = 0;
    qint64 unreadBytes = 0;
    // The stop's own account: whole messages handed on and the connections that had read them;
    // -1 without the line.
    qint64 stopHandedOn = -1;
    qint64 stopConnections = -1;
};

// Sums what the lines report in a single pass. A burst of after-first drops is reported by an
// opening line with its own count and then, possibly, a closing line with the total, so the total
// replaces the opening count instead of adding to it. For example, "Dropped 3 … on a connection"
// followed by "Dropped 7 … in all" counts 7. An opening line with no closing line counts its own
// 3, whether it is followed by another opening line or by the end of the lines.
Counted countedIn(const QStringList& lines)
{
    static const QRegularExpression afterFirst(
        QStringLiteral("Dropped (\\d+) whole messages that came after the first on a connection"));
    static const QRegularExpression afterFirstEnd(
        QStringLiteral("Dropped (\\d+) whole messages in all that came after the first"));
    static const QRegularExpression stopDropped(
        QStringLiteral("Stopping: (\\d+) whole messages were dropped"));
    static const QRegularExpression unread(
        QStringLiteral("Stopping: (\\d+) bytes that \\d+ connections still held were not read"));
    static const QRegularExpression handedOn(QStringLiteral(
        "Stopping: (\\d+) whole messages that (\\d+) connections had read were handed on"));
    Counted counted;
    // A burst's first line counts its own; the line that ends it counts all of it.
    qint64 burst = 0;
    for (const QString& line : lines) {
        QRegularExpressionMatch match = afterFirst.match(line);
        if (match.hasMatch()) {
            counted.messages += burst;
            burst = match.captured(1).toLongLong();
            continue;
        }
        match = afterFirstEnd.match(line);
        if (match.hasMatch()) {
            burst = match.captured(1).toLongLong();
            counted.messages += burst;
            burst = 0;
            continue;
        }
        // No continue on the stop patterns: one line is tested against all three.
        match = stopDropped.match(line);
        if (match.hasMatch())
            counted.messages += match.captured(1).toLongLong();
        match = unread.match(line);
        if (match.hasMatch())
            counted.unreadBytes += match.captured(1).toLongLong();
        // If several stop lines appear, the last one's figures stand.
        match = handedOn.match(line);
        if (match.hasMatch()) {
            counted.stopHandedOn = match.captured(1).toLongLong();
            counted.stopConnections = match.captured(2).toLongLong();
        }
    }
    counted.messages += burst;
    return counted;
}

class Run
{
public:
    explicit Run(const SimPlan& plan)
        : m_plan(plan), m_clock(std::make_shared<VirtualClock>()), m_network(*m_clock)
    {
    }

    SimOutcome go();

private:
    // Keeps only the first failure, stamped with the virtual time, so later checks cannot
    // overwrite the earliest broken promise.
    void fail(const QString& why)
    {
        if (m_outcome.passed) {
            m_outcome.passed = false;
            m_outcome.failure = QStringLiteral("at %1 ms: %2").arg(m_clock->now()).arg(why);
        }
    }
    bool deliver(const QHostAddress& source, const QVariantMap& data);
    void audit();
    void checkMessages(const std::set<int>& openAtStop, const Counted& counted);
    // The stop's line says what the stop did: `handedOn` whole messages from `openAtStop`.
    void checkStopLine(size_t openAtStop, qint64 handedOn, const Counted& counted);
    void checkHonest();
    bool inShortage(qint64 from, qint64 to) const;

    const SimPlan& m_plan;
    std::shared_ptr<VirtualClock> m_clock;
    SimNetwork m_network;
    SimLedger m_ledger;
    std::unique_ptr<Lwjs> m_lwjs;
    std::vector<std::unique_ptr<SimPeer>> m_peers;
    // Message numbers in the order they were delivered.
    std::vector<qint64> m_deliveries;
    SimOutcome m_outcome;
};

// The receiver's deliver hook. The "id" must parse and index the ledger; otherwise the case fails
// and false goes back to the receiver. The delivery counter rises on every call, but deliveredAt
// keeps the first time. The value returned to the receiver is whether the map holds a "table" key.
bool Run::deliver(const QHostAddress& source, const QVariantMap& data)
{
    bool ok = false;
    const qint64 id = data.value(QStringLiteral("id")).toLongLong(&ok);
    if (!ok || id < 0 || id >= qint64(m_ledger.messages().size())) {
        fail(QStringLiteral("a message that no peer sent was delivered"));
        return false;
    }
    MessageRecord& record = m_ledger.at(id);
    ++record.deliveries;
    if (record.deliveredAt < 0)
        record.deliveredAt = m_clock->now();
    m_deliveries.push_back(id);
    // The chain takes its time: the receiver's timers may fall due while it frames.
    if (m_plan.chainPerMs > 0 && m_deliveries.size() % size_t(m_plan.chainPerMs) == 0)
        m_clock->setNow(m_clock->now() + 1);
    // The address the receiver reports must be the one the peer connected from on that message's
    // link.
    const QHostAddress& from = m_network.links().at(size_t(record.link))->from;
    if (source != from)
        fail(QStringLiteral("message %1 of %2 was delivered as from %3")
                 .arg(id)
                 .arg(from.toString(), source.toString()));
    return data.contains(QStringLiteral("table"));
}

// Compares the receiver's counters with the plan's places, room and budget, and the network's open
// descriptors with the limit.
void Run::audit()
{
    const int places = m_lwjs->connectionCount();
    if (places > m_plan.places)
        fail(QStringLiteral("%1 connections at %2 places").arg(places).arg(m_plan.places));
    // Places yielded and sockets of the room closed to make room.
    if (m_lwjs->closingCount() > m_plan.places + m_plan.room)
        fail(QStringLiteral("%1 connections closing for %2 places and a room of %3")
                 .arg(m_lwjs->closingCount())
                 .arg(m_plan.places)
                 .arg(m_plan.room));
    if (m_lwjs->waitingCount() > m_plan.room)
        fail(QStringLiteral("%1 waiting in a room of %2")
                 .arg(m_lwjs->waitingCount())
                 .arg(m_plan.room));
    if (m_lwjs->unfinishedBytes() > m_plan.budget)
        fail(QStringLiteral("%1 bytes of unfinished messages").arg(m_lwjs->unfinishedBytes()));
    // A descriptor limit of 0 means no limit here, as it does in SimListener.
    if (m_plan.descriptorLimit != 0 &&
        quint64(m_network.openDescriptors()) > m_plan.descriptorLimit)
        fail(QStringLiteral("%1 descriptors open of %2")
                 .arg(m_network.openDescriptors())
                 .arg(m_plan.descriptorLimit));
    // Reschedules itself every 100 ms only while the next look falls before stopAt. With stopAt
    // 60000, the audit at 59900 is the last.
    if (m_clock->now() + c_auditEvery < m_plan.stopAt)
        m_network.at(m_clock->now() + c_auditEvery, [this] { audit(); });
}

// True when [from, to) overlaps the shortage stretched by the recovery time. A shortage from 5000
// to 8000 covers up to 18000, so a wait from 17000 to 20000 is excluded. A negative shortageFrom
// means the plan has no shortage.
bool Run::inShortage(qint64 from, qint64 to) const
{
    return m_plan.shortageFrom >= 0 && from < m_plan.shortageTo + c_recovery &&
           to > m_plan.shortageFrom;
}

void Run::checkMessages(const std::set<int>& openAtStop, const Counted& counted)
{
    // By message number: whether the receiver read it whole.
    std::vector<bool> readWhole(m_ledger.messages().size());
    int wholeCount = 0;
    qint64 unread = 0;
    for (const auto& link : m_network.links()) {
        for (const SimLink::Message& message : link->messages) {
            // A message is read whole once the link's read offset reaches its end. The flag keeps
            // each id counted once.
            if (message.end <= link->read && !readWhole.at(size_t(message.id))) {
                readWhole.at(size_t(message.id)) = true;
                ++wholeCount;
            }
        }
        // Only links still holding a socket when the stop began add their unread bytes.
        if (openAtStop.count(link->id))
            unread += link->sent.size() - link->read;
    }
    int delivered = 0;
    for (qint64 id = 0; id < qint64(m_ledger.messages().size()); ++id) {
        const MessageRecord& record = m_ledger.messages().at(size_t(id));
        if (record.deliveries > 1)
            fail(
                QStringLiteral("message %1 was delivered %2 times").arg(id).arg(record.deliveries));
        if (record.deliveries > 0) {
            ++delivered;
            if (!readWhole.at(size_t(id)))
                fail(QStringLiteral("message %1 was delivered but never read whole").arg(id));
        }
    }
    m_outcome.messages = int(m_ledger.messages().size());
    m_outcome.readWhole = wholeCount;
    m_outcome.delivered = delivered;
    m_outcome.counted = int(counted.messages);
    // Whole messages read but not delivered must match what the lines counted. For example, 10
    // read whole, 7 delivered and 3 counted passes.
    const qint64 missing = qint64(wholeCount) - delivered;
    if (missing != counted.messages)
        fail(QStringLiteral("%1 whole messages were read and not delivered, %2 were counted")
                 .arg(missing)
                 .arg(counted.messages));
    if (unread != counted.unreadBytes)
        fail(QStringLiteral("the stop left %1 bytes unread and counted %2")
                 .arg(unread)
                 .arg(counted.unreadBytes));
}

// A missing stop line (-1) counts as 0. A case with no stop line therefore passes only if nothing
// was open and nothing was handed on.
void Run::checkStopLine(size_t openAtStop, qint64 handedOn, const Counted& counted)
{
    // Nothing open, nothing to tell.
    const qint64 told = counted.stopHandedOn < 0 ? 0 : counted.stopHandedOn;
    const qint64 connections = counted.stopConnections < 0 ? 0 : counted.stopConnections;
    if (told != handedOn || connections != qint64(openAtStop))
        fail(QStringLiteral("the stop handed on %1 whole messages of %2 open connections and told "
                            "%3 of %4")
                 .arg(handedOn)
                 .arg(openAtStop)
                 .arg(told)
                 .arg(connections));
}

// Checks two promises for honest messages: each is delivered within its bound, and each ordered
// peer's deliveries never go back in sequence.
void Run::checkHonest()
{
    // Kept open, a first message waits while an earlier socket of its address waits for a place
    // with what its peer sent since: a gateway's other connections, a batch the same machine sent
    // before, whatever else comes from its address.
    QHash<QHostAddress, int> peersOf;
    for (const PeerPlan& peer : m_plan.peers)
        ++peersOf[peer.address];
    // Only in kept-open mode does a first message that may queue behind another connection from
    // its address get the kept bound. Any other first message gets the first bound.
    const auto firstBound = [&](const PeerPlan& peer) {
        const bool behindOthers =
            peer.connections > 1 || peer.kind == PeerKind::Batch || peersOf.value(peer.address) > 1;
        return m_plan.keptOpen && behindOthers ? m_plan.keptBound() : m_plan.firstBound();
    };
    // A machine's message comes after its message before, which has a bound of its own.
    std::map<int, qint64> previousDelivered;
    // Messages are visited in number order, and only honest ones that got a link are judged.
    for (qint64 id = 0; id < qint64(m_ledger.messages().size()); ++id) {
        const MessageRecord& record = m_ledger.messages().at(size_t(id));
        if (!record.honest || record.link < 0)
            continue;
        const SimLink& link = *m_network.links().at(size_t(record.link));
        const bool first = !link.messages.empty() && link.messages.front().id == id;
        const qint64 bound =
            first ? firstBound(m_plan.peers.at(size_t(record.peer))) : m_plan.keptBound();
        // From when the system took its connect in: a connect it turned away is no wait for
        // a place.
        const qint64 from = std::max(record.sentAt, link.queuedAt);
        // For example, with sentAt 2000, queuedAt 2500 and a bound of 3000, from is 2500 and due
        // is 5500. A delivery at 6000 then fails with a wait of 3500 against 3000.
        qint64 due = from + bound;
        if (record.ordered) {
            // `before` carries the delivery time the peer's previous ordered message recorded. A
            // message never delivered leaves -1 there, which lifts the order term for the next
            // one.
            qint64& before = previousDelivered[record.peer];
            if (before >= 0)
                due = std::max(due, before + c_orderRecheck);
            before = record.deliveredAt;
        }
        // A bound that would run out after the stop cannot be judged, so the message is skipped.
        if (due > m_plan.stopAt)
            continue;
        const qint64 until = record.deliveredAt >= 0 ? record.deliveredAt : m_plan.stopAt;
        // Waits that touch the shortage or its recovery are not held to the bound.
        if (inShortage(from, until))
            continue;
        ++m_outcome.honestChecked;
        const qint64 wait = until - from;
        // Each judged wait is stored with the bound it had (due minus from), which includes any
        // order delay.
        m_outcome.honestWaits.emplace_back(wait, due - from);
        m_outcome.longestHonestWait = std::max(m_outcome.longestHonestWait, wait);
        if (record.deliveredAt < 0)
            fail(QStringLiteral("honest message %1 of peer %2 (sent at %3 ms) was never delivered")
                     .arg(id)
                     .arg(record.peer)
                     .arg(record.sentAt));
        else if (until > due)
            fail(QStringLiteral("honest message %1 of peer %2 waited %3 ms (bound %4 ms): sent at "
                                "%5 ms on connection %6, %7 of it, queued at %8 ms, accepted at "
                                "%9 ms, shut at %10 ms, closed at %11 ms")
                     .arg(id)
                     .arg(record.peer)
                     .arg(wait)
                     .arg(due - from)
                     .arg(record.sentAt)
                     .arg(link.id)
                     .arg(first ? QStringLiteral("the first") : QStringLiteral("not the first"))
                     .arg(link.queuedAt)
                     .arg(link.acceptedAt)
                     .arg(link.shutAt)
                     .arg(link.closedAt));
    }
    // One machine's messages in the order sent.
    std::map<int, int> lastSeq;
    // Walks the deliveries in the order they happened. Because `last` keeps the highest sequence
    // seen, every later lower sequence of that peer fails.
    for (const qint64 id : m_deliveries) {
        const MessageRecord& record = m_ledger.messages().at(size_t(id));
        if (!record.ordered)
            continue;
        int& last = lastSeq[record.peer];
        if (record.seq < last)
            fail(QStringLiteral("message %1 of peer %2 came after its message %3")
                     .arg(record.seq)
                     .arg(record.peer)
                     .arg(last));
        last = std::max(last, record.seq);
    }
}

// Steps must run in this order. Capture starts before the receiver exists, and the check for open
// connections is taken before finishAll. The receiver is destroyed before the peers, and the
// handler is restored before the lines are parsed.
SimOutcome Run::go()
{
    QStringList lines;
    // g_lines points at this local list, so it is cleared again before go() returns.
    g_lines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(captureLines);

    m_network.setBacklog(m_plan.backlog);
    m_network.setDescriptorLimit(m_plan.descriptorLimit);
    m_lwjs = std::make_unique<Lwjs>(m_clock, std::make_unique<SimListener>(m_network));
    m_lwjs->setListenInterface(QHostAddress::LocalHost);
    // SimListener reports this same port while listening.
    m_lwjs->setListenPort(1236);
    m_lwjs->setNoEagerTermination(m_plan.keptOpen);
    m_lwjs->setTimeout(std::chrono::milliseconds(m_plan.timeoutMs));
    m_lwjs->setMaxConnections(m_plan.places);
    m_lwjs->setMaxWaiting(m_plan.room);
    m_lwjs->setMessageBudget(m_plan.budget);
    m_lwjs->setDeliver([this](const QHostAddress& source, const QVariantMap& data) {
        return deliver(source, data);
    });
    bool listening = false;
    m_lwjs->start(&listening);
    if (!listening)
        fail(QStringLiteral("the receiver did not listen"));

    for (int i = 0; i < int(m_plan.peers.size()); ++i) {
        m_peers.push_back(std::make_unique<SimPeer>(m_network, m_ledger, i,
                                                    m_plan.peers.at(size_t(i)), m_plan.stopAt));
        m_peers.back()->start();
    }
    // When the shortage starts, others become limit − open + 12. Since open still holds 16 others,
    // the total lands at limit − 4. For example, with limit 256 and 40 sockets: open is 56, others
    // become 212 and the total is 252. The floor of 16 applies when there is no limit.
    if (m_plan.shortageFrom >= 0) {
        // The rest of the program takes all but a few descriptors, then gives them back.
        m_network.at(m_plan.shortageFrom, [this] {
            m_network.setOtherDescriptors(
                std::max(16, int(m_plan.descriptorLimit) - m_network.openDescriptors() + 16 - 4));
        });
        m_network.at(m_plan.shortageTo, [this] { m_network.setOtherDescriptors(16); });
    }
    m_network.at(0, [this] { audit(); });

    // runUntil returns false when one moment took more than its allowed steps.
    if (!m_network.runUntil(m_plan.stopAt))
        fail(QStringLiteral("the receiver spun: it kept busy at one moment"));

    std::set<int> openAtStop;
    for (const auto& link : m_network.links()) {
        if (link->socket)
            openAtStop.insert(link->id);
    }
    // Deliveries made during finishAll are what the stop handed on. checkStopLine compares them
    // with the stop's own line.
    const size_t deliveredBefore = m_deliveries.size();
    m_lwjs->finishAll();
    const qint64 handedOnAtStop = qint64(m_deliveries.size() - deliveredBefore);
    m_lwjs.reset();
    m_peers.clear();

    qInstallMessageHandler(previous);
    g_lines = nullptr;
    m_outcome.connections = int(m_network.links().size());
    const Counted counted = countedIn(lines);
    checkMessages(openAtStop, counted);
    checkStopLine(openAtStop.size(), handedOnAtStop, counted);
    checkHonest();
    return m_outcome;
}
} // namespace

// Each call builds a fresh Run, so no state on the clock, network or ledger carries over between
// cases.
SimOutcome runSimulation(const SimPlan& plan)
{
    Run run(plan);
    return run.go();
}

// Tries dropping each peer, from the last to the first, and keeps a removal whenever the smaller
// plan still fails in any way. Going downward means an erase never shifts the indices still to be
// tried. Each try is a full simulation, so n peers cost n runs.
SimPlan shrinkFailure(const SimPlan& plan)
{
    SimPlan smallest = plan;
    for (size_t i = smallest.peers.size(); i-- > 0;) {
        SimPlan fewer = smallest;
        fewer.peers.erase(fewer.peers.begin() + long(i));
        if (!runSimulation(fewer).passed)
            smallest = fewer;
    }
    return smallest;
}
