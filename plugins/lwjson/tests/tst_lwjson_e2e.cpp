// The real program with the real LwJson plug-in and the recording fake target: a machine
// message pushed over TCP travels the whole chain, also when the program runs short of
// descriptors or stops while machines wait for a place.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/machineconnection.h"
#include "tests/support/pushmessage.h"

#include <QDir>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

// A connection begun without waiting for its end, as a flood makes them; -1 when none.
int connectWithoutWaiting(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

// Connects and sends as a machine does; the descriptor, or -1 when any of it failed.
int connectAndSend(quint16 port, const QByteArray& message)
{
    int fd = MachineConnection::connectFrom(port);
    if (fd >= 0 && !MachineConnection::sendAll(fd, message)) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Starts the program with only the two plug-ins under test, so nothing else takes part, and
// LwJson on a port of the system's choice; the port, or 0.
quint16 startWithFakeTarget(CorvaneRun& run, const QString& log,
                            const QMap<QString, QString>& lwjson = {})
{
    const QString plugins = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                                             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
    run.setValue("core/log", log);
    run.setValue("lwjson/port", "0");
    for (auto it = lwjson.cbegin(); it != lwjson.cend(); ++it)
        run.setValue("lwjson/" + it.key(), it.value());
    return run.start(plugins) ? run.waitForListeningPort() : 0;
}
} // namespace

class TestLwJsonEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void stateMessageReachesTheTarget()
    {
        CorvaneRun run;
        const quint16 port = startWithFakeTarget(run, "*.debug=false;dataset.debug=true");
        QVERIFY2(port != 0, qPrintable(run.output()));

        // Bad input first: logged, and the connector carries on.
        QVERIFY(pushMessage(port, "{\"table\":\"nostatus\",\"data\":[\"SN-E2E\",3]}"));
        QVERIFY2(run.waitForOutput("Received lwJson with unknown table value: nostatus"),
                 qPrintable(run.output()));

        // Service notes carry no record; they still go into the chain, under the second item.
        QVERIFY(pushMessage(port, "{\"table\":\"servicenotes\",\"data\":[\"note\",\"SN-NOTE\"]}"));
        QVERIFY2(run.waitForOutput("Source: 127.0.0.1 Maschine: SN-NOTE Dataset: \""),
                 qPrintable(run.output()));
        QVERIFY2(run.waitForOutput("from 127.0.0.1 for SN-NOTE"), qPrintable(run.output()));

        QVERIFY(pushMessage(port, "{\"table\":\"tmpstatus\",\"data\":[\"SN-E2E\",3]}"));
        QVERIFY2(run.waitForOutput("fakeTarget received StateV1 from 127.0.0.1 for SN-E2E"),
                 qPrintable(run.output()));
        QVERIFY2(run.output().contains("dataset \"Source: 127.0.0.1 Maschine: SN-E2E Dataset: "
                                       "StateV1\""),
                 qPrintable(run.output()));
        QCOMPARE(run.output().count("fakeTarget received"), 2);
        QVERIFY(run.logText().contains("fakeTarget received StateV1 from 127.0.0.1 for SN-E2E"));
    }

    // With 200 descriptors (soft and hard limit) and 400 connections from one peer, the program
    // stops accepting short of the limit and says why, naming it, keeps running, and takes the
    // next machine's message once the peer has closed them.
    void shortOfDescriptors()
    {
        // The test's own side of the connections.
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        if (own.rlim_cur < 1024 && own.rlim_max >= 1024) {
            own.rlim_cur = own.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &own);
        }
        CorvaneRun run;
        const quint16 port = startWithFakeTarget(run, "*.debug=false");
        QVERIFY2(port != 0, qPrintable(run.output()));
        // Both: the program may raise its soft limit to the hard one.
        const rlimit limit{200, 200};
        QCOMPARE(::prlimit(pid_t(run.processId()), RLIMIT_NOFILE, &limit, nullptr), 0);

        std::vector<int> peers;
        auto closePeers = qScopeGuard([&] {
            for (const int peer : peers)
                ::close(peer);
        });
        for (int i = 0; i < 400; ++i) {
            peers.push_back(connectWithoutWaiting(port));
            QVERIFY(peers.back() >= 0);
        }
        const QString told = QStringLiteral("Not accepting connections for now: this process may "
                                            "have 200 files open at once");
        QVERIFY2(run.waitForOutput(told), qPrintable(run.output()));
        QVERIFY(openDescriptors(run.processId()) < 200);
        closePeers.dismiss();
        for (const int peer : peers)
            ::close(peer);

        const int machine =
            connectAndSend(port, "{\"table\":\"tmpstatus\",\"data\":[\"SN-AFTER\",3]}");
        QVERIFY(machine >= 0);
        ::close(machine);
        QVERIFY2(run.waitForOutput("fakeTarget received StateV1 from 127.0.0.1 for SN-AFTER"),
                 qPrintable(run.output()));
        QVERIFY(run.isRunning());
        QCOMPARE(run.output().count(told), 1);
        QVERIFY2(run.output().count("lwjs") <= 4, qPrintable(run.output()));
    }

    // Machines on kept-open connections that wait for a place when the program is stopped: their
    // first messages went on at once, what they sent after them still travels the chain before
    // the program ends, and the stop says how much.
    void stopHandsOnMessagesOfWaitingMachines()
    {
        CorvaneRun run;
        const quint16 port = startWithFakeTarget(
            run, "*.debug=false", {{"maxConnections", "1"}, {"noEagerTermination", "true"}});
        QVERIFY2(port != 0, qPrintable(run.output()));

        QTcpSocket holder;
        holder.bind(QHostAddress(QStringLiteral("127.0.23.1")));
        holder.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(holder.waitForConnected(CorvaneTest::deadline()));
        holder.write("{\"table\":\"tmpstatus\",\"data\":[\"SN-HOLD\",");
        QVERIFY(holder.waitForBytesWritten(CorvaneTest::deadline()));
        // Taken in: the bound is reached.
        QVERIFY2(run.waitForOutput("1 connections are open, the most allowed"),
                 qPrintable(run.output()));
        std::vector<int> machines;
        auto closeMachines = qScopeGuard([&] {
            for (const int machine : machines)
                ::close(machine);
        });
        const auto message = [](int machine, int n) {
            return QStringLiteral("{\"table\":\"tmpstatus\",\"data\":[\"SN-WAIT%1-%2\",3]}")
                .arg(machine)
                .arg(n)
                .toUtf8();
        };
        for (int i = 0; i < 3; ++i) {
            machines.push_back(MachineConnection::connectFrom(
                port, QStringLiteral("127.0.24.%1").arg(i + 1).toLatin1()));
            QVERIFY(machines.back() >= 0 &&
                    MachineConnection::sendAll(machines.back(), message(i, 1) + message(i, 2)));
        }
        const auto stored = [&](int machine, int n) {
            return QStringLiteral("fakeTarget received StateV1 from 127.0.24.%1 for SN-WAIT%2-%3")
                .arg(machine + 1)
                .arg(machine)
                .arg(n);
        };
        for (int i = 0; i < 3; ++i)
            QVERIFY2(run.waitForOutput(stored(i, 1)), qPrintable(run.output()));

        QVERIFY(run.sendSignal(SIGTERM));
        QCOMPARE(run.waitForFinished(), 0);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(run.logText().contains(stored(i, 2)), qPrintable(run.logText()));
        // The holder's half message is none.
        QVERIFY2(run.logText().contains("Stopping: 3 whole messages that 4 connections had read "
                                        "were handed on"),
                 qPrintable(run.logText()));
    }
};

QTEST_GUILESS_MAIN(TestLwJsonEndToEnd)
#include "tst_lwjson_e2e.moc"
