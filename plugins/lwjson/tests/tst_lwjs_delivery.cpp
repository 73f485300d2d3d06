// What peers send reaches the chain: every message a peer sent before it closed, whichever way
// its connection went, and the messages of honest machines while another address floods.
#include "lwjs.h"
#include "lwjspeers.h"
#include "tests/support/testdeadline.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace LwjsTest;

namespace {
// How the receiver comes to read the block a machine sent before it closed.
enum class Path
{
    // Taken in at once.
    Plain,
    // The socket waited for a place, and saw the close there.
    WaitedForPlace,
    // Each new machine's message is handed on in a wait of its own, as when the chain asks the
    // cloud about a machine it does not know; the first wait sees the close.
    QuestionPending
};

enum class Ending
{
    Close,
    HalfClose
};

QByteArray stateMessage(const QByteArray& serial, qint64 value)
{
    return "{\"data\":[\"" + serial + "\"," + QByteArray::number(value) +
           "],\"table\":\"tmpstatus\"}";
}

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whether a socket waiting for a place holds a whole message.
bool waitingWithMessage(const Lwjs& lwjs)
{
    const QList<WaitingRoom::Peer> waiting = lwjs.waitingPeers();
    return std::any_of(waiting.begin(), waiting.end(),
                       [](const WaitingRoom::Peer& peer) { return peer.holdsMessage; });
}
} // namespace

Q_DECLARE_METATYPE(Path)
Q_DECLARE_METATYPE(Ending)

class TestLwjsDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        qRegisterMetaType<QHostAddress>();
    }

    // A machine sends a block of messages in one write and closes, or shuts its sending side.
    // Kept open, every message of the block arrives; in the one-message mode, the first.
    void everyMessageBeforeACloseArrives_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<Path>("path");
        QTest::addColumn<int>("messages");
        QTest::addColumn<Ending>("ending");
        // Bytes of padding in each message.
        QTest::addColumn<int>("padding");
        // What stands between two messages.
        QTest::addColumn<QByteArray>("separator");

        const std::pair<Path, const char*> paths[] = {{Path::Plain, "plain"},
                                                      {Path::WaitedForPlace, "waited for a place"},
                                                      {Path::QuestionPending, "question pending"}};
        for (const bool kept : {false, true}) {
            const char* mode = kept ? "kept open" : "one message";
            for (const auto& path : paths) {
                for (const int messages : {1, 2, 3}) {
                    QTest::addRow("%s, %s, %d, close", mode, path.second, messages)
                        << kept << path.first << messages << Ending::Close << 0 << QByteArray();
                    QTest::addRow("%s, %s, %d, half-close", mode, path.second, messages)
                        << kept << path.first << messages << Ending::HalfClose << 0 << QByteArray();
                }
            }
            // A gateway relays the messages of machines the chain has not seen before.
            QTest::addRow("%s, question pending, 50 new machines, half-close", mode)
                << kept << Path::QuestionPending << 50 << Ending::HalfClose << 0 << QByteArray();
            // More messages than a connection frames in one turn: the rest, and the close, come
            // in the turns after.
            for (const auto& path : paths) {
                QTest::addRow("%s, %s, 300, close", mode, path.second)
                    << kept << path.first << 300 << Ending::Close << 0 << QByteArray("\n");
            }
            // Longer than a waiting socket reads at a time: it reads on until its first message
            // is whole; the rest, and the close behind it, wait with the system until the socket
            // is taken in.
            QTest::addRow("%s, waited for a place, 2 large, close", mode)
                << kept << Path::WaitedForPlace << 2 << Ending::Close << 300000 << QByteArray();
            for (const int padding : {62000, 66000, 70000, 76000}) {
                QTest::addRow("%s, waited for a place, 1 of %d bytes, close", mode, padding)
                    << kept << Path::WaitedForPlace << 1 << Ending::Close << padding
                    << QByteArray();
            }
        }

        // Blocks of any form: the same for generated ones, from a fixed seed so that a failure
        // comes again.
        QRandomGenerator random(40);
        const QByteArray separators[] = {"", "\n", " \r\n", "\t\t"};
        for (int row = 0; row < 40; ++row) {
            const bool kept = random.bounded(2) == 1;
            const auto& path = paths[random.bounded(3)];
            const int messages = 1 + random.bounded(12);
            const Ending ending = random.bounded(2) == 1 ? Ending::Close : Ending::HalfClose;
            const int padding = random.bounded(3) == 0 ? random.bounded(4000) : 0;
            const QByteArray separator = separators[random.bounded(4)];
            QTest::addRow("generated %d: %s, %s, %d, %s, padding %d, separator %d", row,
                          kept ? "kept open" : "one message", path.second, messages,
                          ending == Ending::Close ? "close" : "half-close", padding,
                          int(separator.size()))
                << kept << path.first << messages << ending << padding << separator;
        }
    }

    void everyMessageBeforeACloseArrives()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(Path, path);
        QFETCH(int, messages);
        QFETCH(Ending, ending);
        QFETCH(int, padding);
        QFETCH(QByteArray, separator);

        // No time-out: nothing but the peer's close ends the connection.
        Receiver receiver(noEagerTermination, 0ms);
        QVERIFY(receiver.listening);
        QByteArray block;
        QList<QByteArray> expected;
        for (int i = 0; i < messages; ++i) {
            QByteArray message = stateMessage("SN-" + QByteArray::number(i), i);
            if (padding > 0)
                message.replace(",\"table\"",
                                ",\"pad\":\"" + QByteArray(padding, 'x') + "\",\"table\"");
            block += (i == 0 ? QByteArray() : separator) + message;
            if (noEagerTermination || i == 0)
                expected.append(message);
        }

        std::unique_ptr<QTcpSocket> holder;
        if (path == Path::WaitedForPlace) {
            receiver.lwjs.setMaxConnections(1);
            holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.1")));
            QVERIFY(holder);
            send(*holder, c_halfMessage);
            CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), qint64(c_halfMessage.size()));
        }
        bool first = true;
        if (path == Path::QuestionPending) {
            QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs, [&] {
                if (first) {
                    // The first question takes a while; the close is there before it ends.
                    first = false;
                    QEventLoop asked;
                    QTimer::singleShot(200, &asked, &QEventLoop::quit);
                    asked.exec();
                    return;
                }
                QEventLoop answered;
                QTimer::singleShot(0, &answered, &QEventLoop::quit);
                answered.exec();
            });
        }

        const int machine = connectAndSend(receiver.lwjs.serverPort(), block);
        QVERIFY(machine >= 0);
        auto closeMachine = qScopeGuard([&] { ::close(machine); });
        if (ending == Ending::Close) {
            closeMachine.dismiss();
            ::close(machine);
        } else {
            ::shutdown(machine, SHUT_WR);
        }

        if (path == Path::WaitedForPlace) {
            // The first message goes on from the room at once; kept open, what follows waits
            // for a place.
            CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
            holder->disconnectFromHost();
        }
        CORVANE_TRY_COMPARE(receiver.spy.count(), expected.size());
        // Gone: nothing more can come.
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
        QCOMPARE(receiver.received(), expected);
        if (path == Path::QuestionPending)
            QVERIFY2(!first, "the question was never asked");
    }

    // A waiting peer's message is read as it comes, however long: whole, it waits to be
    // served and is delivered; unfinished when its peer closes, it leaves the room at once.
    void waitingPeerThatClosesIsJudgedByAllItSent_data()
    {
        QTest::addColumn<int>("padding");
        QTest::addColumn<bool>("whole");
        for (const int padding : {66000, 200000, 400000}) {
            QTest::addRow("%d bytes, whole", padding) << padding << true;
            QTest::addRow("%d bytes, unfinished", padding) << padding << false;
        }
    }

    void waitingPeerThatClosesIsJudgedByAllItSent()
    {
        QFETCH(int, padding);
        QFETCH(bool, whole);

        Receiver receiver(true, 0ms, std::make_shared<ManualClock>());
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(1);
        auto holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.1")));
        QVERIFY(holder);
        send(*holder, c_halfMessage);
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), qint64(c_halfMessage.size()));

        QByteArray message = stateMessage("SN-LONG", 1);
        message.replace(",\"table\"", ",\"pad\":\"" + QByteArray(padding, 'x') + "\",\"table\"");
        if (!whole)
            message.chop(1);
        const int machine = connectAndSend(receiver.lwjs.serverPort(), message);
        QVERIFY(machine >= 0);
        // In the room, all it sent read.
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, message.size(), true));
        QCOMPARE(waitingWithMessage(receiver.lwjs), whole);
        ::close(machine);

        if (whole) {
            holder->disconnectFromHost();
            CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
            QCOMPARE(receiver.received(), QList<QByteArray>{message});
        } else {
            CORVANE_TRY_VERIFY(!receiver.lwjs.peerWaiting());
            QCOMPARE(receiver.spy.count(), 0);
        }
    }

    // A block of many small messages on one kept-open connection is framed over several turns
    // of the event loop: a message another machine sends meanwhile arrives within the block, not
    // after it, and the block arrives whole and in order, before the close that follows it.
    // Framed at once, the 2 MiB that a connection reads can hold a million messages, and every
    // other peer, the timers and the stop would wait for all of them.
    void manyMessagesInOneBlockLetOthersIn_data()
    {
        QTest::addColumn<QByteArray>("block");
        // What each message of the block reaches the chain as; empty for one that is not JSON.
        QTest::addColumn<QByteArrayList>("expected");
        QTest::addColumn<bool>("closes");

        // Each form with the message's number for %1, and what it reaches the chain as.
        const std::pair<const char*, const char*> forms[] = {
            {"{\"data\":[\"SN-B\",%1],\"table\":\"tmpstatus\"}",
             "{\"data\":[\"SN-B\",%1],\"table\":\"tmpstatus\"}"},
            {"{}", ""},
            {"{\"n\":%1}", "{\"n\":%1}"},
            {"{\"n\":{\"m\":{\"k\":%1}}}", "{\"n\":{\"m\":{\"k\":%1}}}"},
            {"{not json %1}", ""},
        };
        const QByteArray separators[] = {"", "\n", " \r\n", "\t\t"};
        // Well within what the system takes before the receiver reads, so the whole block is
        // there at its first read.
        constexpr int c_blockBytes = 30000;
        const auto addRow = [&](const QByteArray& name, const std::vector<int>& formOf,
                                const QByteArray& separator, bool closes) {
            QByteArray block;
            QByteArrayList expected;
            for (int i = 0; i < int(formOf.size()); ++i) {
                const auto& form = forms[formOf[size_t(i)]];
                block += QByteArray(form.first).replace("%1", QByteArray::number(i)) + separator;
                expected.append(QByteArray(form.second).replace("%1", QByteArray::number(i)));
            }
            QTest::newRow(name.constData()) << block << expected << closes;
        };
        for (int f = 0; f < int(std::size(forms)); ++f) {
            const int size = int(qstrlen(forms[f].first)) + 3;
            for (const bool closes : {false, true}) {
                addRow(QByteArray(forms[f].first) + (closes ? ", close" : ", kept"),
                       std::vector<int>(size_t(c_blockBytes / size), f), "\n", closes);
            }
        }
        // Blocks of mixed forms: the same for generated ones, from a fixed seed so that a
        // failure comes again.
        QRandomGenerator random(41);
        for (int row = 0; row < 12; ++row) {
            std::vector<int> formOf(size_t(300 + random.bounded(1500)));
            for (int& form : formOf)
                form = int(random.bounded(quint32(std::size(forms))));
            addRow("generated " + QByteArray::number(row), formOf, separators[random.bounded(4)],
                   random.bounded(2) == 1);
        }
    }

    void manyMessagesInOneBlockLetOthersIn()
    {
        QFETCH(QByteArray, block);
        QFETCH(QByteArrayList, expected);
        QFETCH(bool, closes);

        Receiver receiver(true, 0ms);
        QVERIFY(receiver.listening);
        const quint16 port = receiver.lwjs.serverPort();
        const int other = connectFrom(port, "127.0.24.2");
        QVERIFY(other >= 0);
        auto closeOther = qScopeGuard([&] { ::close(other); });
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);

        // The other machine sends as soon as the block has begun to arrive.
        const QHostAddress blockSource(QStringLiteral("127.0.24.1"));
        QByteArrayList fromBlock;
        int blockBeforeOther = -1;
        bool otherSent = false;
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs,
                         [&](const QHostAddress& source, const QVariantMap& data) {
                             if (source != blockSource) {
                                 blockBeforeOther = int(fromBlock.size());
                                 return;
                             }
                             fromBlock.append(compact(data));
                             if (fromBlock.size() == 1)
                                 otherSent = sendAll(other, stateMessage("SN-OTHER", 1));
                         });
        const int sender = connectFrom(port, "127.0.24.1");
        QVERIFY(sender >= 0);
        auto closeSender = qScopeGuard([&] { ::close(sender); });
        QVERIFY(sendAll(sender, block));
        if (closes) {
            closeSender.dismiss();
            ::close(sender);
        }

        CORVANE_TRY_VERIFY(fromBlock.size() == expected.size() && blockBeforeOther >= 0);
        QVERIFY(otherSent);
        QVERIFY2(blockBeforeOther < expected.size() / 2,
                 qPrintable(QStringLiteral("the other machine's message came after %1 of the "
                                           "block's %2 messages")
                                .arg(blockBeforeOther)
                                .arg(expected.size())));
        QCOMPARE(fromBlock, expected);
        // Only the other machine's connection stays.
        if (closes)
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        else
            QCOMPARE(receiver.lwjs.connectionCount(), 2);
    }

    // One address holds every place with half messages and reconnects as soon as it is closed,
    // with more peers than there are places. Honest machines on another address, each sending
    // once a second, are served within a few seconds, every one of them.
    void honestMachinesServedDuringAOneAddressFlood_data()
    {
        QTest::addColumn<int>("places");
        QTest::addColumn<int>("flooders");
        QTest::newRow("4 places, 6 flooders") << 4 << 6;
        QTest::newRow("3 places, 12 flooders") << 3 << 12;
    }

    void honestMachinesServedDuringAOneAddressFlood()
    {
        QFETCH(int, places);
        QFETCH(int, flooders);

        // No time-out: only making room frees a place the flood holds.
        Receiver receiver(false, 0ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(places);
        Flood flood(QHostAddress(QStringLiteral("127.0.23.1")), receiver.lwjs.serverPort(),
                    flooders);
        QVERIFY(flood.bound);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), places);
        CORVANE_TRY_VERIFY(receiver.lwjs.peerWaiting());

        std::vector<qint64> delays;
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs,
                         [&](const QHostAddress&, const QVariantMap& data) {
                             const QVariantList row = data.value(QStringLiteral("data")).toList();
                             if (!row.value(0).toString().startsWith(QLatin1String("SN-H")))
                                 return;
                             delays.push_back(steadyMs() - row.value(1).toLongLong());
                         });
        constexpr int c_machines = 3;
        constexpr int c_messages = 12;
        std::vector<std::unique_ptr<Machine>> machines;
        for (int m = 0; m < c_machines; ++m) {
            const QByteArray serial = "SN-H" + QByteArray::number(m);
            machines.push_back(std::make_unique<Machine>(
                receiver.lwjs.serverPort(), c_messages,
                [serial](int) { return stateMessage(serial, steadyMs()); }, 1000ms));
        }
        CORVANE_TRY_COMPARE_WITHIN(int(delays.size()), c_machines * c_messages, 60000);
        machines.clear();
        const qint64 longest = *std::max_element(delays.begin(), delays.end());
        // Served as soon as it is seen: a flood that takes every place an honest machine leaves
        // makes the delays grow by the second instead.
        QVERIFY2(longest <= CorvaneTest::deadline(2000),
                 qPrintable(QStringLiteral("longest delay %1 ms").arg(longest)));
        QVERIFY(receiver.lwjs.connectionCount() <= places);
    }

    // Beyond the sockets that may wait for a place, peers wait in the system's queue; every
    // message still arrives. Kept open, a socket of the room hands on its first message and waits
    // for the place; the clock stands still, so nothing in the room is closed to make room.
    void peersBeyondTheRoomWaitWithTheSystem()
    {
        Receiver receiver(true, 0ms, std::make_shared<ManualClock>());
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(1);
        receiver.lwjs.setMaxWaiting(2);
        auto holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.1")));
        QVERIFY(holder);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);

        int mostWaiting = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &receiver.lwjs, [&] {
            mostWaiting = std::max(mostWaiting, receiver.lwjs.waitingCount());
        });
        watch.start(1);
        QList<QByteArray> sent;
        std::vector<int> machines;
        auto closeMachines = qScopeGuard([&] {
            for (const int machine : machines)
                ::close(machine);
        });
        for (int i = 0; i < 6; ++i) {
            sent.append(stateMessage("SN-" + QByteArray::number(i), i));
            machines.push_back(connectAndSend(receiver.lwjs.serverPort(), sent.last()));
            QVERIFY(machines.back() >= 0);
            ::close(machines.back());
        }
        machines.clear();
        CORVANE_TRY_COMPARE(receiver.lwjs.waitingCount(), 2);
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        holder->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.spy.count(), sent.size());
        QList<QByteArray> received = receiver.received();
        std::sort(received.begin(), received.end());
        QCOMPARE(received, sent);
        QCOMPARE(mostWaiting, 2);
    }
};

QTEST_GUILESS_MAIN(TestLwjsDelivery)
#include "tst_lwjs_delivery.moc"
