// How the receiver lets connections go and what it keeps of them: a connection closed to make
// room or for inactivity still delivers what its peer sends until the peer has seen the close;
// the sender's address is the one it was accepted from; at the stop, whole messages that waiting
// sockets have read are handed on; accepting stops short of the process's descriptors and pauses
// when it fails; and the lines peers cause are written once for a burst of them.
#include "lwjs.h"
#include "lwjspeers.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

using namespace std::chrono_literals;
using namespace LwjsTest;

namespace {
enum class Cause
{
    Inactivity,
    MakingRoom
};

QByteArray loopback(int a, int b, int c)
{
    return QStringLiteral("127.%1.%2.%3").arg(a).arg(b).arg(c).toLatin1();
}

// The messages of the spy whose text holds `part`.
QList<QByteArray> receivedWith(const Receiver& receiver, const QByteArray& part)
{
    QList<QByteArray> result;
    for (const QByteArray& message : receiver.received()) {
        if (message.contains(part))
            result.append(message);
    }
    return result;
}

// The lowest descriptor number free now: every one below it is open.
int lowestFreeDescriptor()
{
    const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(probe);
    return probe;
}

// Connects from `from` until the receiver stops accepting short of descriptors (the connections
// are in `peers`); false when it never did.
bool connectUntilPaused(Receiver& receiver, const QByteArray& from, std::vector<int>* peers)
{
    while (!receiver.lwjs.acceptPaused() && peers->size() < 300) {
        peers->push_back(connectFrom(receiver.lwjs.serverPort(), from));
        if (peers->back() < 0)
            return false;
        const bool taken = QTest::qWaitFor(
            [&] {
                return receiver.lwjs.connectionCount() == int(peers->size()) ||
                       receiver.lwjs.acceptPaused();
            },
            CorvaneTest::deadline());
        if (!taken)
            return false;
    }
    return receiver.lwjs.acceptPaused();
}

// Sets this process's soft limit of open files; the old one comes back when the guard goes.
auto softLimit(rlim_t limit)
{
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    return qScopeGuard([before] { ::setrlimit(RLIMIT_NOFILE, &before); });
}
// A receiver in this process, whose soft limit of open files is 300 above what is open now until
// the receiver goes.
struct ShortOfDescriptors
{
    LogCapture log;
    Receiver receiver{false, 0ms};
    const rlim_t limit = rlim_t(lowestFreeDescriptor()) + 300;
    const decltype(softLimit(0)) restore = softLimit(limit);
};
} // namespace

Q_DECLARE_METATYPE(Cause)

