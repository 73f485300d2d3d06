// The cloud target under steady load, measured on the real program against stand-in clouds:
// a slow cloud with a held machine released mid-run, a silent cloud that speaks again, clouds
// that turn away 2 %, 30 % and 60 % of the rows at random, one that answers 10 % with bytes that
// are no HTTP, one that always refuses one machine, one that always refuses one row and is
// away for 3 s, 10, 15 and 19 of 20 machines refused always, 30 % of the permission questions
// never answered, a refused machine's burst while the others are idle, a cloud that refuses
// every machine, one that refuses one table of every machine, the DQP road at a steady rate
// and at four times what it carries, and the main road over https. Each figure is printed
// beside its target.
#include "scenarios.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <thread>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cloud_load"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs the cloud load scenarios against stand-in clouds and prints each "
                       "figure beside its target."));
    parser.addHelpOption();
    parser.addOption(
        {"scenario",
         "slow, silent, failing, failing30, failing60, nothttp, machine, poison, "
         "refused10, refused15, refused19, questions, idleburst, refuseall, "
         "poisontable, silentidle, refused200, newcomers, silent80, slowsilent, "
         "outage, tabledown, names, garbage, dqp, https or all; breaks runs the attempts to "
         "break the target (flapping machines, a flapping cloud, a silent cloud, many "
         "machines, a stop "
         "at the worst moment), flapcloud the flapping cloud alone; simulate runs the simulation's "
         "long run.",
         "name", "all"});
    parser.addOption(
        {"time", "Factor on every duration (only for trying the bench out).", "factor", "1"});
    parser.addOption({"program", "The program to run.", "path", QStringLiteral(LOAD_PROGRAM)});
    parser.addOption({"lwjson", "The LwJson plug-in.", "path", QStringLiteral(LOAD_LWJSON)});
    parser.addOption({"ostrel", "The Ostrel plug-in.", "path", QStringLiteral(LOAD_OSTREL)});
    parser.addOption({"lwdqp", "The LwDqp plug-in.", "path", QStringLiteral(LOAD_LWDQP)});
    parser.addOption({"keep", "Keep the program's temporary folders (configuration, log)."});
    parser.addOption({"cases", "simulate: the fleets to run.", "count", "20000"});
    parser.addOption({"seed", "simulate: the first fleet's seed.", "seed", "1"});
    parser.process(app);

    BenchSetup setup;
    setup.program = parser.value("program");
    setup.lwjson = parser.value("lwjson");
    setup.ostrel = parser.value("ostrel");
    setup.lwdqp = parser.value("lwdqp");
    setup.timeFactor = parser.value("time").toDouble();
    setup.keep = parser.isSet("keep");
    setup.cases = parser.value("cases").toInt();
    setup.seed = parser.value("seed").toUInt();
    const QString scenario = parser.value("scenario");
    if (!(setup.timeFactor > 0) ||
        !QStringList({"slow",       "silent",     "failing",   "failing30", "failing60",
                      "nothttp",    "machine",    "poison",    "refused10", "refused15",
                      "refused19",  "questions",  "idleburst", "refuseall", "poisontable",
                      "silentidle", "refused200", "newcomers", "silent80",  "slowsilent",
                      "outage",     "tabledown",  "names",     "garbage",   "dqp",
                      "https",      "all",        "breaks",    "flapcloud", "simulate"})
             .contains(scenario)) {
        std::fprintf(stderr, "cloud_load: see --help\n");
        return 2;
    }
    std::printf("cloud load: %d processors online%s\n", int(std::thread::hardware_concurrency()),
                setup.timeFactor != 1 ? ", durations shortened: not the targets' figures" : "");

    int missed = 0;
    bool failed = false;
    const auto run = [&](const char* name, int (*scenarioFunction)(const BenchSetup&)) {
        const bool breaking = QByteArray(name).startsWith("break ");
        const bool alone = qstrcmp(name, "simulate") == 0;
        if (scenario != QLatin1String(name) &&
            !(scenario == QLatin1String("all") && !breaking && !alone) &&
            !(scenario == QLatin1String("breaks") && breaking))
            return;
        const int result = scenarioFunction(setup);
        if (result < 0) {
            std::printf("\n%s: could not run\n", name);
            failed = true;
        } else {
            missed += result;
        }
    };
    run("slow", slowCloud);
    run("silent", silentCloud);
    run("failing", failingCloud);
    run("failing30", failingCloud30);
    run("failing60", failingCloud60);
    run("nothttp", notHttpCloud);
    run("machine", failingMachine);
    run("poison", poisonRow);
    run("refused10", refused10);
    run("refused15", refused15);
    run("refused19", refused19);
    run("questions", unansweredQuestions);
    run("idleburst", burstAfterIdle);
    run("refuseall", refusingEverything);
    run("poisontable", poisonTable);
    run("silentidle", silentBesideIdle);
    run("refused200", refusedBesideFew);
    run("newcomers", newcomersBesideUnanswered);
    run("silent80", manySilentBesideGood);
    run("slowsilent", slowBesideSilent);
    run("outage", outageOfConnections);
    run("tabledown", tableDownForMinutes);
    run("names", manyMachineNames);
    run("garbage", garbageQuestions);
    run("simulate", simulateFleets);
    run("break flapping", flappingMachines);
    run("break flapcloud", flappingCloud);
    if (scenario == QLatin1String("flapcloud"))
        run("flapcloud", flappingCloud);
    run("break silent", silentEverything);
    run("break machines", manyNewMachines);
    run("break stop", stopAtTheWorstMoment);
    run("dqp", dqpRoad);
    run("https", httpsRoad);

    std::printf("\ntargets missed: %d\n", missed);
    return failed ? 1 : (missed > 0 ? 3 : 0);
}
