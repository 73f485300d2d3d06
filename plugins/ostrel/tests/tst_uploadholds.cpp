#include "ostrel.h"
#include "ostreltestsupport.h"
#include "uploadqueue.h"

#include "datasets/datasets.h"
#include "standincloud.h"
#include "tests/support/testdeadline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <random>

// The holds of the upload queue through the target, against the stand-in cloud: a machine the
// cloud keeps refusing holds only itself, the whole queue holds for an outage and its probe
// takes the machines in turn, failing machines of every kind leave the others' rows alone, and
// what the stop tells.
class tst_UploadHolds : public OstrelFixture
{
    Q_OBJECT

    // The rules with spans that need no waiting: a machine holds after its 8th different row
    // refused in a row, the queue once rows of two machines were refused and none stored.
    static HoldRules::Settings rulesWithoutSpans() { return {8, 0, 2, 0}; }
    // Rules whose spans are short enough for a test that pushes for seconds.
    static HoldRules::Settings shortRules() { return {16, 200, 2, 500}; }

private slots:
    void holdsFollowTheirCause_data();
    void holdsFollowTheirCause();
    void failingMachinesHoldUpNoOther_data();
    void failingMachinesHoldUpNoOther();
    void queueProbeTakesTheMachinesInTurn();
    void stopTellsNoPlansForLater();
};

void tst_UploadHolds::holdsFollowTheirCause_data()
{
    // Rows of the machines in `refused` meet a 503 (`times` times each, < 0: always); with
    // `down`, the cloud refuses connections instead.
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("down");
    // The line that tells the hold of the whole queue, empty when it must not hold, and the
    // machines held on their own.
    QTest::addColumn<QString>("queueLine");
    QTest::addColumn<QStringList>("heldMachines");
    QTest::newRow("one row refused once")
        << QStringList{"Edger"} << 3 << 1 << false << QString() << QStringList();
    QTest::newRow("one machine refused again and again")
        << QStringList{"Edger"} << 12 << -1 << false << QString() << QStringList{"Edger"};
    QTest::newRow("two machines refused, nothing stored")
        << QStringList{"Edger", "Saw"} << 12 << -1 << false
        << "The cloud refused the rows of 2 machines and stored none for 0 s, holding rows to "
           "upload them later"
        << QStringList{"Edger", "Saw"};
    QTest::newRow("connection refused")
        << QStringList{"Edger"} << 3 << 0 << true
        << "No connection to the cloud (Couldn't connect to server), holding rows to upload them "
           "later"
        << QStringList();
}