class TestLwjsClosing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        qRegisterMetaType<QHostAddress>();
    }

    // A connection closed to make room or for inactivity is shut for sending first: its peer
    // sees the close, and what it sent before it saw it, or sends without looking, is still
    // delivered. The connection goes when its peer has gone, or a short time after the close.
    void closeReadsWhatThePeerStillSends_data()
    {
        QTest::addColumn<Cause>("cause");
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // The peer closes its side at the end, or keeps it open for ever.
        QTest::addColumn<bool>("peerCloses");
        QTest::addColumn<QList<QByteArray>>("expected");

        const QByteArray half = "{\"data\":[\"SN-LATE\",";
        const QByteArray rest = "3],\"table\":\"tmpstatus\"}";
        const QByteArray whole = half + rest;
        const QByteArray second = "{\"data\":[\"SN-LATE\",4],\"table\":\"tmpstatus\"}";
        QTest::newRow("for inactivity, a message sent after the close")
            << Cause::Inactivity << false << QByteArray() << whole << true
            << QList<QByteArray>{whole};
        QTest::newRow("for inactivity, the rest of the message, kept open for ever")
            << Cause::Inactivity << false << half << rest << false << QList<QByteArray>{whole};
        QTest::newRow("for inactivity, kept open, two more messages")
            << Cause::Inactivity << true << whole << second + whole << true
            << QList<QByteArray>{whole, second, whole};
        QTest::newRow("to make room, the rest of the message")
            << Cause::MakingRoom << true << half << rest << true << QList<QByteArray>{whole};
        QTest::newRow("to make room, a message sent after the close")
            << Cause::MakingRoom << true << QByteArray() << whole << true
            << QList<QByteArray>{whole};
        QTest::newRow("to make room, nothing more, kept open for ever")
            << Cause::MakingRoom << true << half << QByteArray() << false << QList<QByteArray>{};
    }

    void closeReadsWhatThePeerStillSends()
    {
        QFETCH(Cause, cause);
        QFETCH(bool, noEagerTermination);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, peerCloses);
        QFETCH(QList<QByteArray>, expected);

        Receiver receiver(noEagerTermination, cause == Cause::Inactivity ? 300ms : 0ms);
        QVERIFY(receiver.listening);
        // The peer delivers nothing: it yields its place after 1 s to a newcomer, kept open,
        // that has handed on its first message and waits to read on.
        if (cause == Cause::MakingRoom)
            receiver.lwjs.setMaxConnections(1);
        const quint16 port = receiver.lwjs.serverPort();
        int peer = connectFrom(port, loopback(0, 23, 1));
        QVERIFY(peer >= 0);
        auto closePeer = qScopeGuard([&] { ::close(peer); });
        QVERIFY(sendAll(peer, before));
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        CORVANE_TRY_VERIFY(receiver.lwjs.unfinishedBytes() + receiver.spy.count() > 0 ||
                           before.isEmpty());

        int newcomer = -1;
        auto closeNewcomer = qScopeGuard([&] { ::close(newcomer); });
        const QByteArray newcomerMessage = "{\"newcomer\":1}";
        if (cause == Cause::MakingRoom) {
            newcomer = connectAndSend(port, newcomerMessage);
            QVERIFY(newcomer >= 0);
        }
        // The peer sees the close; the connection still reads.
        CORVANE_TRY_VERIFY(closedByReceiver(peer));
        QCOMPARE(receiver.lwjs.closingCount(), 1);
        if (cause == Cause::MakingRoom)
            CORVANE_TRY_COMPARE(receivedWith(receiver, "newcomer").size(), 1);

        QVERIFY(sendAll(peer, after));
        CORVANE_TRY_COMPARE(receivedWith(receiver, "SN-LATE"), expected);
        if (peerCloses) {
            ::close(peer);
            closePeer.dismiss();
        }
        // Gone with its peer, or some seconds after the close however long its peer holds on.
        CORVANE_TRY_COMPARE_WITHIN(receiver.lwjs.closingCount(), 0, 10000);
        QCOMPARE(receivedWith(receiver, "SN-LATE"), expected);
        QCOMPARE(receiver.lwjs.unfinishedBytes(), 0);
    }

    // A peer that resets while it waits in the system's queue has no address to ask for any
    // more, though what it sent can still be read: its messages carry the address it was
    // accepted from.
    void senderAddressIsTakenAtAccept()
    {
        // The clock stands still: the holder keeps its place until it goes.
        Receiver receiver(false, 0ms, std::make_shared<ManualClock>());
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(1);
        receiver.lwjs.setMaxWaiting(1);
        const quint16 port = receiver.lwjs.serverPort();
        auto holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.1")));
        QVERIFY(holder);
        send(*holder, c_halfMessage);
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), qint64(c_halfMessage.size()));
        // A whole message: the room keeps it, and the system's queue is not looked into.
        const QByteArray first = "{\"first\":1}";
        const int waiting = connectFrom(port, loopback(0, 23, 2));
        QVERIFY(waiting >= 0 && sendAll(waiting, first));
        ::close(waiting);
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);

        const QByteArray message = "{\"reset\":1}";
        const int resetting = connectFrom(port, loopback(0, 23, 3));
        QVERIFY(resetting >= 0 && sendAll(resetting, message));
        const linger abort{1, 0};
        ::setsockopt(resetting, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(resetting);

        holder->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        QCOMPARE(receiver.received(), (QList<QByteArray>{first, message}));
        QCOMPARE(receiver.spy.at(1).at(0).value<QHostAddress>(),
                 QHostAddress(QStringLiteral("127.0.23.3")));
    }

    // When the program stops, what every socket read, and what the system still holds for it,
    // goes on down the chain, in the order the sockets were accepted: kept open, a waiting socket
    // has handed on its first message and left the rest with the system, and the bytes that
    // complete the holder's message have only just come. In the one-message mode what came after
    // a first message is counted. The clock stands still: no place is yielded meanwhile.
    void stopHandsOnWhatSocketsHold_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QList<QByteArray>>("expected");
        QTest::addColumn<QString>("afterFirst");
        const QByteArray held = "{\"data\":[\"SN-HOLD\",1],\"table\":\"tmpstatus\"}";
        QTest::newRow("kept open")
            << true << QList<QByteArray>{"{\"w\":1}", "{\"w\":2}", held, "{\"w\":4}", "{\"w\":3}"}
            << QString();
        QTest::newRow("one message per connection")
            << false << QList<QByteArray>{"{\"w\":1}", "{\"w\":2}", held}
            << QStringLiteral("Dropped 1 whole messages that came after the first on a connection "
                              "from 127.0.24.2");
    }

    void stopHandsOnWhatSocketsHold()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QList<QByteArray>, expected);
        QFETCH(QString, afterFirst);

        LogCapture log;
        Receiver receiver(noEagerTermination, 0ms, std::make_shared<ManualClock>());
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(1);
        auto holder = receiver.connect();
        QVERIFY(holder);
        send(*holder, c_halfMessage);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);

        const QList<QByteArray> blocks = {"{\"w\":1}", "{\"w\":2}{\"w\":3}", c_halfMessage};
        std::vector<int> machines;
        auto closeMachines = qScopeGuard([&] {
            for (const int machine : machines)
                ::close(machine);
        });
        for (int i = 0; i < blocks.size(); ++i) {
            machines.push_back(connectFrom(receiver.lwjs.serverPort(), loopback(0, 24, i + 1)));
            QVERIFY(machines.back() >= 0 && sendAll(machines.back(), blocks.at(i)));
        }
        // The first messages go on at once.
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        // Still with the system when the stop comes: nothing reads them before it.
        send(*holder, "1]}");
        if (noEagerTermination)
            QVERIFY(sendAll(machines.front(), QByteArray("{\"w\":4}")));

        receiver.lwjs.finishAll();
        QCOMPARE(receiver.received(), expected);
        QCOMPARE(receiver.spy.at(0).at(0).value<QHostAddress>(),
                 QHostAddress(QStringLiteral("127.0.24.1")));
        QCOMPARE(receiver.spy.at(1).at(0).value<QHostAddress>(),
                 QHostAddress(QStringLiteral("127.0.24.2")));
        QCOMPARE(receiver.lwjs.waitingCount(), 0);
        QCOMPARE(receiver.lwjs.connectionCount(), 0);
        const int sockets = noEagerTermination ? 4 : 2;
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Stopping: %1 whole messages that %2 "
                                                        "connections had read were handed on")
                                             .arg(expected.size() - 2)
                                             .arg(sockets)),
                 1);
        if (!afterFirst.isEmpty())
            QCOMPARE(log.count(QtWarningMsg, afterFirst), 1);
    }

    // Accepting stops short of the process's limit of open files, so the rest of the program
    // keeps some, says so once, naming the limit, and takes the next peer in as soon as a
    // connection closes.
    void acceptingKeepsDescriptorsForTheRest()
    {
        ShortOfDescriptors fixture;
        auto& [log, receiver, limit, restore] = fixture;
        QVERIFY(receiver.listening);
        const quint16 port = receiver.lwjs.serverPort();

        std::vector<int> peers;
        auto closePeers = qScopeGuard([&] {
            for (const int peer : peers)
                ::close(peer);
        });
        QVERIFY(connectUntilPaused(receiver, QByteArray(), &peers));
        const QString told = QStringLiteral("Not accepting connections for now: this process may "
                                            "have %1 files open at once")
                                 .arg(limit);
        QCOMPARE(log.count(QtWarningMsg, told), 1);
        // What is left for the rest of the program.
        std::vector<int> spare;
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && spare.size() < 32;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            spare.push_back(fd);
        for (const int fd : spare)
            ::close(fd);
        QCOMPARE(spare.size(), size_t(32));

        // Waits with the system until a descriptor is free.
        const QByteArray message = "{\"next\":1}";
        const int next = connectAndSend(port, message);
        QVERIFY(next >= 0);
        peers.push_back(next);
        ::close(peers.front());
        peers.erase(peers.begin());
        CORVANE_TRY_COMPARE(receiver.received(), QList<QByteArray>{message});
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Not accepting connections")), 1);
    }

    // While descriptors are short, the system's queue is still sorted out: its peers are taken in
    // on half of the reserve, so a machine behind a flood is served. When even that cannot take
    // a peer in any more, a connection that has delivered nothing yields its place past its grace
    // to free a descriptor for it.
    void shortOfDescriptorsTheQueueIsSortedOut()
    {
        ShortOfDescriptors fixture;
        auto& [log, receiver, limit, restore] = fixture;
        QVERIFY(receiver.listening);
        const quint16 port = receiver.lwjs.serverPort();

        std::vector<int> holders;
        auto closeHolders = qScopeGuard([&] {
            for (const int holder : holders)
                ::close(holder);
        });
        QVERIFY(connectUntilPaused(receiver, loopback(0, 26, 1), &holders));
        const int silent = connectFrom(port, loopback(0, 26, 2));
        QVERIFY(silent >= 0);
        auto closeSilent = qScopeGuard([&] { ::close(silent); });
        const QByteArray first = "{\"sorted\":1}";
        const int machine = connectFrom(port, loopback(0, 26, 3));
        QVERIFY(machine >= 0 && sendAll(machine, first));
        auto closeMachine = qScopeGuard([&] { ::close(machine); });

        CORVANE_TRY_COMPARE(receiver.received(), QList<QByteArray>{first});
        QCOMPARE(receiver.spy.at(0).at(0).value<QHostAddress>(),
                 QHostAddress(QStringLiteral("127.0.26.3")));

        // Others take all but a few of the descriptors left.
        std::vector<int> others;
        auto closeOthers = qScopeGuard([&] {
            for (const int fd : others)
                ::close(fd);
        });
        while (rlim_t(lowestFreeDescriptor()) < limit - 16)
            others.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const QByteArray second = "{\"sorted\":2}";
        const int next = connectFrom(port, loopback(0, 26, 4));
        QVERIFY(next >= 0 && sendAll(next, second));
        auto closeNext = qScopeGuard([&] { ::close(next); });
        // The one that has held its place longest.
        CORVANE_TRY_VERIFY(closedByReceiver(holders.front()));
        CORVANE_TRY_COMPARE(receiver.received(), (QList<QByteArray>{first, second}));
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Not accepting connections")), 1);
    }

    // When an accept fails for want of descriptors all the same (another part of the program
    // took them), accepting pauses, says why, naming the limit, and resumes by itself once
    // descriptors are free again. The test fills this process's table, briefly.
    void acceptFailurePausesAndResumes()
    {
        ShortOfDescriptors fixture;
        auto& [log, receiver, limit, restore] = fixture;
        QVERIFY(receiver.listening);
        const quint16 port = receiver.lwjs.serverPort();

        // Made before the table is full; connecting takes no further descriptor.
        const int machine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(machine >= 0);
        auto closeMachine = qScopeGuard([&] { ::close(machine); });
        std::vector<int> filler;
        auto freeTable = [&] {
            for (const int fd : filler)
                ::close(fd);
            filler.clear();
        };
        auto freeTableAtEnd = qScopeGuard(freeTable);
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
            filler.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            ::connect(machine, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const QByteArray message = "{\"after\":1}";
        const bool sent = connected && sendAll(machine, message);
        const bool paused =
            QTest::qWaitFor([&] { return receiver.lwjs.acceptPaused(); }, CorvaneTest::deadline());
        freeTable();
        QVERIFY(connected && sent);
        QVERIFY(paused);
        QCOMPARE(log.count(QtWarningMsg,
                           QStringLiteral("Not accepting connections for now: %1 (this process "
                                          "may have %2 files open at once)")
                               .arg(QString::fromLocal8Bit(std::strerror(EMFILE)))
                               .arg(limit)),
                 1);
        // No connection closed: the pause ends by itself.
        CORVANE_TRY_COMPARE(receiver.received(), QList<QByteArray>{message});
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Not accepting connections")), 1);
    }

    // A line that what a peer sends can cause is written for the first of a burst; the end of
    // the burst, once none has come for the quiet period, is told with the count, however many
    // peers caused it.
    void linesThatPeersCauseAreGathered_data()
    {
        QTest::addColumn<QByteArray>("sent");
        // Of all connections together; 0: the built-in one.
        QTest::addColumn<int>("budget");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("end");

        QTest::newRow("closed for the memory bound")
            << QByteArray("{\"pad\":\"" + QByteArray(300, 'x')) << 200
            << QStringLiteral("Closing the connection from 127.0.25.")
            << QStringLiteral("Closed 10 connections in all whose unfinished messages would have "
                              "passed");
        QTest::newRow("not complete in time")
            << c_halfMessage << 0 << QStringLiteral("its message is not complete")
            << QStringLiteral("Closed 10 connections in all whose message was not complete");
        QTest::newRow("not JSON") << QByteArray("{oops}") << 0
                                  << QStringLiteral("lwJson parsing error: ")
                                  << QStringLiteral("10 messages in all could not be parsed");
        QTest::newRow("lone backslashes")
            << QByteArray("{\"p\":\"C:\\temp\"}") << 0
            << QStringLiteral("unescaped backslashes in json")
            << QStringLiteral("10 messages in all had unescaped backslashes repaired");
    }

    void linesThatPeersCauseAreGathered()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, budget);
        QFETCH(QString, first);
        QFETCH(QString, end);

        LogCapture log;
        // The time-out and the message deadline only close the half messages.
        Receiver receiver(false, 200ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMessageDeadline(200ms);
        if (budget > 0)
            receiver.lwjs.setMessageBudget(budget);
        receiver.lwjs.setQuietPeriod(1h);
        std::vector<int> peers;
        auto closePeers = qScopeGuard([&] {
            for (const int peer : peers)
                ::close(peer);
        });
        for (int i = 0; i < 10; ++i) {
            peers.push_back(connectFrom(receiver.lwjs.serverPort(), loopback(0, 25, i + 1)));
            QVERIFY(peers.back() >= 0 && sendAll(peers.back(), sent));
        }
        CORVANE_TRY_VERIFY(std::all_of(peers.begin(), peers.end(), closedByReceiver));
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount() + receiver.lwjs.closingCount(), 0);
        QCOMPARE(log.count(QtWarningMsg, first), 1);
        QCOMPARE(log.count(QtWarningMsg, end), 0);

        receiver.lwjs.setQuietPeriod(50ms);
        CORVANE_TRY_COMPARE(log.count(QtWarningMsg, end), 1);
        QCOMPARE(log.count(QtWarningMsg, first), 1);
    }
};

QTEST_GUILESS_MAIN(TestLwjsClosing)
#include "tst_lwjs_closing.moc"
