#pragma once

// Runs one case of the simulation: the real receiver (Lwjs with its waiting room and
// connections) on the simulated network in virtual time, and the promises checked as oracles:
// every whole message it read is delivered once or counted in a line; an honest machine's every
// message is delivered within the bound on waiting; one machine's messages arrive in the order
// it sent them; the places, the room and the descriptors stay within their bounds.
#include "simpopulation.h"

#include <QString>

#include <utility>
#include <vector>

struct SimOutcome
{
    bool passed = true;
    QString failure;
    int connections = 0;
    int messages = 0;
    int readWhole = 0;
    int delivered = 0;
    int counted = 0;
    int honestChecked = 0;
    qint64 longestHonestWait = 0;
    // Waits of honest messages with the bound each had, for the figures of a longer run.
    std::vector<std::pair<qint64, qint64>> honestWaits;
};

SimOutcome runSimulation(const SimPlan& plan);
// A smaller plan that still fails as `plan` does: peers left out one at a time while it does.
SimPlan shrinkFailure(const SimPlan& plan);