void tst_UploadHolds::holdsFollowTheirCause()
{
    QFETCH(QStringList, refused);
    QFETCH(int, rows);
    QFETCH(int, times);
    QFETCH(bool, down);
    QFETCH(QString, queueLine);
    QFETCH(QStringList, heldMachines);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    UploadQueue* queue = target->uploadQueue();
    queue->setHoldRules(rulesWithoutSpans());
    for (const QString& machine : refused)
        QVERIFY(allow(target, machine));
    HttpStubReply unavailable;
    unavailable.status = 503;
    for (const QString& machine : refused) {
        if (times != 0) {
            m_cloud->scriptBody("PUT", QStringLiteral(R"("data":["%1",)").arg(machine).toUtf8(),
                                unavailable, times);
        }
    }
    if (down)
        m_cloud->goDown();
    for (int i = 1; i <= rows; ++i) {
        for (const QString& machine : refused)
            send(target, machine, state(i));
    }
    if (!queueLine.isEmpty())
        CORVANE_TRY_VERIFY(queue->isHolding());
    for (const QString& machine : heldMachines)
        CORVANE_TRY_VERIFY(queue->isMachineHeld(machine));
    if (!heldMachines.isEmpty())
        CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "The cloud keeps refusing the rows"), 1);
    // Once the cloud takes the rows again, every one arrives and every hold ends.
    if (down)
        QVERIFY(m_cloud->comeBack());
    m_cloud->clearScripts();
    for (const QString& machine : refused)
        CORVANE_TRY_COMPARE(storedStates(*m_cloud, machine), range(0, rows));
    CORVANE_TRY_COMPARE(queue->held() + queue->running(), 0);
    QVERIFY(!queue->isHolding());
    for (const QString& machine : refused)
        QVERIFY(!queue->isMachineHeld(machine));

    // Each hold is told when it begins and when it ends, once.
    QCOMPARE(m_log->count(QtWarningMsg, "holding rows to upload them later"),
             queueLine.isEmpty() ? 0 : 1);
    if (!queueLine.isEmpty())
        QCOMPARE(m_log->count(QtWarningMsg, queueLine), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "The cloud answers again, the held rows follow"),
             queueLine.isEmpty() ? 0 : 1);
    const QStringList held = m_log->lines(QtWarningMsg).filter("The cloud keeps refusing");
    QCOMPARE(held.size(), heldMachines.isEmpty() ? 0 : 1);
    for (const QString& machine : heldMachines)
        // A machine's held table is named as one: the name with the table it holds.
        QVERIFY2(held.constFirst().contains(machine + " in tmpstatus (server returned 503)"),
                 qPrintable(held.constFirst()));
    if (!heldMachines.isEmpty()) {
        CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "The cloud takes the rows of"), 1);
        const QString released = m_log->lines(QtWarningMsg).filter("The cloud takes").constFirst();
        for (const QString& machine : heldMachines)
            QVERIFY2(released.contains(machine), qPrintable(released));
    }
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue"), 0);
}

void tst_UploadHolds::failingMachinesHoldUpNoOther_data()
{
    QTest::addColumn<int>("machines");
    // The first `failing` machines fail, always or at a random share of their rows.
    QTest::addColumn<int>("failing");
    QTest::addColumn<double>("share");
    QTest::addColumn<QString>("kind");
    // The healthy machines are idle for a while in the middle, while the failing ones push a
    // burst.
    QTest::addColumn<bool>("gap");
    std::mt19937 random(47);
    for (const QString kind : {"503", "500", "reset", "silence", "not HTTP", "no connection"}) {
        for (const double share : {1.0, 0.5}) {
            // A connection cannot be refused to one machine: the cloud goes away for all.
            if (kind == QLatin1String("no connection") && share < 1)
                continue;
            const int machines = 3 + int(random() % 4);
            const int pick = int(random() % 3);
            const int failing = pick == 0 ? 1 : (pick == 1 ? machines - 1 : machines);
            const bool gap = random() % 2 == 1;
            QTest::addRow("%s, %d of %d failing %s%s", qPrintable(kind), failing, machines,
                          share < 1 ? "at random" : "always",
                          gap ? ", a burst while the others idle" : "")
                << machines << failing << share << kind << gap;
        }
    }
}

