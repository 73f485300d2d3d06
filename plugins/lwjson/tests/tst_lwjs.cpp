#include "lwjs.h"
#include "lwjspeers.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace LwjsTest;

namespace {
// When the machine that sends while its socket waits for a place closes its connection.
enum class PeerLeaves
{
    WhileWaiting,
    AsTakenIn,
    Never
};
} // namespace

Q_DECLARE_METATYPE(PeerLeaves)

class TestLwjs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        qRegisterMetaType<QHostAddress>();
    }

    void framing_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<QByteArray>>("expected");

        const QByteArray a = "{\"a\":1}";
        const QByteArray b = "{\"b\":{\"c\":[2]}}";

        QTest::newRow("leading bytes before the brace")
            << false << QList<QByteArray>{"\r\n  noise " + a} << QList<QByteArray>{a};
        QTest::newRow("split over many writes")
            << false << QList<QByteArray>{"{\"b\":", "{\"c\"", ":[2]", "}}"}
            << QList<QByteArray>{b};
        QList<QByteArray> bytewise;
        for (char c : b)
            bytewise.append(QByteArray(1, c));
        QTest::newRow("one byte per write") << false << bytewise << QList<QByteArray>{b};
        QTest::newRow("two in one write, one-message mode")
            << false << QList<QByteArray>{a + b} << QList<QByteArray>{a};
        QTest::newRow("two in one write, kept open")
            << true << QList<QByteArray>{a + "\n" + b} << QList<QByteArray>{a, b};
        QTest::newRow("brace inside a string ends the frame")
            << false << QList<QByteArray>{"{\"a\":\"}\"}"} << QList<QByteArray>{QByteArray()};
        QTest::newRow("windows path with a lone backslash")
            << false << QList<QByteArray>{"{\"p\":\"C:\\temp\"}"}
            << QList<QByteArray>{"{\"p\":\"C:\\\\temp\"}"};

        const QByteArray atLimit = messageOfSize(c_limit);
        QTest::newRow("exactly the limit")
            << false << QList<QByteArray>{atLimit} << QList<QByteArray>{atLimit};
        QTest::newRow("one byte over the limit")
            << false << QList<QByteArray>{messageOfSize(c_limit + 1)}
            << QList<QByteArray>{QByteArray()};

        // An object nested past the limit inside an oversized message is no message of its own.
        const QByteArray nested = "{\"table\":\"tmpstatus\",\"data\":[\"X\",1]}";
        const QByteArray oversized = "{\"pad\":\"" + QByteArray(c_limit, 'x') +
                                     "\",\"inner\":" + nested + ",\"more\":{\"d\":{}}}";
        QTest::newRow("after an overflow, kept open")
            << true << QList<QByteArray>{oversized + a, b} << QList<QByteArray>{QByteArray(), a, b};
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
        for (const QByteArray& w : writes) {
            send(*client, w);
            // Let each write arrive on its own.
            CORVANE_TRY_VERIFY(client->bytesToWrite() == 0);
            QCoreApplication::processEvents();
        }
        CORVANE_TRY_COMPARE(receiver.spy.count(), expected.size());
        if (!noEagerTermination)
            CORVANE_TRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
        client->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
        QCOMPARE(receiver.received(), expected);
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
            CORVANE_TRY_COMPARE(receiver.spy.count(), i + 1);
        }
        QCOMPARE(receiver.received(), sent);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(receiver.lwjs.connectionCount(), 1);
        client->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
    }

    void idlePeerClosedAfterTimeout_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("silent") << false << QByteArray();
        QTest::newRow("half a message") << false << QByteArray("{\"a\":");
        QTest::newRow("kept open after a message") << true << QByteArray("{\"a\":1}");
    }

    void idlePeerClosedAfterTimeout()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QByteArray, sent);

        Receiver receiver(noEagerTermination, 100ms);
        auto client = receiver.connect();
        QVERIFY(client);
        if (!sent.isEmpty())
            send(*client, sent);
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
        QTest::newRow("kept open, after a message") << true << QByteArray("{\"a\":1}{\"b\"");
    }

    void vanishedPeerReleasedWithoutTimeout()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(QByteArray, sent);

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

        Receiver receiver(noEagerTermination, 300ms);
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
        connect(&trickler, &QTimer::timeout, [&] { send(*holder, trickle); });
        trickler.start(50);
        CORVANE_TRY_COMPARE(holder->state(), QAbstractSocket::UnconnectedState);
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
        send(*slow, "{\"slow\":");
        send(*fast, "{\"fast\":1}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        QCOMPARE(receiver.received(), QList<QByteArray>{"{\"fast\":1}"});
        send(*slow, "2}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        QCOMPARE(receiver.received().last(), QByteArray("{\"slow\":2}"));
    }

    // The chain behind a message may wait in an event loop of its own (the cloud target does).
    // A peer that goes, a time-out that fires or data that comes during that wait must neither
    // pull the connection away under the message in hand nor be lost.
    void nestedWaitWhileHandling_data()
    {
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
        QTest::newRow("time-out fires, kept open")
            << true << 50 << QByteArray() << false << QList<QByteArray>{a};
        QTest::newRow("next message comes, one-message mode")
            << false << 0 << b << false << QList<QByteArray>{a};
        QTest::newRow("next message comes, kept open")
            << true << 0 << b << false << QList<QByteArray>{a, b};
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
        qint64 heldBack = 0;
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs, [&] {
            if (waits++ > 0)
                return;
            if (!duringWait.isEmpty())
                send(*client, duringWait);
            if (peerGoes)
                client->disconnectFromHost();
            QEventLoop wait;
            QTimer::singleShot(300, &wait, &QEventLoop::quit);
            wait.exec();
            for (const QTcpSocket* socket : receiver.lwjs.findChildren<QTcpSocket*>())
                heldBack = qMax(heldBack, socket->bytesAvailable());
        });
        send(*client, "{\"a\":1}");
        CORVANE_TRY_VERIFY(waits > 0);
        CORVANE_TRY_COMPARE(receiver.spy.count(), expected.size());
        QCOMPARE(receiver.received(), expected);
        QVERIFY2(heldBack <= c_limit, qPrintable(QString::number(heldBack)));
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
        Receiver receiver(true, limit);
        receiver.lwjs.setMessageDeadline(limit);
        auto client = receiver.connect();
        QVERIFY(client);
        int waits = 0;
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs, [&] {
            if (waits++ > 0)
                return;
            QEventLoop wait;
            QTimer::singleShot(limit + 1000ms, &wait, &QEventLoop::quit);
            wait.exec();
        });
        send(*client, "{\"a\":");
        QTest::qWait(100);
        send(*client, "1}");
        CORVANE_TRY_VERIFY(waits > 0);
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        send(*client, "{\"b\":2}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        QCOMPARE(receiver.received(), (QList<QByteArray>{"{\"a\":1}", "{\"b\":2}"}));
    }

    // All connections together hold at most the budget in unfinished messages. The one whose
    // bytes would pass it is closed; the others keep what they hold and finish their messages.
    void unfinishedMessagesShareOneBudget()
    {
        Receiver receiver(false, 0ms);
        receiver.lwjs.setMessageBudget(1000);
        auto first = receiver.connect();
        auto second = receiver.connect();
        auto third = receiver.connect();
        QVERIFY(first && second && third);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 3);

        LogCapture log;
        send(*first, "{\"a\":\"" + QByteArray(594, 'x'));
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), 600);
        send(*second, "{\"b\":\"" + QByteArray(294, 'x'));
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), 900);
        send(*third, "{\"c\":\"" + QByteArray(194, 'x'));
        CORVANE_TRY_COMPARE(third->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(receiver.lwjs.unfinishedBytes(), 900);
        QCOMPARE(receiver.lwjs.connectionCount(), 2);
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Closing the connection from 127.0.0.1: "
                                                        "its unfinished message of ")),
                 1);

        send(*first, "\"}");
        send(*second, "\"}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 2);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 0);
        QCOMPARE(receiver.lwjs.unfinishedBytes(), 0);
        // What was given back is there for the next peer.
        auto fourth = receiver.connect();
        QVERIFY(fourth);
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
        const QByteArray message = "{\"e\":\"" + QByteArray(700, 'x') + "\"}";
        send(*client, message + message + message);
        CORVANE_TRY_COMPARE(receiver.spy.count(), 3);
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(receiver.lwjs.unfinishedBytes(), 0);
    }

    // A peer that holds every slot with half messages and reconnects as soon as it is closed
    // does not keep a machine on another address out: the machine takes the place of the
    // flooding address's connection that has waited longest. Its messages go out with its
    // connects, so they and its closes reach sockets that wait for a place: each one is still
    // delivered. The flood is told of once when it starts and once, with its count, when it has
    // stopped.
    void honestMachineServedWhileAnotherAddressFloods_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::newRow("one message per connection") << false;
        QTest::newRow("kept open") << true;
    }

    void honestMachineServedWhileAnotherAddressFloods()
    {
        QFETCH(bool, noEagerTermination);

        LogCapture log;
        // No time-out: nothing but the new peer's need frees a slot, and a message left unread
        // would never be delivered.
        Receiver receiver(noEagerTermination, 0ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(4);

        Flood flood(QHostAddress(QStringLiteral("127.0.23.1")), receiver.lwjs.serverPort(), 6);
        QVERIFY(flood.bound);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 4);
        CORVANE_TRY_VERIFY(receiver.lwjs.unfinishedBytes() > 0);

        // Spread over more than the grace before a flooding connection may be closed, so most of
        // them find no connection that may be closed yet and wait for a place.
        QList<QByteArray> messages;
        for (int i = 0; i < 10; ++i)
            messages.append("{\"data\":[\"SN-HONEST\"," + QByteArray::number(i) +
                            "],\"table\":\"tmpstatus\"}");
        Machine machine(receiver.lwjs.serverPort(), messages, 400ms);
        const auto honest = [&] {
            QList<QByteArray> result;
            for (const QByteArray& message : receiver.received()) {
                if (message.contains("SN-HONEST"))
                    result.append(message);
            }
            std::sort(result.begin(), result.end());
            return result;
        };
        CORVANE_TRY_COMPARE_WITHIN(honest(), messages, 60000);
        QCOMPARE(machine.sent(), messages.size());
        for (const QList<QVariant>& args : receiver.spy)
            QCOMPARE(args.at(0).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
        QVERIFY(receiver.lwjs.connectionCount() <= 4);

        flood.stop();
        // The flood has stopped; no need to wait the whole quiet period for its end to be told.
        receiver.lwjs.setQuietPeriod(100ms);
        const QString ended = QStringLiteral("connections to make room for new ones");
        CORVANE_TRY_VERIFY(log.count(QtWarningMsg, ended) == 1);
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("connections are open, the most allowed")),
                 1);
        QCOMPARE(log.count(QtWarningMsg,
                           QStringLiteral("Closing connections to make room for new ones, "
                                          "those that have delivered no message first; the "
                                          "first from 127.0.23.1, ")),
                 1);
        QCOMPARE(log.count(QtWarningMsg, ended), 1);
    }

    // A socket that waits for a place reads what its peer sends, and sees the peer leave,
    // before the receiver takes it in: the message is still delivered, with its sender's
    // address, and the connection then goes like any other.
    void messageSentWhileWaitingIsDelivered_data()
    {
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<PeerLeaves>("peerLeaves");
        for (const bool kept : {false, true}) {
            const char* mode = kept ? "kept open" : "one message per connection";
            QTest::addRow("peer gone while waiting, %s", mode) << kept << PeerLeaves::WhileWaiting;
            QTest::addRow("peer goes as it is taken in, %s", mode) << kept << PeerLeaves::AsTakenIn;
            QTest::addRow("peer stays, %s", mode) << kept << PeerLeaves::Never;
        }
    }

    void messageSentWhileWaitingIsDelivered()
    {
        QFETCH(bool, noEagerTermination);
        QFETCH(PeerLeaves, peerLeaves);

        Receiver receiver(noEagerTermination, 0ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(4);
        // Nothing is closed to make room until the waiting socket holds the message: the grace
        // is long, and no address holds more than half of the places, which would lift it.
        receiver.lwjs.setEvictionGrace(1h);
        const QHostAddress flooding(QStringLiteral("127.0.23.1"));
        const QHostAddress other(QStringLiteral("127.0.23.2"));
        auto first = receiver.connect(flooding);
        auto second = receiver.connect(flooding);
        auto third = receiver.connect(other);
        auto fourth = receiver.connect(other);
        QVERIFY(first && second && third && fourth);
        for (const auto* holder : {&first, &second, &third, &fourth})
            send(**holder, c_halfMessage);
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), 4 * c_halfMessage.size());

        // Sent, and closed, while this thread is busy: the receiver sees it all at once.
        const QByteArray message = "{\"data\":[\"SN-WAITED\",3],\"table\":\"tmpstatus\"}";
        int machine = connectAndSend(receiver.lwjs.serverPort(), message);
        QVERIFY(machine >= 0);
        auto closeMachine = qScopeGuard([&] {
            if (machine >= 0)
                ::close(machine);
        });
        const auto leave = [&] {
            ::close(machine);
            machine = -1;
        };
        if (peerLeaves == PeerLeaves::WhileWaiting)
            leave();
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, message.size(),
                                              peerLeaves != PeerLeaves::WhileWaiting));
        QCOMPARE(receiver.spy.count(), 0);

        // Taken in at once.
        receiver.lwjs.setEvictionGrace(0ms);
        QCOMPARE(receiver.lwjs.peerWaiting(), false);
        if (peerLeaves == PeerLeaves::AsTakenIn) {
            // The receiver learns that the peer has gone before it comes to read what the socket
            // read while it waited.
            leave();
            QTcpSocket* taken = takenSocketWithUnread(receiver.lwjs);
            QVERIFY(taken);
            QVERIFY(taken->waitForDisconnected(CorvaneTest::deadline()));
        }
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        QCOMPARE(receiver.received(), QList<QByteArray>{message});
        QCOMPARE(receiver.spy.at(0).at(0).value<QHostAddress>(),
                 QHostAddress(QHostAddress::LocalHost));
        // One of the flooding address's connections made the room (taken in within the same
        // millisecond, they are equally old), and only one.
        const auto closed = [](const std::unique_ptr<QTcpSocket>& socket) {
            return socket->state() == QAbstractSocket::UnconnectedState;
        };
        CORVANE_TRY_VERIFY(closed(first) || closed(second));
        QVERIFY(!(closed(first) && closed(second)));
        QVERIFY(!closed(third) && !closed(fourth));
        // Closed after its message, or when its peer has gone; kept open only for a peer that
        // stays.
        const bool keptOpen = noEagerTermination && peerLeaves == PeerLeaves::Never;
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), keptOpen ? 4 : 3);
    }

    // Which connection is closed to make room for a new peer at the bound: one that only holds
    // its place before one that speaks (has delivered a message), and one that speaks only for a
    // newcomer that speaks too (has sent a whole message while it waited). Among equals, the
    // address with the most connections, and only for a newcomer whose address holds at least
    // two fewer. Nothing younger than the grace since it was accepted or delivered its last
    // message, unless its address holds more than half of the places and it only holds its
    // place.
    void makingRoom_data()
    {
        // Negative: the built-in grace.
        QTest::addColumn<int>("graceMs");
        // Addresses of the holders; " speaks" after one: it delivers a message, once all are
        // older than the grace; otherwise it holds half of one.
        QTest::addColumn<QStringList>("holders");
        // Empty: 127.0.0.1.
        QTest::addColumn<QString>("newcomerAddress");
        QTest::addColumn<bool>("newcomerSpeaks");
        // The holder closed for the new peer; negative: none, the new peer waits.
        QTest::addColumn<int>("closed");
        // The address of a peer that waits for a place before the new peer comes; none when
        // empty.
        QTest::addColumn<QString>("waitingFirst");

        const QString a = QStringLiteral("127.0.23.1");
        const QString b = QStringLiteral("127.0.23.2");
        const QString as = a + QStringLiteral(" speaks");
        const QString bs = b + QStringLiteral(" speaks");
        QTest::newRow("the only connection of its address, for a newcomer without a message")
            << 0 << QStringList{a, b} << QString() << false << -1 << QString();
        QTest::newRow("the only connection of its address, for a newcomer with a message")
            << 0 << QStringList{a, b} << QString() << true << 0 << QString();
        QTest::newRow("younger than the grace")
            << -1 << QStringList{a, a, b, b} << QString() << true << -1 << QString();
        QTest::newRow("a connection that speaks, between two messages")
            << 2000 << QStringList{as, as, bs, bs} << QString() << true << -1 << QString();
        QTest::newRow("the oldest of the address with the most")
            << 0 << QStringList{b, b, a, a, a} << QString() << true << 2 << QString();
        QTest::newRow("one that holds its place before one that speaks")
            << 0 << QStringList{as, as, as, b} << QString() << true << 3 << QString();
        QTest::newRow("one that speaks, for a newcomer without a message")
            << 0 << QStringList{as, as, bs, bs} << QString() << false << -1 << QString();
        QTest::newRow("one that speaks, for a newcomer with a message, when all speak")
            << 0 << QStringList{bs, as, as} << QString() << true << 1 << QString();
        QTest::newRow("not for a newcomer of the address")
            << 0 << QStringList{a, a, a} << a << false << -1 << QString();
        QTest::newRow("for a newcomer of an address that holds two fewer")
            << 0 << QStringList{b, a, a, a} << b << false << 1 << QString();
        // While another address waits, an address holds no more than half of the places with
        // connections that are younger than the grace.
        QTest::newRow("more than half of the places, younger than the grace")
            << 3600000 << QStringList{b, a, a, a} << QString() << true << 1 << QString();
        // The peer of the same address waits out the grace; the new peer does not wait with it.
        QTest::newRow("more than half of the places, behind a peer of that address")
            << 3600000 << QStringList{b, a, a, a} << QString() << true << 1 << a;
    }

    void makingRoom()
    {
        QFETCH(int, graceMs);
        QFETCH(QStringList, holders);
        QFETCH(QString, newcomerAddress);
        QFETCH(bool, newcomerSpeaks);
        QFETCH(int, closed);
        QFETCH(QString, waitingFirst);

        // Kept open, so that a holder that speaks stays.
        Receiver receiver(true, 0ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(holders.size());
        if (graceMs >= 0)
            receiver.lwjs.setEvictionGrace(std::chrono::milliseconds(graceMs));

        QElapsedTimer sinceFirst;
        sinceFirst.start();
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        QList<int> speaking;
        for (const QString& holder : qAsConst(holders)) {
            const QStringList parts = holder.split(QLatin1Char(' '));
            sockets.push_back(receiver.connect(QHostAddress(parts.first())));
            QVERIFY(sockets.back());
            // Accepted in this order.
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), int(sockets.size()));
            if (parts.size() > 1)
                speaking.append(int(sockets.size()) - 1);
            else
                send(*sockets.back(), c_halfMessage);
        }
        CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(),
                            qint64(sockets.size() - speaking.size()) * c_halfMessage.size());
        if (!speaking.isEmpty()) {
            // Older than the grace since they were accepted, with some room for the receiver's
            // clock, which started after the test's: only the grace since the message holds.
            CORVANE_TRY_VERIFY_WITHIN(sinceFirst.elapsed() > graceMs + 500, graceMs + 30000);
            for (const int i : qAsConst(speaking))
                send(*sockets.at(size_t(i)), "{\"a\":1}");
            CORVANE_TRY_COMPARE(receiver.spy.count(), speaking.size());
        }
        const int before = receiver.spy.count();
        std::unique_ptr<QTcpSocket> early;
        if (!waitingFirst.isEmpty()) {
            early = receiver.connect(QHostAddress(waitingFirst));
            QVERIFY(early);
            CORVANE_TRY_VERIFY(receiver.lwjs.peerWaiting());
        }

        const QByteArray message = "{\"newcomer\":1}";
        const QByteArray sent = newcomerSpeaks ? message : c_halfMessage;
        auto newcomer = receiver.connect(newcomerAddress.isEmpty() ? QHostAddress()
                                                                   : QHostAddress(newcomerAddress));
        QVERIFY(newcomer);
        send(*newcomer, sent);
        // A newcomer without a message is served when its half message has left the room for a
        // place, in place of the closed holder's, if that held one.
        const qint64 heldOnceServed = qint64(sockets.size() - speaking.size() +
                                             (closed >= 0 && !speaking.contains(closed) ? 0 : 1)) *
                                      c_halfMessage.size();
        const auto served = [&] {
            return newcomerSpeaks ? receiver.received().contains(message)
                                  : !waitingSocketHolds(receiver.lwjs, sent.size(), true) &&
                                        receiver.lwjs.unfinishedBytes() == heldOnceServed;
        };
        const auto open = [&] {
            QList<bool> result;
            for (const auto& socket : sockets)
                result.append(socket->state() == QAbstractSocket::ConnectedState);
            return result;
        };
        QList<bool> expectedOpen;
        for (int i = 0; i < int(sockets.size()); ++i)
            expectedOpen.append(i != closed);

        if (closed >= 0) {
            CORVANE_TRY_VERIFY(served());
            CORVANE_TRY_COMPARE(open(), expectedOpen);
            return;
        }
        // What the newcomer sent has reached its socket in the room, and the receiver has
        // decided: taking it in would have closed a holder at once.
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, sent.size(), true) || served());
        QVERIFY2(!served(), "a connection was closed to make room");
        QCOMPARE(open(), expectedOpen);
        QCOMPARE(receiver.spy.count(), before);
        QCOMPARE(receiver.lwjs.closingCount(), 0);
        // Served once a holder goes.
        sockets.front()->disconnectFromHost();
        CORVANE_TRY_VERIFY(!receiver.lwjs.peerWaiting());
        if (newcomerSpeaks)
            CORVANE_TRY_VERIFY(served());
        QCOMPARE(open().mid(1), expectedOpen.mid(1));
    }

    // A free place goes to a waiting socket that has read a whole message before one that holds
    // nothing, however many connections its address holds: a gateway that connects anew to
    // relay a machine's message is served before a flood spread over addresses of its own.
    void speakingPeerServedFirst()
    {
        Receiver receiver(true, 0ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(3);
        // Nothing is closed to make room: only the free place decides.
        receiver.lwjs.setEvictionGrace(1h);
        const QHostAddress gateway(QStringLiteral("127.0.23.1"));
        std::vector<std::unique_ptr<QTcpSocket>> relays;
        for (int i = 0; i < 2; ++i) {
            relays.push_back(receiver.connect(gateway));
            QVERIFY(relays.back());
            send(*relays.back(), "{\"relayed\":" + QByteArray::number(i) + "}");
            CORVANE_TRY_COMPARE(receiver.spy.count(), i + 1);
        }
        auto holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.2")));
        QVERIFY(holder);
        send(*holder, c_halfMessage);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 3);

        auto flood = receiver.connect(QHostAddress(QStringLiteral("127.0.23.3")));
        QVERIFY(flood);
        send(*flood, c_halfMessage);
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, c_halfMessage.size(), true));
        const QByteArray message = "{\"relayed\":2}";
        auto relay = receiver.connect(gateway);
        QVERIFY(relay);
        send(*relay, message);
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, message.size(), true));

        holder->disconnectFromHost();
        CORVANE_TRY_VERIFY(receiver.received().contains(message));
        QVERIFY(waitingSocketHolds(receiver.lwjs, c_halfMessage.size(), true));
    }

    // A gateway that relays several machines over kept-open connections pauses between its
    // messages: holding more than half of the places does not shorten the grace of a connection
    // that has delivered a message, as it does for one that only holds a place. The receiver's
    // clock is moved by hand past the short quiet and then past the grace.
    void deliveredConnectionKeepsTheGrace_data()
    {
        QTest::addColumn<bool>("holdersSpeak");
        QTest::newRow("holders that have delivered a message") << true;
        QTest::newRow("holders that only hold their places") << false;
    }

    void deliveredConnectionKeepsTheGrace()
    {
        QFETCH(bool, holdersSpeak);

        Receiver receiver(true, 0ms);
        QVERIFY(receiver.listening);
        qint64 now = 1000000;
        receiver.lwjs.setClock([&now] { return now; });
        receiver.lwjs.setMaxConnections(4);
        const QString a = QStringLiteral("127.0.23.1");
        const QString b = QStringLiteral("127.0.23.2");
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (const QString& address : {b, a, a, a}) {
            sockets.push_back(receiver.connect(QHostAddress(address)));
            QVERIFY(sockets.back());
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), int(sockets.size()));
            send(*sockets.back(), holdersSpeak ? QByteArray("{\"a\":1}") : c_halfMessage);
        }
        if (holdersSpeak)
            CORVANE_TRY_COMPARE(receiver.spy.count(), 4);
        else
            CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), 4 * c_halfMessage.size());

        const QByteArray message = "{\"newcomer\":1}";
        auto newcomer = receiver.connect();
        QVERIFY(newcomer);
        send(*newcomer, message);
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, message.size(), true));

        // Past the short quiet of a connection that only holds a place, within the grace.
        now += 600;
        receiver.lwjs.reconsider();
        QCOMPARE(receiver.lwjs.peerWaiting(), holdersSpeak);
        QCOMPARE(receiver.lwjs.closingCount(), holdersSpeak ? 0 : 1);
        if (!holdersSpeak)
            return;
        for (const auto& socket : sockets)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);

        // Past the grace: the one of the address with the most that has waited longest goes.
        now += 3000;
        receiver.lwjs.reconsider();
        QCOMPARE(receiver.lwjs.peerWaiting(), false);
        CORVANE_TRY_VERIFY(receiver.received().contains(message));
        CORVANE_TRY_COMPARE(sockets.at(1)->state(), QAbstractSocket::UnconnectedState);
        for (const size_t i : {size_t(0), size_t(2), size_t(3)})
            QCOMPARE(sockets.at(i)->state(), QAbstractSocket::ConnectedState);
    }

    // Reaching the bound is told once for a burst however often the count goes up and down,
    // and its end once, with the count of new connections that found it reached, when it has
    // gone unreached for the quiet period.
    void boundToldOncePerBurst()
    {
        LogCapture log;
        Receiver receiver(false, 0ms);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(2);
        // Far longer than the burst below takes.
        receiver.lwjs.setQuietPeriod(1h);
        const auto reached = [&] {
            return log.count(QtWarningMsg,
                             QStringLiteral("connections are open, the most allowed"));
        };
        const QString again = QStringLiteral("Accepting connections again");
        // One connection per address: none is ever closed to make room, a new peer waits.
        auto holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.1")));
        QVERIFY(holder);
        const QHostAddress second(QStringLiteral("127.0.23.2"));
        for (int i = 0; i < 3; ++i) {
            auto filling = receiver.connect(second);
            QVERIFY(filling);
            send(*filling, c_halfMessage);
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 2);
            auto waiting = receiver.connect();
            QVERIFY(waiting);
            send(*waiting, "{\"w\":" + QByteArray::number(i) + "}");
            CORVANE_TRY_VERIFY(receiver.lwjs.peerWaiting());
            // Its place goes to the waiting peer, which is gone as soon as its message is: below
            // the bound again.
            send(*filling, "1]}");
            CORVANE_TRY_COMPARE(receiver.spy.count(), 2 * (i + 1));
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        }
        QCOMPARE(reached(), 1);
        QCOMPARE(log.count(QtWarningMsg, again), 0);

        receiver.lwjs.setQuietPeriod(50ms);
        CORVANE_TRY_COMPARE(log.count(QtWarningMsg, again), 1);
        QCOMPARE(
            log.count(QtWarningMsg,
                      QStringLiteral("Accepting connections again (1 of at most 2 open); 3 new "
                                     "connections found the bound reached")),
            1);

        // The next burst is told anew.
        auto filling = receiver.connect(second);
        QVERIFY(filling);
        CORVANE_TRY_COMPARE(reached(), 2);
    }

    void refusesNullInterface()
    {
        Lwjs lwjs;
        lwjs.setListenInterface(QHostAddress());
        lwjs.setListenPort(0);
        bool ok = true;
        lwjs.start(&ok);
        QVERIFY(!ok);
        QCOMPARE(lwjs.serverPort(), quint16(0));
    }

    // Peers that wait for a place are accepted connections too: they are still served.
    void stopKeepsWaitingPeers()
    {
        LogCapture log;
        Receiver receiver(false, 0ms);
        receiver.lwjs.setMaxConnections(1);
        auto holder = receiver.connect();
        QVERIFY(holder);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        const QByteArray message = "{\"w\":1}";
        const int machine = connectAndSend(receiver.lwjs.serverPort(), message);
        QVERIFY(machine >= 0);
        ::close(machine);
        CORVANE_TRY_VERIFY(waitingSocketHolds(receiver.lwjs, message.size(), false));
        receiver.lwjs.stop();
        holder->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        QCOMPARE(receiver.received(), QList<QByteArray>{message});
        // Taken in from the room, not from the queue of a server that no longer listens.
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("while not listening")), 0);
    }

    void stopKeepsOpenConnections()
    {
        Receiver receiver(true, 0ms);
        auto client = receiver.connect();
        QVERIFY(client);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        receiver.lwjs.stop();
        QCOMPARE(receiver.lwjs.serverPort(), quint16(0));
        send(*client, "{\"a\":1}");
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLwjs)
#include "tst_lwjs.moc"
