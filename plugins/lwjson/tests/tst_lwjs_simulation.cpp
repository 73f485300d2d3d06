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
#include "lwjs.h"
#include "simcase.h"
#include "simlistener.h"
#include "simnetwork.h"
#include "simpopulation.h"
#include "virtualclock.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTest>

#include <memory>

class TestLwjsSimulation : public QObject
{
    Q_OBJECT

    // Runs the case of `seed`; a failure fails the test with the seed, the plan and a smaller
    // case that fails alike.
    static SimOutcome runCase(quint64 seed)
    {
        const SimPlan plan = makePopulation(seed);
        const SimOutcome outcome = runSimulation(plan);
        if (outcome.passed)
            return outcome;
        const SimPlan smaller = shrinkFailure(plan);
        QTest::qFail(qPrintable(QStringLiteral("seed %1 fails %2\nthe smallest case that fails "
                                               "alike:\n%3\nit fails %4")
                                    .arg(plan.seed)
                                    .arg(outcome.failure, smaller.describe(),
                                         runSimulation(smaller).failure)),
                     __FILE__, __LINE__);
        return outcome;
    }

private slots:
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false")); }

    // Cases that longer runs found failing, kept in CI beside the window of seeds it runs: each
    // stood for a fault of its own (a machine behind a peer of its address that never completes
    // a message, kept from a place).
    void foundCases_data()
    {
        QTest::addColumn<quint64>("seed");
        for (const quint64 seed : {100357ull, 200576ull, 301034ull})
            QTest::newRow(qPrintable(QString::number(seed))) << seed;
    }

    void foundCases()
    {
        QFETCH(quint64, seed);
        runCase(seed);
    }

    // A first message held for an earlier socket of its address waits for that address alone:
    // once the earlier one has handed its first on, it follows at once, whatever other
    // addresses still hold (here a socket held for a silent one, up to the second it may be).
    void heldFirstWaitsOnlyForItsOwnAddress()
    {
        const auto clock = std::make_shared<VirtualClock>();
        SimNetwork network(*clock);
        Lwjs lwjs(clock, std::make_unique<SimListener>(network));
        lwjs.setListenInterface(QHostAddress::LocalHost);
        lwjs.setListenPort(1236);
        QStringList delivered;
        lwjs.setDeliver([&](const QHostAddress&, const QVariantMap& data) {
            delivered << data.value(QStringLiteral("m")).toString();
            return true;
        });
        bool listening = false;
        lwjs.start(&listening);
        QVERIFY(listening);

        const QHostAddress first(QStringLiteral("127.0.0.2"));
        const QHostAddress second(QStringLiteral("127.0.0.3"));
        // Both addresses connect and are silent for a moment, then connect again and send at
        // once: those later sockets are held, the first address's ahead of the second's.
        const auto silentFirst = network.connect(first);
        const auto silentSecond = network.connect(second);
        QVERIFY(network.runUntil(10));
        const auto heldFirst = network.connect(first);
        QVERIFY(network.runUntil(20));
        network.send(*heldFirst, R"({"m":"first-2"})");
        QVERIFY(network.runUntil(30));
        const auto heldSecond = network.connect(second);
        QVERIFY(network.runUntil(40));
        network.send(*heldSecond, R"({"m":"second-2"})");
        QVERIFY(network.runUntil(100));
        QCOMPARE(delivered, QStringList());

        network.send(*silentSecond, R"({"m":"second-1"})");
        QVERIFY(network.runUntil(150));
        QCOMPARE(delivered, (QStringList{"second-1", "second-2"}));
        // The first address's socket still waits for its silent one.
        QVERIFY(network.runUntil(900));
        QCOMPARE(delivered, (QStringList{"second-1", "second-2"}));
        network.send(*silentFirst, R"({"m":"first-1"})");
        QVERIFY(network.runUntil(950));
        QCOMPARE(delivered, (QStringList{"second-1", "second-2", "first-1", "first-2"}));
        lwjs.stop();
        QVERIFY(network.runUntil(1000));
    }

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
            const SimOutcome outcome = runCase(first + quint64(i));
            if (!outcome.passed)
                return;
            connections += outcome.connections;
            messages += outcome.messages;
            honest += outcome.honestChecked;
        }
        qInfo("%d cases from seed %llu: %d connections, %d messages, %d honest ones timed, %lld ms",
              cases, first, connections, messages, honest, took.elapsed());
    }
};

QTEST_GUILESS_MAIN(TestLwjsSimulation)
#include "tst_lwjs_simulation.moc"