void tst_UploadHolds::failingMachinesHoldUpNoOther()
{
    QFETCH(int, machines);
    QFETCH(int, failing);
    QFETCH(double, share);
    QFETCH(QString, kind);
    QFETCH(bool, gap);
    // A silent cloud's rows end in time-outs; the limit stays far above what a healthy row
    // takes on a busy machine, so no healthy row counts as refused.
    Ostrel* target = readyTarget(5);
    QVERIFY(target);
    UploadQueue* queue = target->uploadQueue();
    queue->setHoldRules(shortRules());
    QStringList names;
    for (int i = 0; i < machines; ++i) {
        names << QStringLiteral("M%1").arg(i);
        QVERIFY(allow(target, names.last()));
    }
    const bool down = kind == QLatin1String("no connection");
    if (down)
        failing = 0;
    HttpStubReply reply;
    if (kind == QLatin1String("503") || kind == QLatin1String("500")) {
        reply.status = kind.toInt();
    } else if (kind == QLatin1String("reset")) {
        reply.drop = true;
    } else if (kind == QLatin1String("silence")) {
        reply.status = 201;
        reply.delayMs = 60 * 1000;
    } else if (kind == QLatin1String("not HTTP")) {
        reply.raw = "Service restarting\r\n\r\n";
        reply.close = true;
    }
    m_cloud->failAtRandom("PUT", 0, reply, 3);
    for (int i = 0; i < failing; ++i) {
        const QByteArray body = QStringLiteral(R"("data":["%1",)").arg(names.at(i)).toUtf8();
        if (share < 1)
            m_cloud->scriptBodyAtRandom("PUT", body, share, reply);
        else
            m_cloud->scriptBody("PUT", body, reply, -1);
    }
    // Every machine failing always, the cloud down, or the healthy machines idle while several
    // fail: from here nothing tells the cloud from one that takes no row, and the queue may hold.
    const bool outage = down || (share >= 1 && (failing == machines || (gap && failing >= 2)));

    QVector<int> sent(machines, 0);
    const auto push = [&](int machine, int count) {
        for (int i = 0; i < count; ++i)
            send(target, names.at(machine), state(++sent[machine]));
    };
    const auto healthyStored = [&] {
        for (int i = failing; i < machines; ++i) {
            if (storedStates(*m_cloud, names.at(i)) != range(0, sent.at(i)))
                return false;
        }
        return true;
    };
    for (int batch = 0; batch < 10; ++batch) {
        const bool idle = gap && batch >= 3 && batch <= 5;
        for (int i = 0; i < failing; ++i)
            push(i, idle && batch == 3 ? 20 : 3);
        if (down && batch == 4)
            m_cloud->goDown();
        if (!idle) {
            for (int i = failing; i < machines; ++i)
                push(i, 3);
        } else {
            // The idle time itself is the input here, not a wait for a result.
            QTest::qWait(300);
        }
        if (down && batch == 4)
            CORVANE_TRY_VERIFY(queue->isHolding());
        if (down && batch == 6)
            QVERIFY(m_cloud->comeBack());
        // The healthy machines' rows are stored while the others fail, without the queue
        // holding for them.
        if (!down || batch < 4 || batch >= 6) {
            CORVANE_TRY_VERIFY2(healthyStored(), qPrintable(QStringLiteral("batch %1").arg(batch)));
        }
        if (!outage)
            QVERIFY2(!queue->isHolding(), qPrintable(QStringLiteral("batch %1").arg(batch)));
        for (int i = failing; i < machines; ++i)
            QVERIFY(!queue->isMachineHeld(names.at(i)));
    }

    // Holds are told only for an outage, at most its begin and its end; a machine is told held
    // only when it fails always.
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue full"), 0);
    const int queueLines = m_log->count(QtWarningMsg, "holding rows to upload them later") +
                           m_log->count(QtWarningMsg, "The cloud answers again");
    QVERIFY2(queueLines <= (outage ? 2 : 0), qPrintable(QString::number(queueLines)));
    for (const QString& line : m_log->lines(QtWarningMsg).filter("The cloud keeps refusing")) {
        QVERIFY2(share >= 1, qPrintable(line));
        for (int i = failing; i < machines; ++i)
            QVERIFY2(!line.contains(names.at(i) + " in "), qPrintable(line));
    }

    // Once the cloud takes every row, every row arrives and the holds end.
    m_cloud->clearScripts();
    for (int i = 0; i < machines; ++i)
        CORVANE_TRY_COMPARE(storedStates(*m_cloud, names.at(i)), range(0, sent.at(i)));
    CORVANE_TRY_COMPARE(queue->held() + queue->running(), 0);
    QVERIFY(!queue->isHolding());
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Curl returned"), 0);
}

