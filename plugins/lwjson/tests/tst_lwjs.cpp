// One connection at a time: framing, kept-open delivery, time-outs, trickles, the chain's own
// waits, the shared bound on unfinished messages, and the stop of the datasource.
#include "lwjs.h"
#include "lwjspeers.h"
#include "manualclock.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace LwjsTest;

// Qt Test runs each private slot as a test. A slot ending in `_data` fills a table, and the slot
// of the same name then runs once per row, reading the row's columns with QFETCH.
class TestLwjs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Turns off debug messages of the `lwjs` category for every test, leaving warnings and
        // above in the output and in captured logs.
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        // Registers QHostAddress so it can be carried in a QVariant. framing reads it back that
        // way from the spy's recorded arguments.
        qRegisterMetaType<QHostAddress>();
    }

    void framing_data()
    {
        // The columns are the mode, the byte chunks written one after another, and the messages
        // expected to be delivered, in order.
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<QByteArray>>("expected");

        const QByteArray a = "{\"a\":1}";
        const QByteArray b = "{\"b\":{\"c\":[2]}}";

        // Bytes before the first opening brace are passed over, and only the object is delivered.
        QTest::newRow("leading bytes before the brace")
            << false << QList<QByteArray>{"\r\n  noise " + a} << QList<QByteArray>{a};
        // The framer keeps its place across writes: `{"b":` leaves it one level deep, and only the
        // last chunk `}}` brings it back to zero.
        QTest::newRow("split over many writes")
            << false << QList<QByteArray>{"{\"b\":", "{\"c\"", ":[2]", "}}"}
            << QList<QByteArray>{b};
        // Splits `b` into 15 one-byte writes.
        QList<QByteArray> bytewise;
        for (char c : b)
            bytewise.append(QByteArray(1, c));
        QTest::newRow("one byte per write") << false << bytewise << QList<QByteArray>{b};
        // In one-message mode, only the first object of a write holding two is delivered; framing
        // then expects the connection closed.
        QTest::newRow("two in one write, one-message mode")
            << false << QList<QByteArray>{a + b} << QList<QByteArray>{a};
        // Kept open, the newline between the two objects is passed over and both are delivered.
        QTest::newRow("two in one write, kept open")
            << true << QList<QByteArray>{a + "\n" + b} << QList<QByteArray>{a, b};
        // The row expects one empty delivery. The `}` inside the quotes closes the frame at
        // `{"a":"}`, which is not a whole JSON object.
        QTest::newRow("brace inside a string ends the frame")
            << false << QList<QByteArray>{"{\"a\":\"}\"}"} << QList<QByteArray>{QByteArray()};
        // The bytes sent hold a single backslash, `C:\temp`, and the delivered message holds it
        // doubled, `C:\\temp`. JSON then reads a backslash followed by `t`, not a tab escape.
        QTest::newRow("windows path with a lone backslash")
            << false << QList<QByteArray>{"{\"p\":\"C:\\temp\"}"}
            << QList<QByteArray>{"{\"p\":\"C:\\\\temp\"}"};

        // The size limit is inclusive: a message of exactly `c_limit` bytes is delivered, and one
        // byte more yields an empty delivery.
        const QByteArray atLimit = messageOfSize(c_limit);
        QTest::newRow("exactly the limit")
            << false << QList<QByteArray>{atLimit} << QList<QByteArray>{atLimit};
        QTest::newRow("one byte over the limit")
            << false << QList<QByteArray>{messageOfSize(c_limit + 1)}
            << QList<QByteArray>{QByteArray()};

        // An object nested past the limit inside an oversized message is no message of its own.
        const QByteArray nested = "{\"table\":\"tmpstatus\",\"data\":[\"X\",1]}";
        // `c_limit` bytes of padding alone put the outer message past the limit, so the nested
        // objects after it must not surface as messages of their own.
        const QByteArray oversized = "{\"pad\":\"" + QByteArray(c_limit, 'x') +
                                     "\",\"inner\":" + nested + ",\"more\":{\"d\":{}}}";
        // Kept open, the oversized message gives one empty delivery, then `a`, which directly
        // follows its last brace, and `b` from the next write are framed as usual.
        QTest::newRow("after an overflow, kept open")
            << true << QList<QByteArray>{oversized + a, b} << QList<QByteArray>{QByteArray(), a, b};
        // In one-message mode, the empty delivery ends the connection, so `a` is never delivered.
        QTest::newRow("after an overflow, one-message mode")
            << false << QList<QByteArray>{oversized + a} << QList<QByteArray>{QByteArray()};
    }

    void framing()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<QByteArray>, expected);

        LogCapture log;
        Receiver receiver(noEagerTermination, 0ms);
        QVERIFY(receiver.listening);
        auto client = receiver.connect();
        QVERIFY(client);
        // Each chunk gets its own write so the receiver sees the splits the row describes.
        for (const QByteArray& w : writes) {
            send(*client, w);
            // Let each write arrive on its own.
            CORVANE_TRY_VERIFY(client->bytesToWrite() == 0);
            // Gives the receiver a turn to read before the next chunk is sent.
            QCoreApplication::processEvents();
        }
        CORVANE_TRY_COMPARE(receiver.spy.count(), expected.size());
        // One-message mode closes the peer after its first frame, even when that frame gave an
        // empty delivery.
        if (!noEagerTermination)
            CORVANE_TRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        // The client closes in every row, so a kept-open connection is released too before the
        // check on the count.
        client->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
        QCOMPARE(receiver.received(), expected);
        // The first argument of each delivery is the sending peer's address, here the loopback
        // address the test connects from.
        for (const QList<QVariant>& args : receiver.spy)
            QCOMPARE(args.at(0).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
    }

    void keptOpenDeliversSeveralInOrder()
    {
        Receiver receiver(true, 0ms);
        auto client = receiver.connect();
        QVERIFY(client);
        QList<QByteArray> sent;
        for (int i = 0; i < 5; ++i) {
            sent.append(QByteArray("{\"n\":") + QByteArray::number(i) + "}");
            send(*client, sent.last());
            // Waiting for each delivery before the next send keeps the five messages in separate
            // writes.
            CORVANE_TRY_COMPARE(receiver.spy.count(), i + 1);
        }
        QCOMPARE(receiver.received(), sent);
        // After five messages, the kept-open connection is still up and is still the only one.
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(receiver.lwjs.connectionCount(), 1);
        client->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
    }

    void idlePeerClosedAfterTimeout_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QByteArray>("sent");
        // The rows cover a peer that sends nothing, one stopped mid-message, and a kept-open peer
        // idle after a whole message.
        QTest::newRow("silent") << false << QByteArray();
        QTest::newRow("half a message") << false << QByteArray("{\"a\":");
        QTest::newRow("kept open after a message") << true << QByteArray("{\"a\":1}");
    }

    void idlePeerClosedAfterTimeout()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QByteArray, sent);

        // 100 ms is the idle time-out that should close each of these peers.
        Receiver receiver(noEagerTermination, 100ms);
        auto client = receiver.connect();
        QVERIFY(client);
        if (!sent.isEmpty())
            send(*client, sent);
        // Confirms the connection was counted first, so the later count of zero comes from the
        // close and not from a connection never seen.
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        CORVANE_TRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
    }

    void vanishedPeerReleasedWithoutTimeout_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing sent") << false << QByteArray();
        QTest::newRow("half a message") << false << QByteArray("{\"a\":{");
        // Kept open: one whole message, then half of the next, before the peer leaves.
        QTest::newRow("kept open, after a message") << true << QByteArray("{\"a\":1}{\"b\"");
    }

    void vanishedPeerReleasedWithoutTimeout()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QByteArray, sent);

        // With a 0 ms time-out, only the peer's own disconnect can bring the count to zero,
        // whatever state its framing was left in.
        Receiver receiver(noEagerTermination, 0ms);
        auto client = receiver.connect();
        QVERIFY(client);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        if (!sent.isEmpty())
            send(*client, sent);
        client->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
    }

    // A peer that trickles bytes to hold its connection is closed, so with the connection bound
    // reached a machine waiting behind it gets its turn. Bytes inside a message that never
    // completes count as activity only until the message's deadline.
    void tricklingPeerIsClosed_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QByteArray>("opening");
        QTest::addColumn<QByteArray>("trickle");
        // Blanks sent outside a message, blanks between kept-open messages, and blanks inside a
        // message that never completes.
        QTest::newRow("blanks before any message") << false << QByteArray() << QByteArray(" ");
        QTest::newRow("blanks between messages, kept open")
            << true << QByteArray("{\"a\":1}") << QByteArray("\n");
        QTest::newRow("blanks inside a message")
            << false << QByteArray("{\"a\":") << QByteArray(" ");
    }

    void tricklingPeerIsClosed()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QByteArray, opening);
        QFETCH(QByteArray, trickle);

        // The 300 ms time-out and the 600 ms message deadline are the two limits that may close
        // the holder.
        Receiver receiver(noEagerTermination, 300ms);
        // With room for one connection, the machine's message can only be handled once the
        // holder's connection is gone.
        receiver.lwjs.setMaxConnections(1);
        receiver.lwjs.setMessageDeadline(600ms);
        auto holder = receiver.connect();
        QVERIFY(holder);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        if (!opening.isEmpty())
            send(*holder, opening);
        auto machine = receiver.connect();
        QVERIFY(machine);
        send(*machine, "{\"machine\":1}");

        QTimer trickler;
        // A write every 50 ms, well inside the 300 ms time-out, would keep the holder open if
        // these bytes counted as activity.
        connect(&trickler, &QTimer::timeout, [&] { send(*holder, trickle); });
        trickler.start(50);
        CORVANE_TRY_COMPARE(holder->state(), QAbstractSocket::UnconnectedState);
        // Stops once the holder is closed so no more writes go to it; the machine's message is
        // then expected to come through.
        trickler.stop();
        CORVANE_TRY_VERIFY(receiver.received().contains("{\"machine\":1}"));
    }

    // One client stuck mid-message does not hold up another.
    void clientsAreIndependent()
    {
        Receiver receiver(false, 0ms);
        auto slow = receiver.connect();
        auto fast = receiver.connect();
        QVERIFY(slow && fast);
        // Leaves the slow peer one level deep in an unfinished object.
        send(*slow, "{\"slow\":");
        send(*fast, "{\"fast\":1}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        QCOMPARE(receiver.received(), QList<QByteArray>{"{\"fast\":1}"});
        // Completing the slow peer's message later makes it the second delivery, behind the fast
        // one.
        send(*slow, "2}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        QCOMPARE(receiver.received().last(), QByteArray("{\"slow\":2}"));
    }

    // The chain behind a message may wait in an event loop of its own (the cloud target does).
    // A peer that goes, a time-out that fires or data that comes during that wait must neither
    // pull the connection away under the message in hand nor be lost.
    void nestedWaitWhileHandling_data()
    {
        // The columns give the mode, the idle time-out, what the peer sends during the first
        // message's wait, whether it disconnects then, and the deliveries expected.
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QByteArray>("duringWait");
        QTest::addColumn<bool>("peerGoes");
        QTest::addColumn<QList<QByteArray>>("expected");

        const QByteArray a = "{\"a\":1}";
        const QByteArray b = "{\"b\":2}";
        QTest::newRow("peer goes") << false << 0 << QByteArray() << true << QList<QByteArray>{a};
        QTest::newRow("peer goes, kept open")
            << true << 0 << QByteArray() << true << QList<QByteArray>{a};
        // The 50 ms time-out fires inside the 300 ms nested wait.
        QTest::newRow("time-out fires, kept open")
            << true << 50 << QByteArray() << false << QList<QByteArray>{a};
        // In one-message mode, `b` sent during the wait is not delivered, because the connection
        // ends with `a`.
        QTest::newRow("next message comes, one-message mode")
            << false << 0 << b << false << QList<QByteArray>{a};
        QTest::newRow("next message comes, kept open")
            << true << 0 << b << false << QList<QByteArray>{a, b};
        // Four times `c_limit` blanks come ahead of `b`; they must not count against the
        // unfinished-message total checked after the run.
        QTest::newRow("a flood, then the next message, kept open")
            << true << 0 << QByteArray(4 * c_limit, ' ') + b << false << QList<QByteArray>{a, b};
        QTest::newRow("next message comes, then the peer goes")
            << true << 0 << b << true << QList<QByteArray>{a, b};
        const QByteArray c = "{\"c\":3}";
        QTest::newRow("two more in one write, then the peer goes")
            << true << 0 << b + c << true << QList<QByteArray>{a, b, c};
    }

    void nestedWaitWhileHandling()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(int, timeoutMs);
        QFETCH(QByteArray, duringWait);
        QFETCH(bool, peerGoes);
        QFETCH(QList<QByteArray>, expected);

        Receiver receiver(noEagerTermination, std::chrono::milliseconds(timeoutMs));
        auto client = receiver.connect();
        QVERIFY(client);
        int waits = 0;
        // Runs inside the handling of a delivery. Only the first call nests a wait, so later
        // deliveries such as `b` and `c` return at once.
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs, [&] {
            if (waits++ > 0)
                return;
            if (!duringWait.isEmpty())
                send(*client, duringWait);
            if (peerGoes)
                client->disconnectFromHost();
            // This nested loop handles the socket's events for 300 ms while the first message is
            // still being handled.
            QEventLoop wait;
            QTimer::singleShot(300, &wait, &QEventLoop::quit);
            wait.exec();
        });
        send(*client, "{\"a\":1}");
        CORVANE_TRY_VERIFY(waits > 0);
        CORVANE_TRY_COMPARE(receiver.spy.count(), expected.size());
        QCOMPARE(receiver.received(), expected);
        // What came during the wait is framed from the system's buffers, a part at a time.
        QVERIFY(receiver.lwjs.unfinishedBytes() <= c_limit);
        // Only the kept-open rows with no time-out and a peer that stays leave the connection up.
        // In every other row it ends by the peer leaving, the time-out, or one-message mode.
        if (noEagerTermination && timeoutMs == 0 && !peerGoes)
            QCOMPARE(receiver.lwjs.connectionCount(), 1);
        else
            CORVANE_TRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        client->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
    }

    // A message that is complete is no longer held to its deadline, however long the chain
    // behind it takes: the connection stays open and the next message still arrives.
    void completeMessageOutlivesItsDeadline()
    {
        // The test's own steps must fit into the time-out and the deadline on a busy machine
        // too, so both are scaled; only the chain's wait has to outlast the deadline.
        const std::chrono::milliseconds limit(CorvaneTest::deadline(5000));
        // `limit` serves as both the idle time-out and the message deadline.
        Receiver receiver(true, limit);
        receiver.lwjs.setMessageDeadline(limit);
        auto client = receiver.connect();
        QVERIFY(client);
        int waits = 0;
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs, [&] {
            if (waits++ > 0)
                return;
            QEventLoop wait;
            // The chain's wait outlasts both limits by 1 s.
            QTimer::singleShot(limit + 1000ms, &wait, &QEventLoop::quit);
            wait.exec();
        });
        // The 100 ms gap keeps the message unfinished for a while before it completes.
        send(*client, "{\"a\":");
        QTest::qWait(100);
        send(*client, "1}");
        CORVANE_TRY_VERIFY(waits > 0);
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        // A second message arriving shows the connection survived the long wait.
        send(*client, "{\"b\":2}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        QCOMPARE(receiver.received(), (QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"}));
    }

    // All connections together hold at most the budget in unfinished messages. The one whose
    // bytes would pass it is closed; the others keep what they hold and finish their messages.
    // Three unfinished messages pass the bound of 1,000 bytes together when the third comes.
    // The one that asks is closed, unless a message gives way: one that has been arriving for
    // 2 s, one whose bytes stopped coming 1 s ago, or one larger than the one that asks. When
    // `touchMs` is not negative, the first two get 10 bytes more that long after they began.
    void unfinishedMessagesShareOneBudget_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<qint64>("laterMs");
        QTest::addColumn<qint64>("touchMs");
        QTest::addColumn<int>("closed");
        QTest::addColumn<QString>("line");
        const QString passes = QStringLiteral("would pass the 1000 bytes");
        const QString givesWay = QStringLiteral("gives way to others within the 1000 bytes");
        // 200 + 300 + 600 = 1100 passes 1000. No message is older, idle or larger than the 600
        // that asks, so peer 2 is closed.
        QTest::newRow("the largest asks")
            << QList<int>{200, 300, 600} << qint64(0) << qint64(-1) << 2 << passes;
        // The 200 that asks finds the 600 larger, so peer 0 gives way, leaving 300 + 200 = 500.
        QTest::newRow("a larger one gives way")
            << QList<int>{600, 300, 200} << qint64(0) << qint64(-1) << 0 << givesWay;
        // At 990 ms, no message has been idle for 1 s, so peer 2, which asks, is closed.
        QTest::newRow("bytes within 1 s keep their place")
            << QList<int>{300, 200, 600} << qint64(990) << qint64(-1) << 2 << passes;
        QTest::newRow("idle for 1 s gives way")
            << QList<int>{300, 200, 600} << qint64(1000) << qint64(-1) << 0 << givesWay;
        // With 10 bytes added at 1500 ms, the totals are 310 + 210 + 580 = 1100. At 1990 ms, no
        // message is idle for 1 s or arriving for 2 s.
        QTest::newRow("still coming within 2 s keeps its place")
            << QList<int>{300, 200, 580} << qint64(1990) << qint64(1500) << 2 << passes;
        // At 2000 ms, peers 0 and 1 have been arriving for 2 s, and the row expects peer 0 to give
        // way.
        QTest::newRow("arriving for 2 s gives way")
            << QList<int>{300, 200, 580} << qint64(2000) << qint64(1500) << 0 << givesWay;
    }

    void unfinishedMessagesShareOneBudget()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(qint64, laterMs);
        QFETCH(qint64, touchMs);
        QFETCH(int, closed);
        QFETCH(QString, line);
        // The receiver shares this clock, so the time each message began and last got bytes moves
        // only when the test advances it.
        auto clock = std::make_shared<ManualClock>();
        Receiver receiver(false, 0ms, clock);
        receiver.lwjs.setMessageBudget(1000);
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(receiver.connect());
            QVERIFY(peers.back());
        }
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 3);

        LogCapture log;
        // The prefix `{"a":"` is 6 bytes, so the unfinished message is exactly `sizes.at(0)`
        // bytes.
        send(*peers.at(0), "{\"a\":\"" + QByteArray(sizes.at(0) - 6, 'x'));
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), sizes.at(0));
        send(*peers.at(1), "{\"b\":\"" + QByteArray(sizes.at(1) - 6, 'x'));
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), sizes.at(0) + sizes.at(1));
        // Peers 0 and 1 carry 10 extra bytes only in the rows that touch them.
        const int extra = touchMs < 0 ? 0 : 10;
        if (touchMs >= 0) {
            clock->advance(touchMs);
            send(*peers.at(0), QByteArray(extra, 'y'));
            send(*peers.at(1), QByteArray(extra, 'y'));
            CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(),
                                sizes.at(0) + sizes.at(1) + 2 * extra);
        }
        // Brings the clock to `laterMs` after the first two began. For example, 2000 - 1500
        // advances 500 more; with no touch, it advances the whole `laterMs`.
        clock->advance(laterMs - std::max<qint64>(0, touchMs));
        send(*peers.at(2), "{\"c\":\"" + QByteArray(sizes.at(2) - 6, 'x'));
        CORVANE_TRY_COMPARE(peers.at(size_t(closed))->state(), QAbstractSocket::UnconnectedState);
        // The survivors keep their bytes. For "a larger one gives way", with peer 0 closed, the
        // total is 300 + 200 = 500.
        qint64 kept = 0;
        for (int i = 0; i < 3; ++i)
            kept += i == closed ? 0 : sizes.at(i) + (i < 2 ? extra : 0);
        QCOMPARE(receiver.lwjs.unfinishedBytes(), kept);
        QCOMPARE(receiver.lwjs.connectionCount(), 2);
        // Exactly one close is logged, and its line gives the reason the row expects.
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Closing the connection from 127.0.0.1: "
                                                        "its unfinished message of ")),
                 1);
        QCOMPARE(log.count(QtWarningMsg, line), 1);

        // `"}` closes the string and the object, so each surviving peer completes its message.
        for (int i = 0; i < 3; ++i) {
            if (i != closed)
                send(*peers.at(size_t(i)), "\"}");
        }
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        // One-message mode closes both peers after their messages, and every unfinished byte is
        // given back.
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
        QCOMPARE(receiver.lwjs.unfinishedBytes(), 0);
        // What was given back is there for the next peer.
        auto fourth = receiver.connect();
        QVERIFY(fourth);
        // A 908-byte message fits within 1000 only if the earlier holdings were all returned.
        send(*fourth, "{\"d\":\"" + QByteArray(900, 'x') + "\"}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 3);
    }

    // Only unfinished messages count: a kept-open peer may send any number of whole ones.
    void wholeMessagesHoldNothing()
    {
        Receiver receiver(true, 0ms);
        receiver.lwjs.setMessageBudget(1000);
        auto client = receiver.connect();
        QVERIFY(client);
        // Each message is 6 + 700 + 2 = 708 bytes; together the three make 2124 bytes, more than
        // twice the budget.
        const QByteArray message = "{\"e\":\"" + QByteArray(700, 'x') + "\"}";
        send(*client, message + message + message);
        CORVANE_TRY_COMPARE(receiver.spy.count(), 3);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        // Nothing stays unfinished, because each object completes within the same write.
        QCOMPARE(receiver.lwjs.unfinishedBytes(), 0);
    }

    void refusesNullInterface()
    {
        Lwjs lwjs;
        // A null address gives the listener nothing to bind to.
        lwjs.setListenInterface(QHostAddress());
        lwjs.setListenPort(0);
        bool ok = true;
        // `start` reports the failure through `ok`, and no port is taken.
        lwjs.start(&ok);
        QVERIFY(!ok);
        QCOMPARE(lwjs.serverPort(), quint16(0));
    }

    void stopKeepsOpenConnections()
    {
        Receiver receiver(true, 0ms);
        auto client = receiver.connect();
        QVERIFY(client);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        // Stopping closes the listening side, so the port reads 0, but the open connection still
        // delivers its message.
        receiver.lwjs.stop();
        QCOMPARE(receiver.lwjs.serverPort(), quint16(0));
        send(*client, "{\"a\":1}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
    }
};

// Builds `main` around a QCoreApplication, with no GUI, and runs every test slot of TestLwjs.
QTEST_GUILESS_MAIN(TestLwjs)
#include "tst_lwjs.moc"
