#pragma once

#include "simfleet.h"

#include <QStringList>

#include <memory>

class CloudSimulationPrivate;

// What one simulated case showed: the promises broken (empty when none) and its figures.
struct SimResult
{
    QStringList broken;
    qint64 pushed = 0;
    qint64 stored = 0;
    qint64 dropped = 0;
    qint64 heldAtStop = 0;
    qint64 goodRows = 0;
    // The longest a good machine's row waited from being ready to being stored, ms.
    qint64 worstGoodMs = 0;
    qint64 queueProbes = 0;
    qint64 tries = 0;
    qint64 steps = 0;
    int warnings = 0;

    bool ok() const { return broken.isEmpty(); }
};

// The cloud target's deciders in virtual time: the very PermissionGate and UploadSchedule the
// program runs (with their HoldRules and HoldLines), driven through their clock seams as Ostrel
// and the upload queue drive them, against a model of the cloud that answers each question and
// each try as the fleet's behaviours and faults say. Checks the promises on every case:
//  - a good machine's row is stored within 3 s of being ready (its permission known), unless
//    its own rows fill its share, the whole queue held, or a fault of the cloud meanwhile (then
//    within a bound after the fault ends);
//  - a good new machine's first question starts within a second, or, behind other new machines,
//    within a second for each eight of those ahead of it (each of the 8 places is given up by a
//    question unanswered for a second); its wait begins again when its datasets held were all
//    dropped at the bound of those held in all, since then nothing of it waits for the answer;
//  - while the whole queue holds, one probe at a time and nothing else, at least the shortest
//    back-off apart, and while no try meets a connection one a back-off (2 s at the longest);
//    one probe at a time per held machine;
//  - at the stop, every row pushed is stored, judged, discarded, dropped and counted, or held
//    and counted: exactly; no row is stored twice;
//  - each kind of line about holds and failed questions at most once a minute;
//  - the bounds: tries in flight, questions open, rows queued.
class CloudSimulation
{
public:
    explicit CloudSimulation(const SimFleet& fleet);
    ~CloudSimulation();
    CloudSimulation(const CloudSimulation&) = delete;
    CloudSimulation& operator=(const CloudSimulation&) = delete;

    SimResult run();
    // Tells what happens to the machine's rows as an info line each ("all": every machine's).
    void trace(const QString& machine);

private:
    std::unique_ptr<CloudSimulationPrivate> d;
};

// A smaller fleet that still breaks a promise: machines, faults and time taken away while it
// does. The fleet given must break one.
SimFleet shrinkFleet(const SimFleet& fleet);
