#pragma once

#include <QString>

// What every scenario needs: the program and plug-ins to run, and a factor on every duration
// (1 runs them as the targets say; smaller ones only for trying the bench out).
struct BenchSetup
{
    QString program;
    QString lwjson;
    QString ostrel;
    QString lwdqp;
    double timeFactor = 1.0;
    bool keep = false;
    // The simulation's long run: how many fleets, from which seed.
    int cases = 20000;
    quint32 seed = 1;
};

// Each runs one scenario against a stand-in cloud, prints its figures beside their targets and
// returns the number of targets missed, or -1 when it could not run.
int slowCloud(const BenchSetup& setup);
int silentCloud(const BenchSetup& setup);
int failingCloud(const BenchSetup& setup);
int failingCloud30(const BenchSetup& setup);
int failingCloud60(const BenchSetup& setup);
int notHttpCloud(const BenchSetup& setup);
int failingMachine(const BenchSetup& setup);
int poisonRow(const BenchSetup& setup);
int refused10(const BenchSetup& setup);
int refused15(const BenchSetup& setup);
int refused19(const BenchSetup& setup);
int unansweredQuestions(const BenchSetup& setup);
int burstAfterIdle(const BenchSetup& setup);
int refusingEverything(const BenchSetup& setup);
int poisonTable(const BenchSetup& setup);
// Silence, numbers and minutes: good machines stay their own matter.
int silentBesideIdle(const BenchSetup& setup);
int refusedBesideFew(const BenchSetup& setup);
int newcomersBesideUnanswered(const BenchSetup& setup);
int manySilentBesideGood(const BenchSetup& setup);
int slowBesideSilent(const BenchSetup& setup);
int outageOfConnections(const BenchSetup& setup);
int tableDownForMinutes(const BenchSetup& setup);
int manyMachineNames(const BenchSetup& setup);
int garbageQuestions(const BenchSetup& setup);
// The deciders in virtual time over many generated fleets (not part of all).
int simulateFleets(const BenchSetup& setup);
// Attempts to break the target, run with --scenario breaks (not part of all).
int flappingMachines(const BenchSetup& setup);
int flappingCloud(const BenchSetup& setup);
int silentEverything(const BenchSetup& setup);
int manyNewMachines(const BenchSetup& setup);
int stopAtTheWorstMoment(const BenchSetup& setup);
int dqpRoad(const BenchSetup& setup);
int httpsRoad(const BenchSetup& setup);
