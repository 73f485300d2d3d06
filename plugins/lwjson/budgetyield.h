#pragma once

#include <QtGlobal>

#include <vector>

class Connection;
class ReceiverShared;

// When an unfinished message wants bytes beyond what all connections may hold together, others
// give way (closed, their unfinished message dropped and told) until they fit:
// - first a message that has been arriving for 2 s, longer than a machine's ever does over any
//   link it uses, the one that began first;
// - then one whose bytes stopped coming 1 s ago, a head sent once to hold bytes, the one idle
//   longest;
// - then one larger than the message that asks, the largest first.
// A message whose bytes keep coming is judged by that progress, not by its size against a fixed
// read-ahead: peers that trickle big messages or send their heads only cannot keep the bound full
// for themselves. True when the bytes now fit.
bool makeBudgetFor(ReceiverShared& shared, const std::vector<Connection*>& holders,
                   const Connection& asking, qint64 bytes, qint64 now);
