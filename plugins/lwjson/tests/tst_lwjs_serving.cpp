// Whom the receiver serves and for how long: a socket of the waiting room hands on its first
// message at once, kept-open sockets wait for places that are yielded in turns, and peers that
// wait are served first by what they have done; the bound is told once for a burst.
#include "lwjs.h"
#include "lwjspeers.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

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

class TestLwjsServing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        qRegisterMetaType<QHostAddress>();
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
        const QString ended = QStringLiteral("connections in all yielded their places");
        // In the one-message mode the machine's sockets hand on their messages from the room
        // and need no place.
        if (!noEagerTermination) {
            QCOMPARE(log.count(QtWarningMsg, QStringLiteral("connections yield")), 0);
            return;
        }
        CORVANE_TRY_VERIFY(log.count(QtWarningMsg, ended) == 1);
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("connections are open, the most allowed")),
                 1);
        QCOMPARE(log.count(QtWarningMsg,
                           QStringLiteral("Peers wait for a place: connections yield theirs in "
                                          "turns, those that delivered no datasets first; the "
                                          "first from 127.0.23.1, ")),
                 1);
        QCOMPARE(log.count(QtWarningMsg, ended), 1);
    }

    // A socket that waits in the room hands its first message on as soon as it is whole, with
    // its sender's address, however long every place stays taken, and whether its peer has gone
    // or stays. In the one-message mode that is all, and so it is for a peer that has gone; kept
    // open for a peer that stays, it then waits for a place to read on, and takes the one that
    // the address holding more than its share yields after 1 s. The clock is moved by hand.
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

        auto clock = std::make_shared<ManualClock>();
        Receiver receiver(noEagerTermination, 0ms, clock);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(4);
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
        CORVANE_TRY_COMPARE(receiver.spy.count(), 1);
        QCOMPARE(receiver.received(), QList<QByteArray>{message});
        QCOMPARE(receiver.spy.at(0).at(0).value<QHostAddress>(),
                 QHostAddress(QHostAddress::LocalHost));
        const auto closed = [](const std::unique_ptr<QTcpSocket>& socket) {
            return socket->state() == QAbstractSocket::UnconnectedState;
        };
        QCOMPARE(receiver.lwjs.connectionCount(), 4);
        // Done with: no place was needed, nor, kept open, for a peer that has gone.
        if (!noEagerTermination || peerLeaves == PeerLeaves::WhileWaiting) {
            CORVANE_TRY_VERIFY(!receiver.lwjs.peerWaiting());
            QVERIFY(!closed(first) && !closed(second) && !closed(third) && !closed(fourth));
            return;
        }

        // Kept open, it waits for a place to read on. The flooding address holds more than its
        // share (four places for three addresses): after 1 s its connection held longest
        // yields, and only that one.
        QVERIFY(receiver.lwjs.peerWaiting());
        clock->advance(999);
        QVERIFY(receiver.lwjs.peerWaiting());
        clock->advance(1);
        QCOMPARE(receiver.lwjs.peerWaiting(), false);
        CORVANE_TRY_VERIFY(closed(first));
        QVERIFY(!closed(second) && !closed(third) && !closed(fourth));
        if (peerLeaves == PeerLeaves::AsTakenIn)
            leave();
        if (peerLeaves == PeerLeaves::Never) {
            const QByteArray next = "{\"data\":[\"SN-WAITED\",4],\"table\":\"tmpstatus\"}";
            QVERIFY(sendAll(machine, next));
            CORVANE_TRY_COMPARE(receiver.received(), (QList<QByteArray>{message, next}));
        }
        // Closed when its peer has gone; kept open for a peer that stays.
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(),
                            peerLeaves == PeerLeaves::Never ? 4 : 3);
    }

    // Which connection yields its place to a peer waiting at the bound, and when. While the
    // peer waits, a connection may yield once it has held its place for 1 s if none of its
    // messages became datasets (an empty object does not) or its address holds more than its
    // share (the places divided by the addresses that hold or want them), and otherwise once it
    // has held it for its slice of 2 s. Of those that may, one that delivered nothing goes
    // first, then one of an address over its share, then one of the address holding the most,
    // then the one held longest. The clock is moved by hand.
    void yielding_data()
    {
        // Addresses of the holders, in the order taken in; " speaks" after one: it delivers a
        // message; " empty": it sends an empty object; otherwise it holds half of a message.
        QTest::addColumn<QStringList>("holders");
        // Empty: 127.0.0.1.
        QTest::addColumn<QString>("newcomerAddress");
        // When, after all were taken in, one yields, and which.
        QTest::addColumn<int>("yieldsAfter");
        QTest::addColumn<int>("yielding");

        const QString a = QStringLiteral("127.0.23.1");
        const QString b = QStringLiteral("127.0.23.2");
        const QString c = QStringLiteral("127.0.23.3");
        const QString d = QStringLiteral("127.0.23.4");
        const auto speaks = [](const QString& address) { return address + " speaks"; };
        QTest::newRow("delivered nothing, after the grace")
            << QStringList{a, b} << QString() << 1000 << 0;
        QTest::newRow("the address holding the most first")
            << QStringList{b, b, a, a, a} << QString() << 1000 << 2;
        QTest::newRow("one that delivered nothing before one over its share")
            << QStringList{speaks(a), speaks(a), speaks(a), b} << QString() << 1000 << 3;
        QTest::newRow("an empty object is no delivery")
            << QStringList{a + " empty", speaks(b)} << QString() << 1000 << 0;
        QTest::newRow("within their shares, after the slice")
            << QStringList{speaks(a), speaks(b), speaks(c), speaks(d)}
            << QStringLiteral("127.0.23.5") << 2000 << 0;
        QTest::newRow("over its share, after the grace")
            << QStringList{speaks(b), speaks(a), speaks(a), speaks(a)} << c << 1000 << 1;
        // The newcomer's own address is not over its share for it: the slice, and then the
        // address holding the most.
        QTest::newRow("over its share, for a newcomer of the address")
            << QStringList{speaks(b), speaks(a), speaks(a), speaks(a)} << a << 2000 << 1;
    }

    void yielding()
    {
        QFETCH(QStringList, holders);
        QFETCH(QString, newcomerAddress);
        QFETCH(int, yieldsAfter);
        QFETCH(int, yielding);

        auto clock = std::make_shared<ManualClock>();
        // Kept open, so that a holder that speaks stays.
        Receiver receiver(true, 0ms, clock);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(holders.size());
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        int messages = 0;
        qint64 unfinished = 0;
        for (const QString& holder : qAsConst(holders)) {
            const QStringList parts = holder.split(QLatin1Char(' '));
            sockets.push_back(receiver.connect(QHostAddress(parts.first())));
            QVERIFY(sockets.back());
            // Taken in in this order.
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), int(sockets.size()));
            const QString what = parts.value(1);
            send(*sockets.back(), what == QLatin1String("speaks")  ? QByteArray("{\"a\":1}")
                                  : what == QLatin1String("empty") ? QByteArray("{}")
                                                                   : c_halfMessage);
            if (what.isEmpty())
                unfinished += c_halfMessage.size();
            else
                ++messages;
            CORVANE_TRY_COMPARE(receiver.spy.count(), messages);
            CORVANE_TRY_COMPARE(receiver.lwjs.unfinishedBytes(), unfinished);
        }

        // Its first message goes on at once; it waits for a place to read on.
        const QByteArray message = "{\"newcomer\":1}";
        auto newcomer = receiver.connect(newcomerAddress.isEmpty() ? QHostAddress()
                                                                   : QHostAddress(newcomerAddress));
        QVERIFY(newcomer);
        send(*newcomer, message);
        CORVANE_TRY_VERIFY(receiver.received().contains(message));
        QVERIFY(waitingSocketHolds(receiver.lwjs, message.size(), true));

        const auto open = [&] {
            QList<bool> result;
            for (const auto& socket : sockets)
                result.append(socket->state() == QAbstractSocket::ConnectedState);
            return result;
        };
        QList<bool> allOpen;
        for (int i = 0; i < holders.size(); ++i)
            allOpen.append(true);
        clock->advance(yieldsAfter - 1);
        QCOMPARE(receiver.lwjs.closingCount(), 0);
        QVERIFY(receiver.lwjs.peerWaiting());
        QCOMPARE(open(), allOpen);

        clock->advance(1);
        QCOMPARE(receiver.lwjs.closingCount(), 1);
        QVERIFY(!receiver.lwjs.peerWaiting());
        // At its place it reads on.
        const QByteArray next = "{\"newcomer\":2}";
        send(*newcomer, next);
        CORVANE_TRY_VERIFY(receiver.received().contains(next));
        QList<bool> expectedOpen = allOpen;
        expectedOpen[yielding] = false;
        CORVANE_TRY_COMPARE(open(), expectedOpen);
    }

    // A free place goes to a waiting socket that has handed on its first message before one that
    // holds nothing, however many connections its address holds: a gateway that connects anew to
    // relay a machine's messages reads on before a flood spread over addresses of its own. The
    // clock stands still: no place is yielded, only the free place decides.
    void speakingPeerServedFirst()
    {
        Receiver receiver(true, 0ms, std::make_shared<ManualClock>());
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(3);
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
        // Its first message goes on at once; it waits for a place to read on.
        CORVANE_TRY_VERIFY(receiver.received().contains(message));
        QVERIFY(waitingSocketHolds(receiver.lwjs, message.size(), true));

        holder->disconnectFromHost();
        const QByteArray next = "{\"relayed\":3}";
        send(*relay, next);
        CORVANE_TRY_VERIFY(receiver.received().contains(next));
        QVERIFY(waitingSocketHolds(receiver.lwjs, c_halfMessage.size(), true));
    }

    // Reaching the bound is told once for a burst however often the count goes up and down,
    // and its end once, with the count of new connections that found it reached, when it has
    // gone unreached for the quiet period.
    void boundToldOncePerBurst()
    {
        LogCapture log;
        // The clock stands still while the burst goes on: no place is yielded, and the quiet
        // period of 10 s passes only when moved on.
        auto clock = std::make_shared<ManualClock>();
        Receiver receiver(false, 0ms, clock);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(2);
        const auto reached = [&] {
            return log.count(QtWarningMsg,
                             QStringLiteral("connections are open, the most allowed"));
        };
        const QString again = QStringLiteral("Accepting connections again");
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
            // Handed on from the room while both places are held.
            CORVANE_TRY_COMPARE(receiver.spy.count(), 2 * i + 1);
            // Below the bound again.
            send(*filling, "1]}");
            CORVANE_TRY_COMPARE(receiver.spy.count(), 2 * (i + 1));
            CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        }
        QCOMPARE(reached(), 1);
        QCOMPARE(log.count(QtWarningMsg, again), 0);

        clock->advance(9999);
        QCOMPARE(log.count(QtWarningMsg, again), 0);
        clock->advance(1);
        QCOMPARE(log.count(QtWarningMsg, again), 1);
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

    // Peers that wait for a place are accepted connections too: they are still served when the
    // datasource stops listening. The clock stands still: no place is yielded.
    void stopKeepsWaitingPeers()
    {
        Receiver receiver(true, 0ms, std::make_shared<ManualClock>());
        receiver.lwjs.setMaxConnections(1);
        auto holder = receiver.connect(QHostAddress(QStringLiteral("127.0.23.1")));
        QVERIFY(holder);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), 1);
        const QByteArray first = "{\"w\":1}";
        const QByteArray second = "{\"w\":2}";
        const int machine = connectAndSend(receiver.lwjs.serverPort(), first + second);
        QVERIFY(machine >= 0);
        auto closeMachine = qScopeGuard([&] { ::close(machine); });
        CORVANE_TRY_COMPARE(receiver.received(), QList<QByteArray>{first});
        QVERIFY(receiver.lwjs.peerWaiting());
        receiver.lwjs.stop();
        holder->disconnectFromHost();
        CORVANE_TRY_COMPARE(receiver.received(), (QList<QByteArray>{first, second}));
    }
};

QTEST_GUILESS_MAIN(TestLwjsServing)
#include "tst_lwjs_serving.moc"
