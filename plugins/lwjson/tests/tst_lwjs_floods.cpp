// Honest machines beside floods of every shape: whatever the flood's peers do to hold the
// receiver's places and its waiting room, every message of an honest machine arrives within a
// few seconds, in every shape machines come in.
#include "lwjs.h"
#include "lwjspeers.h"
#include "tests/support/testdeadline.h"

#include <QLoggingCategory>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>

using namespace std::chrono_literals;
using namespace LwjsTest;

namespace {
// Small, so that the flood below fills the places, the room and the system's queue behind them.
constexpr int c_places = 12;
constexpr int c_room = 6;
constexpr int c_floodPeers = 30;

struct FloodPlan
{
    // Addresses of the flood, and peers from each.
    int addresses;
    int perAddress;
    FloodShape shape;
    bool reconnecting;
};
} // namespace

Q_DECLARE_METATYPE(FloodShape)
Q_DECLARE_METATYPE(HonestMachine::Shape)

class TestLwjsFloods : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false\nlwjs.warning=false"));
        qRegisterMetaType<QHostAddress>();
    }

    void honestMessagesArriveBesideAFlood_data()
    {
        QTest::addColumn<int>("floodAddresses");
        QTest::addColumn<int>("perAddress");
        QTest::addColumn<FloodShape>("floodShape");
        QTest::addColumn<bool>("reconnecting");
        QTest::addColumn<HonestMachine::Shape>("honestShape");

        const struct
        {
            const char* name;
            FloodPlan plan;
        } floods[] = {
            {"one address, half messages, reconnecting",
             {1, c_floodPeers, FloodShape::HalfMessage, true}},
            {"2 each from many addresses, half messages, reconnecting",
             {c_floodPeers / 2, 2, FloodShape::HalfMessage, true}},
            {"1 each from many addresses, half messages, holding",
             {c_floodPeers, 1, FloodShape::HalfMessage, false}},
            {"2 each from many addresses, blanks",
             {c_floodPeers / 2, 2, FloodShape::Blanks, false}},
            {"one address, trickled bytes, reconnecting",
             {1, c_floodPeers, FloodShape::TrickledBytes, true}},
            {"1 each from many addresses, big unfinished messages, reconnecting",
             {c_floodPeers, 1, FloodShape::BigUnfinished, true}},
            {"1 each from many addresses, silent, reconnecting",
             {c_floodPeers, 1, FloodShape::Silent, true}},
        };
        const std::pair<HonestMachine::Shape, const char*> machines[] = {
            {HonestMachine::Shape::ConnectionPerMessage, "a connection per message"},
            {HonestMachine::Shape::Gateway, "a kept-open gateway"},
            {HonestMachine::Shape::LateFirstMessage, "a late first message"},
            {HonestMachine::Shape::NeverLooks, "a machine that never looks"},
        };
        for (const auto& flood : floods) {
            for (const auto& machine : machines) {
                QTest::addRow("%s; %s", flood.name, machine.second)
                    << flood.plan.addresses << flood.plan.perAddress << flood.plan.shape
                    << flood.plan.reconnecting << machine.first;
            }
        }
    }

    void honestMessagesArriveBesideAFlood()
    {
        QFETCH(int, floodAddresses);
        QFETCH(int, perAddress);
        QFETCH(FloodShape, floodShape);
        QFETCH(bool, reconnecting);
        QFETCH(HonestMachine::Shape, honestShape);

        const bool keptOpen = honestShape != HonestMachine::Shape::ConnectionPerMessage;
        // The default time-out: no flood peer is closed by it while a row runs, so only the rule
        // for whom to serve and whom to close makes room.
        Receiver receiver(keptOpen, 10s);
        QVERIFY(receiver.listening);
        receiver.lwjs.setMaxConnections(c_places);
        receiver.lwjs.setMaxWaiting(c_room);
        // The big unfinished messages pass it, and are closed for it.
        receiver.lwjs.setMessageBudget(1000000);
        const quint16 port = receiver.lwjs.serverPort();

        Flood flood(loopbackAddresses(31, floodAddresses), perAddress, port, floodShape,
                    reconnecting);
        QVERIFY(flood.bound);
        CORVANE_TRY_COMPARE(receiver.lwjs.connectionCount(), c_places);
        CORVANE_TRY_COMPARE(receiver.lwjs.waitingCount(), c_room);

        QHash<int, qint64> delays;
        QObject::connect(&receiver.lwjs, &Lwjs::dataReceived, &receiver.lwjs,
                         [&](const QHostAddress&, const QVariantMap& data) {
                             const QVariantList row = data.value(QStringLiteral("data")).toList();
                             const QString serial = row.value(0).toString();
                             if (!serial.startsWith(QLatin1String("SN-HONEST-")))
                                 return;
                             delays.insert(serial.mid(10).toInt(),
                                           HonestMachine::steadyMs() - row.value(1).toLongLong());
                         });

        constexpr int c_messages = 10;
        // Past the grace a connection gets before it may be closed to make room.
        const auto lateBy = honestShape == HonestMachine::Shape::LateFirstMessage ? 3500ms : 0ms;
        const QByteArray machineAddress = "127.40.0.1";
        HonestMachine machine(honestShape, port, machineAddress, c_messages, 300ms, lateBy);
        CORVANE_TRY_VERIFY_WITHIN(machine.done() && delays.size() >= machine.sent().size(), 60000);

        QList<int> sent = machine.sent();
        QList<int> received = delays.keys();
        std::sort(sent.begin(), sent.end());
        std::sort(received.begin(), received.end());
        QCOMPARE(sent.size(), c_messages);
        QCOMPARE(received, sent);
        // A flood that has only just taken every place makes the first message wait for the room's
        // grace and the places' (1 s and 3 s); a rule that served the flood first kept machines
        // waiting until it ended.
        const qint64 longest = *std::max_element(delays.cbegin(), delays.cend());
        QVERIFY2(longest <= CorvaneTest::deadline(8000),
                 qPrintable(QStringLiteral("longest delay %1 ms").arg(longest)));
        // Bounds hold meanwhile.
        QVERIFY(receiver.lwjs.connectionCount() <= c_places);
        QVERIFY(receiver.lwjs.closingCount() <= c_places);
        QVERIFY(receiver.lwjs.waitingCount() <= c_room);
        flood.stop();
    }
};

QTEST_GUILESS_MAIN(TestLwjsFloods)
#include "tst_lwjs_floods.moc"
