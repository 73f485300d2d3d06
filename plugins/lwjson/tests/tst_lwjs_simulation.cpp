// The receiver's promises, proved for the class rather than for the shapes found: its real
// listening server, waiting room and connections run on a simulated network in virtual time,
// beside populations and timelines generated from seeds (silent sockets, half messages, trickles,
// tiny or refused messages at any rate, floods that look honest, big messages, 1 to 500
// addresses, gateways, machines that connect for each message or keep their connection, a stop or
// a shortage of descriptors at a random moment). Every case checks: every whole message read is
// delivered once or counted in a line; every message of an honest machine is delivered within
// the bound on waiting; one machine's messages arrive in the order sent; the places, the room,
// the memory and the descriptors stay within their bounds. A failing case prints its seed and a
// smaller case that fails alike.
//
// CORVANE_SIM_CASES and CORVANE_SIM_SEED run other cases than the ones CI runs.
#include "simcase.h"
#include "simpopulation.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTest>

class TestLwjsSimulation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false")); }

    void generatedCases()
    {
        const int cases = qEnvironmentVariableIsSet("CORVANE_SIM_CASES")
                              ? qEnvironmentVariableIntValue("CORVANE_SIM_CASES")
                              : 2000;
        const quint64 first = qEnvironmentVariableIsSet("CORVANE_SIM_SEED")
                                  ? qEnvironmentVariable("CORVANE_SIM_SEED").toULongLong()
                                  : 1;
        QElapsedTimer took;
        took.start();
        int connections = 0;
        int messages = 0;
        int honest = 0;
        for (int i = 0; i < cases; ++i) {
            const SimPlan plan = makePopulation(first + quint64(i));
            const SimOutcome outcome = runSimulation(plan);
            connections += outcome.connections;
            messages += outcome.messages;
            honest += outcome.honestChecked;
            if (outcome.passed)
                continue;
            const SimPlan smaller = shrinkFailure(plan);
            QFAIL(qPrintable(
                QStringLiteral("seed %1 fails %2\nthe smallest case that fails "
                               "alike:\n%3\nit fails %4")
                    .arg(plan.seed)
                    .arg(outcome.failure, smaller.describe(), runSimulation(smaller).failure)));
        }
        qInfo("%d cases from seed %llu: %d connections, %d messages, %d honest ones timed, %lld ms",
              cases, first, connections, messages, honest, took.elapsed());
    }
};

QTEST_GUILESS_MAIN(TestLwjsSimulation)
#include "tst_lwjs_simulation.moc"
