#pragma once

// What one PLC of a simulated fleet went through: every exchange with it and every line the
// poller told, and the oracles that judge them (s7simulationoracles.cpp).

#include "s7partsimulation.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <limits>
#include <utility>
#include <vector>

namespace S7PartSimulation {

using Exchange = S7VirtualPlc::Exchange;

// The promise: every part is read again this soon after a fault ends, or, for a PLC that itself
// takes longer to set a connection up and answer its parts, this soon after its return and then
// as fast as it answers: the longest wait for a connect, or one in flight, is 3 s.
constexpr qint64 c_recoveryMs = 10000;
constexpr qint64 c_longestConnectWaitMs = 3000;

// A fault of the PLC: a phase of its fault plan or a spell of its link, from fromMs to endMs
// (where its last hit ended, for a phase of a number of hits), of every part (db -1) or one.
struct Trouble
{
    qint64 fromMs = 0;
    qint64 endMs = 0;
    int db = -1;
    // The phase, or none for a spell of the link.
    const S7FaultPlan::Phase* phase = nullptr;
    bool wide() const { return db < 0; }
};

// A warning or info line and when it was told.
struct ToldLine
{
    qint64 atMs;
    QString text;
};

struct Record
{
    const S7PlcCase& plc;
    qint64 runMs;
    std::vector<Exchange> exchanges;
    // The reads of each part.
    QVector<std::vector<Exchange>> reads;
    std::vector<ToldLine> lines;
    QStringList violations;
    std::vector<Trouble> troubles;
    // The starts of the connects that keep to one a second after the first three.
    std::vector<qint64> pacedConnects;

    Record(const S7PlcCase& simulated, qint64 runFor) : plc(simulated), runMs(runFor) {}

    bool affects(const Trouble& trouble, int part) const
    {
        return trouble.wide() || trouble.db == S7PlcCase::dbOf(part);
    }
    // Finds the troubles from the phases and spells as the plan played them, once the exchanges
    // are in.
    void findTroubles(const S7FaultPlan& plan);
    void findPacedConnects();
    bool anyTroubleDuring(qint64 fromMs, qint64 toMs, const Trouble* except = nullptr,
                          bool wideOnly = false) const;
    // The exchanges that ended after fromMs and began before toMs, in order.
    std::pair<std::vector<Exchange>::const_iterator, std::vector<Exchange>::const_iterator>
    during(qint64 fromMs, qint64 toMs) const;
    // Milliseconds the PLC was busy with exchanges other than of db in [fromMs, toMs).
    qint64 busyWithOthers(qint64 fromMs, qint64 toMs, int db) const;
    // Whether a connect at atMs would have come sooner than one a second after the first three.
    bool paceSpentAt(qint64 atMs) const;
    // The longest a read of each part takes when healthy, and all parts one after the other.
    qint64 readMs(int part) const;
    qint64 roundMs() const;
    // The PLC's own time to set a connection up between fromMs and toMs, at its slowest.
    qint64 setupMs(qint64 fromMs, qint64 toMs) const;
    // How soon after a fault that ends at endMs every part is read again: 10 s, or the longest
    // connect wait and the PLC's own time to set a connection up and answer its parts.
    qint64 recoveryMs(qint64 endMs) const;
    void fail(qint64 atMs, const QString& what);
};

// The good reads among reads, begun in [fromMs, toMs).
qint64 goodReads(const std::vector<Exchange>& reads, qint64 fromMs = 0,
                 qint64 toMs = std::numeric_limits<qint64>::max());
// Whether a connect comes at the PLC's pace rather than at the pace of connects after failures:
// right after the PLC ended a connection on which it had answered.
bool atThePlcsPace(const Exchange* previous);

// The oracles, each adding what it finds broken to the record.
void checkRefresh(Record* record);
void checkRecovery(Record* record, S7SimulationResult* result);
void checkNextTick(Record* record);
void checkTriedThroughLoss(Record* record);
void checkSlowSpells(Record* record);
void checkShare(Record* record, const Record& reference, S7SimulationResult* result);
void checkConnects(Record* record, S7SimulationResult* result);
void checkLines(Record* record);
void checkTold(Record* record);

// Plays every PLC of the case in virtual time on one clock, each through its own poller's reader;
// traced: the first PLC's lines as they come.
std::vector<Record> simulate(const S7SimulationCase& simulated, QStringList* trace);

} // namespace S7PartSimulation
