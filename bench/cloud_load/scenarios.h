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
// Attempts to break the target, run with --scenario breaks (not part of all).
int flappingMachines(const BenchSetup& setup);
int silentEverything(const BenchSetup& setup);
int manyNewMachines(const BenchSetup& setup);
int stopAtTheWorstMoment(const BenchSetup& setup);
int dqpRoad(const BenchSetup& setup);
int httpsRoad(const BenchSetup& setup);