void tst_UploadHolds::queueProbeTakesTheMachinesInTurn()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    UploadQueue* queue = target->uploadQueue();
    queue->setHoldRules(rulesWithoutSpans());
    const int baseMs = 50;
    const int longestMs = 8 * baseMs;
    queue->setBackoff(baseMs, longestMs);
    for (const QString machine : {"Edger", "Saw", "Planer"})
        QVERIFY(allow(target, machine));
    HttpStubReply unavailable;
    unavailable.status = 503;
    m_cloud->scriptBody("PUT", R"("data":["Edger",)", unavailable, -1);
    m_cloud->scriptBody("PUT", R"("data":["Saw",)", unavailable, -1);
    for (int i = 1; i <= 8; ++i) {
        send(target, "Edger", state(i));
        send(target, "Saw", state(i));
    }
    CORVANE_TRY_VERIFY(queue->isHolding());
    // Every first try has been answered: from here on only probes go.
    CORVANE_TRY_VERIFY(m_cloud->count("PUT") >= 3 + 16 && queue->running() <= 1);
    // One probe per back-off, Edger's and Saw's in turn; the back-off doubles after each round
    // until it is the longest.
    const int heldAt = m_cloud->count("PUT");
    CORVANE_TRY_VERIFY(m_cloud->count("PUT") >= heldAt + 8);
    QList<HttpStubRequest> probes = m_cloud->requests("PUT").mid(heldAt);
    const auto machineOf = [](const HttpStubRequest& request) {
        return QJsonDocument::fromJson(request.body).object().value("data").toArray().at(0);
    };
    QStringList order;
    for (const HttpStubRequest& probe : probes)
        order << machineOf(probe).toString();
    for (int i = 1; i < probes.size(); ++i) {
        QVERIFY2(machineOf(probes.at(i)) != machineOf(probes.at(i - 1)),
                 qPrintable("a machine had two probes in a row while another had rows waiting: " +
                            order.join(' ')));
    }
    CORVANE_TRY_COMPARE(queue->currentBackoffMs(), longestMs);
    QVERIFY(queue->running() <= 1);

    // Planer was not refused in this outage: its row is the next probe, after the shortest
    // back-off, not the longest, and the hold ends with it.
    const int sentAt = m_cloud->count("PUT");
    send(target, "Planer", state(1));
    CORVANE_TRY_COMPARE(storedStates(*m_cloud, "Planer"), QSet<int>({0, 1}));
    CORVANE_TRY_VERIFY(!queue->isHolding());
    probes = m_cloud->requests("PUT").mid(sentAt);
    int before = 0;
    while (!probes.at(before).body.contains(R"("data":["Planer",1])"))
        ++before;
    // At most the probe that was out already.
    QVERIFY2(before <= 1, qPrintable(QString::number(before)));
    QCOMPARE(m_log->count(QtWarningMsg, "holding rows to upload them later"), 1);
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "The cloud answers again"), 1);
}

void tst_UploadHolds::stopTellsNoPlansForLater()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Edger"));
    UploadQueue* queue = target->uploadQueue();
    queue->setBackoff(10, 40);
    // Lines gathered now would be told only after the stop.
    queue->setLineIntervals(60 * 1000, 60 * 1000);
    HttpStubReply broken;
    broken.status = 500;
    m_cloud->scriptBody("PUT", R"("data":["Edger",)", broken, -1);
    send(target, "Edger", state(1));
    send(target, "Edger", state(2));
    CORVANE_TRY_VERIFY(m_log->count(QtDebugMsg, "Trying tmpstatus for Edger again in 40 ms") >= 2);
    m_target.reset();
    // The stop says what is lost, and nothing about trying again.
    QCOMPARE(m_log->count(QtWarningMsg, "Stopping with 2 rows not uploaded yet"), 1);
    QCOMPARE(m_log->count("tried again"), 0);
    QCOMPARE(m_log->count("Rows still failing"), 0);
}

QTEST_GUILESS_MAIN(tst_UploadHolds)
#include "tst_uploadholds.moc"
