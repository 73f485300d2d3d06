#pragma once

// A case of the simulation: the receiver's settings, a population of peers and a timeline (a stop
// at a random moment, a shortage of descriptors), all made from one seed.
#include "simpeer.h"

#include <QString>

#include <vector>

struct SimPlan
{
    quint64 seed = 0;
    int places = 4;
    int room = 4;
    // The system's queue of the listening socket.
    int backlog = 4;
    bool keptOpen = false;
    qint64 timeoutMs = 10000;
    // The bytes of unfinished messages that all sockets may hold together: the receiver's 64 MiB,
    // or less, so that a few peers can fill it.
    qint64 budget = 64 * 1024 * 1024;
    // When the program stops.
    qint64 stopAt = 20000;
    // The process's limit of open files; 0: none. While short, the rest of the program holds all
    // but a few of them.
    quint64 descriptorLimit = 0;
    qint64 shortageFrom = -1;
    qint64 shortageTo = -1;
    // Messages the chain hands on in a millisecond: the chain's work takes time while the
    // receiver frames; 0: none.
    int chainPerMs = 0;
    std::vector<PeerPlan> peers;

    // The longest an honest peer's first message on a connection may wait from the moment the
    // system took the connect in: ceil(backlog / room) times the 2 s that every socket of the
    // room may stay, the 1 s it may wait behind an earlier connection of its address, and a
    // moment for the turns.
    qint64 firstBound() const;
    // The longest a later message on a kept-open connection may wait from when it was sent:
    // ceil((room + backlog) / places) slices of 2 s, or the first bound if that is longer.
    qint64 keptBound() const;
    QString describe() const;
};

// A population and timeline from `seed`. `scale` 1 keeps a case small enough for thousands of
// them in seconds; larger ones bring more peers and addresses.
SimPlan makePopulation(quint64 seed, int scale = 1);
