#pragma once

#include <QString>
#include <QtGlobal>

#include <utility>
#include <vector>

// How the cloud treats one machine's rows and its permission question.
enum class SimPut
{
    Good,     // stored after a short answer time
    Refused,  // 503 and the like at once
    Judged,   // 400 at once: final
    Silent,   // nothing heard until the try's time limit
    Slow,     // stored after 2 to 5 s
    Flapping, // refused for a period, stored for the next, and so on
};
enum class SimAsk
{
    Enabled,
    Disabled,
    Unanswered, // no answer until the question's time limit
    Garbage,    // an answer that cannot be read, at once
    Slow,       // enabled after several seconds
};

// One machine of a fleet: how it pushes and how the cloud treats it.
struct SimMachine
{
    SimPut put = SimPut::Good;
    SimAsk ask = SimAsk::Enabled;
    int answerMs = 50;
    int askMs = 50;
    int flapMs = 5000;
    // Rows a second from `fromMs` to `toMs`, none while idle; bursts of rows at once.
    double rate = 1;
    qint64 fromMs = 0;
    qint64 toMs = 0;
    std::vector<std::pair<qint64, qint64>> idle;
    std::vector<std::pair<qint64, int>> bursts;
    // A second table besides "tmpswver".
    bool twoTables = false;

    // A machine whose rows the cloud stores promptly and whose question it answers promptly.
    bool isGood() const { return put == SimPut::Good && ask == SimAsk::Enabled; }
};

// Trouble of the whole cloud for a while.
enum class SimFaultKind
{
    NoConnection,
    RefuseAll,
    TableDown, // every machine's rows of the second table refused
};
struct SimFault
{
    SimFaultKind kind = SimFaultKind::NoConnection;
    qint64 fromMs = 0;
    qint64 toMs = 0;
};

// A fleet and its timeline, made from a seed: 1 to `mostMachines` machines of every behaviour,
// bursts and idle times, faults of the whole cloud that begin and end, a stop at some moment.
struct SimFleet
{
    quint32 seed = 0;
    std::vector<SimMachine> machines;
    std::vector<SimFault> faults;
    qint64 stopMs = 0;
    // The connector key was fetched in this run: every answer is renewed after 10 s.
    bool keyIsNew = false;
    // Smaller bounds than the defaults, so the fleet meets them: rows queued, datasets held per
    // machine and in all while their permission is asked (0: the default).
    int queueBound = 0;
    int heldPerMachine = 0;
    int heldInAll = 0;

    // `rate` is about how many rows a second the whole fleet pushes at most.
    static SimFleet generate(quint32 seed, int mostMachines, qint64 longestMs, double rate);
    // One line per kind of machine and per fault, for the failure message.
    QString describe() const;
};

QString simMachineName(int index);
const char* simPutName(SimPut put);
const char* simAskName(SimAsk ask);
