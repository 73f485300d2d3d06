#include "curleasy.h"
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

// Uploads through the target: the window of uploads in flight, retries with back-off, the
// bounded queue, final failures.
class tst_UploadQueue : public QObject, protected OstrelFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { registerDatasetTypes(); }
    void init() { startCloud(); }
    void cleanup() { stopAndCheckLog(); }

    void transientFailuresAreRetried_data();
    void transientFailuresAreRetried();
    void rowsFailingAtRandomLeaveTheWindowToTheOthers();
    void outageHoldsTheWholeQueue_data();
    void outageHoldsTheWholeQueue();
    void uploadAnswerFollowsTheTargetsLogRules();
    void silentCloudIsGivenUpAndRetried();
    void steadyStreamKeepsItsConnections();
    void finalFailuresAreNotRetried_data();
    void finalFailuresAreNotRetried();
    void cloudDownForAWhileLosesNothing();
    void fullQueueDropsTheOldestRow();
    void manyUploadsInFlightAreWarnedAbout();
    void finishedTransfersCarryTheNextRows();
    void releasedBacklogAndNewRowsShareOneWindow();
    void silentCloudNeverTakesMoreThanTheWindow();
    void droppingIsToldOncePerBurst();
    void retriedRowsKeepTheirPlace();
    void inFlightCountAroundTheThresholdIsOneBurst();

private:
    // A first dataset of the machine, so its permission is known and its rows go straight to
    // the upload queue.
    bool allow(Ostrel* target, const QString& machine);
};

bool tst_UploadQueue::allow(Ostrel* target, const QString& machine)
{
    const int before = m_cloud->count("PUT");
    send(target, machine, state(0));
    return target->permission(machine) == Ostrel::Allowed &&
           QTest::qWaitFor([&] { return m_cloud->count("PUT") == before + 1; },
                           CorvaneTest::deadline()) &&
           QTest::qWaitFor([&] { return target->uploadQueue()->running() == 0; },
                           CorvaneTest::deadline());
}

void tst_UploadQueue::transientFailuresAreRetried_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("503 service unavailable") << 503;
    QTest::newRow("408 request timeout") << 408;
    QTest::newRow("429 too many requests") << 429;
}

void tst_UploadQueue::transientFailuresAreRetried()
{
    QFETCH(int, status);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    HttpStubReply unavailable;
    unavailable.status = status;
    m_cloud->script("PUT", "/api", unavailable);
    for (int i = 1; i <= 3; ++i)
        send(target, "Saw", state(i));
    CORVANE_TRY_COMPARE(storedStates(*m_cloud), range(0, 3));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    QCOMPARE(target->uploadQueue()->held(), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Server returned"), 0);
    QCOMPARE(
        m_log->count(QtDebugMsg, QStringLiteral("retrying later: server returned %1").arg(status)),
        1);
    // One failed row is no outage: the queue never held.
    QCOMPARE(m_log->count(QtWarningMsg, "reachable"), 0);

    // A retried row is the same row: same envelope, same timestamp.
    const QList<QByteArray> puts = m_cloud->rows();
    QCOMPARE(puts.size(), 5);
    QCOMPARE(QSet<QByteArray>(puts.cbegin(), puts.cend()).size(), 4);
}

void tst_UploadQueue::rowsFailingAtRandomLeaveTheWindowToTheOthers()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    UploadQueue* queue = target->uploadQueue();
    // A failed row waits longer than this test runs on any machine, so every row that is not
    // stored below is one that failed and waits alone.
    queue->setBackoff(3600 * 1000, 3600 * 1000);
    HttpStubReply unavailable;
    unavailable.status = 503;
    // A cloud that turns away 3 % of the rows at random. The seed fails some rows, but never
    // as many in a row as an outage takes, in whatever order the answers of a batch come back.
    m_cloud->failAtRandom("PUT", 0.03, unavailable, 7);
    int sent = 0;
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 1; i <= 20; ++i, ++sent)
            send(target, "Saw", state(1000 + sent));
        // The rows keep coming and keep being stored while the failed ones wait: none of
        // them waits in the queue behind a failed row.
        CORVANE_TRY_VERIFY2(queue->running() == 0 && queue->held() == queue->waitingAlone(),
                            qPrintable(QStringLiteral("batch %1: %2 running, %3 held, %4 of them "
                                                      "waiting alone")
                                           .arg(batch)
                                           .arg(queue->running())
                                           .arg(queue->held())
                                           .arg(queue->waitingAlone())));
        QCOMPARE(storedStates(*m_cloud).size() + queue->waitingAlone(), 1 + sent);
    }
    QCOMPARE(queue->waitingAlone(), m_cloud->randomFailures());
    QVERIFY2(queue->waitingAlone() > 0, "the seed failed no row");
    QVERIFY(!queue->isHolding());
    QCOMPARE(m_log->count(QtWarningMsg, "reachable"), 0);
}

void tst_UploadQueue::outageHoldsTheWholeQueue_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("holds");
    // Rows that waited their own back-off before the queue held, if it did.
    QTest::addColumn<int>("waitedAlone");
    const int outage = UploadQueue::c_failuresForOutage;
    QTest::newRow("one failure") << 1 << false << false << 1;
    QTest::newRow("fewer failures in a row than an outage")
        << outage - 1 << false << false << outage - 1;
    QTest::newRow("several failures in a row") << outage << false << true << outage - 1;
    QTest::newRow("every row in flight fails") << 3 * outage << false << true << outage - 1;
    QTest::newRow("connection refused") << 0 << true << true << 0;
}

void tst_UploadQueue::outageHoldsTheWholeQueue()
{
    QFETCH(int, failures);
    QFETCH(bool, refused);
    QFETCH(bool, holds);
    QFETCH(int, waitedAlone);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    target->uploadQueue()->setBackoff(1000, 2000);
    if (failures > 0) {
        HttpStubReply unavailable;
        unavailable.status = 503;
        m_cloud->script("PUT", "/api", unavailable, failures);
        // The rows that get through are answered only once every failure has come back, so
        // the failures come in a row however slow this machine is.
        HttpStubReply stored;
        stored.status = 201;
        stored.held = true;
        m_cloud->script("PUT", "/api", stored, -1);
    }
    if (refused)
        m_cloud->goDown();
    const int rows = qMax(failures, 3);
    for (int i = 1; i <= rows; ++i)
        send(target, "Saw", state(i));
    if (refused) {
        CORVANE_TRY_VERIFY(target->uploadQueue()->isHolding());
        QVERIFY(m_cloud->comeBack());
    } else {
        CORVANE_TRY_COMPARE(m_log->count(QtDebugMsg, "retrying later: server returned 503"),
                            failures);
        m_cloud->server().releaseHeld();
    }
    CORVANE_TRY_COMPARE(storedStates(*m_cloud), range(0, rows));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    QVERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(target->uploadQueue()->held(), 0);
    // An outage is told once, however many rows failed in it; a passing failure not at all.
    QCOMPARE(m_log->count(QtWarningMsg, "The cloud is not reachable, holding rows"), holds ? 1 : 0);
    QCOMPARE(m_log->count(QtWarningMsg, "The cloud is reachable again"), holds ? 1 : 0);
    QCOMPARE(m_log->count(QtDebugMsg, "Trying tmpstatus for Saw again in 1000 ms"), waitedAlone);
    if (failures > 0)
        QCOMPARE(m_log->count(QtDebugMsg, "retrying later: server returned 503"), failures);
}

void tst_UploadQueue::uploadAnswerFollowsTheTargetsLogRules()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    HttpStubReply stored;
    stored.status = 201;
    stored.body = "stored as 7";
    m_cloud->script("PUT", "/api", stored, -1);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_log->count(QtDebugMsg, "Upload response for Saw tmpstatus: stored as 7"),
                        1);

    // The target's debug lines switched off switch off the answer line too.
    const auto restore = qScopeGuard([] { QLoggingCategory::setFilterRules(c_testLogRules); });
    QLoggingCategory::setFilterRules(QStringLiteral("ostrel.debug=false"));
    send(target, "Saw", state(2));
    CORVANE_TRY_COMPARE(storedStates(*m_cloud), range(0, 2));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    QCOMPARE(m_log->count(QtDebugMsg, "Upload response for"), 1);
}

void tst_UploadQueue::finalFailuresAreNotRetried_data()
{
    QTest::addColumn<HttpStubReply>("reply");
    QTest::addColumn<QString>("machine");
    QTest::addColumn<QString>("expected");
    HttpStubReply reply;
    reply.status = 200;
    QTest::newRow("200 is no success") << reply << "Saw"
                                       << "Upload tmpstatus for Saw failed. Server returned 200";
    reply.status = 400;
    QTest::newRow("400") << reply << "Saw"
                         << "Upload tmpstatus for Saw failed. Server returned 400";
    QTest::newRow("placeholder in the machine name")
        << reply << "Saw %3"
        << "Upload tmpstatus for Saw %3 failed. Server returned 400";
    reply.status = 201;
    reply.body = QByteArray(1024 * 1024 + 1, 'x');
    QTest::newRow("oversized answer") << reply << "Saw"
                                      << "Upload tmpstatus for Saw failed. Curl returned";
    // Without a length the size is known only while the answer comes in.
    reply = HttpStubReply();
    reply.raw =
        "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n" + QByteArray(1024 * 1024 + 1, 'x');
    QTest::newRow("oversized answer without a length")
        << reply << "Saw"
        << "Upload tmpstatus for Saw failed. Curl returned";
}

void tst_UploadQueue::finalFailuresAreNotRetried()
{
    QFETCH(HttpStubReply, reply);
    QFETCH(QString, machine);
    QFETCH(QString, expected);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    m_cloud->script("PUT", "/api", reply);
    send(target, machine, state(1));
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, expected), 1);
    QCOMPARE(target->uploadQueue()->running(), 0);
    QCOMPARE(target->uploadQueue()->held(), 0);
    QVERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(m_cloud->count("PUT"), 1);
}

void tst_UploadQueue::cloudDownForAWhileLosesNothing()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    m_cloud->goDown();
    for (int i = 2; i <= 40; ++i)
        send(target, "Saw", state(i));
    // One of them may be out as a probe at any moment.
    CORVANE_TRY_VERIFY(target->uploadQueue()->held() >= 38);
    // Let the back-off grow a little while nobody answers.
    CORVANE_TRY_VERIFY(target->uploadQueue()->currentBackoffMs() >= 200);
    QVERIFY(m_cloud->comeBack());
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(1, 40));
    CORVANE_TRY_VERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Curl returned"), 0);
}

void tst_UploadQueue::fullQueueDropsTheOldestRow()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    // The cloud counts a row before its answer is out: going down before the answer arrived
    // would fail that upload and hold its row too.
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    target->uploadQueue()->setCapacity(3);
    // A back-off long enough that no probe takes a row out while the queue fills.
    target->uploadQueue()->setBackoff(1000, 1000);
    m_cloud->goDown();
    send(target, "Saw", state(2));
    CORVANE_TRY_COMPARE(target->uploadQueue()->held(), 1);
    for (int i = 3; i <= 6; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->held(), 3);
    // One line when dropping starts, one with the count once the cloud takes rows again.
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue full with 3 rows, dropping the oldest"), 1);
    for (int i = 7; i <= 9; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue full"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue dropped"), 0);
    QVERIFY(m_cloud->comeBack());
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({1, 7, 8, 9}));
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue dropped 5 rows"), 1);
}

void tst_UploadQueue::manyUploadsInFlightAreWarnedAbout()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    HttpStubReply slow;
    slow.status = 201;
    slow.delayMs = 1000;
    // The first dataset of a machine waits for its permission; the rest go out directly.
    send(target, "Saw", state(0));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    m_cloud->script("PUT", "/api", slow, -1);
    for (int i = 1; i <= 20; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->running(), 20);
    QCOMPARE(m_log->count(QtDebugMsg, "Currently uploading 19 datasets"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading 20 datasets"), 1);
    // More in flight are not told about one by one; the end of the burst says how many.
    target->uploadQueue()->setQuietPeriod(100);
    for (int i = 21; i <= 25; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->running(), 25);
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "down from at most 25"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading"), 2);
}

void tst_UploadQueue::finishedTransfersCarryTheNextRows()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    HttpStubReply refused;
    refused.status = 400;
    for (int i = 1; i <= 5; ++i) {
        if (i == 4)
            m_cloud->script("PUT", "/api", refused);
        send(target, "Saw", state(i));
        CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    }
    // Each row went out with its own body, also the one after a refused row, and all through
    // the one transfer that the first row made.
    QCOMPARE(m_cloud->rows().size(), 5);
    QCOMPARE(uploadedStates(*m_cloud), range(1, 5));
    QCOMPARE(target->uploadQueue()->findChildren<CurlEasy*>().size(), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload tmpstatus for Saw failed. Server returned 400"), 1);
    QCOMPARE(m_log->count(QtDebugMsg, "Upload tmpstatus for Saw succesful"), 4);
}

void tst_UploadQueue::silentCloudIsGivenUpAndRetried()
{
    // No overall limit for uploads, and a cloud that takes a row and stays silent.
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()},
                                         {"key", QString::fromUtf8(c_testKey)},
                                         {"timeout", "0"}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    target->setUploadStallSeconds(1);
    HttpStubReply silent;
    silent.delayMs = 60000;
    m_cloud->script("PUT", "/api", silent);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_log->count(QtDebugMsg, "retrying later: Timeout was reached"), 1);
    // Given up, held and sent again: the second try is answered.
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 2);
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    QVERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(m_log->count(QtDebugMsg, "Upload tmpstatus for Saw succesful"), 1);
}

void tst_UploadQueue::steadyStreamKeepsItsConnections()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Saw", state(0));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    // Rows side by side need connections side by side; the next rows find them open.
    HttpStubReply slow;
    slow.status = 201;
    slow.delayMs = 200;
    m_cloud->script("PUT", "/api", slow, -1);
    int opened = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 1; i <= 30; ++i)
            send(target, "Saw", state(round * 100 + i));
        QCOMPARE(target->uploadQueue()->running(), 30);
        CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
        if (round == 0)
            opened = m_cloud->server().connectionCount();
    }
    QVERIFY(opened >= 30);
    QCOMPARE(m_cloud->server().connectionCount(), opened);
    QCOMPARE(m_cloud->rows().size(), 91);
}

void tst_UploadQueue::releasedBacklogAndNewRowsShareOneWindow()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    const int window = UploadQueue::c_defaultMaxInFlight;
    QCOMPARE(window, int(UploadQueue::c_connectionCache));
    HttpStubReply slow;
    slow.status = 201;
    slow.delayMs = 800;
    m_cloud->script("PUT", "/api", slow, -1);
    HttpStubReply slowAnswer;
    slowAnswer.held = true;
    slowAnswer.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Planer", slowAnswer);

    // A new machine's datasets wait for its permission and are released together.
    QTimer::singleShot(50, this, [&] {
        for (int i = 101; i <= 130; ++i)
            send(target, "Planer", state(i));
        m_cloud->server().releaseHeld();
    });
    send(target, "Planer", state(100));
    QCOMPARE(target->uploadQueue()->running(), 31);
    // New rows take the free slots at once, and then wait behind each other.
    for (int i = 1; i <= 40; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->running(), window);
    QCOMPARE(target->uploadQueue()->held(), 71 - window);
    send(target, "Saw", state(41));
    QCOMPARE(target->uploadQueue()->held(), 72 - window);
    CORVANE_TRY_COMPARE(target->uploadQueue()->held(), 0);
    QVERIFY(target->uploadQueue()->running() <= window);
    QSet<int> expected = range(0, 41) + range(100, 130);
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), expected);
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);

    // Nothing of the backlog is left over: a burst of new rows fills the window at once.
    for (int i = 201; i <= 200 + window; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->running(), window);
    QCOMPARE(target->uploadQueue()->held(), 0);
    expected += range(201, 200 + window);
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), expected);
    QCOMPARE(m_cloud->rows().size(), expected.size());
    // The rows went over the connections the window keeps, the questions' besides.
    QVERIFY2(m_cloud->server().connectionCount() <= window + 2,
             qPrintable(QString::number(m_cloud->server().connectionCount())));
    QCOMPARE(m_log->count(QtWarningMsg, "reachable"), 0);
}

void tst_UploadQueue::silentCloudNeverTakesMoreThanTheWindow()
{
    // No time limit for uploads, and a cloud that takes rows and says nothing for a while.
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()},
                                         {"key", QString::fromUtf8(c_testKey)},
                                         {"timeout", "0"}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    QVERIFY(allow(target, "Saw"));
    const int window = UploadQueue::c_defaultMaxInFlight;
    HttpStubReply silent;
    silent.status = 201;
    silent.delayMs = 3000;
    m_cloud->script("PUT", "/api", silent, window);
    for (int i = 1; i <= 100; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->running(), window);
    QCOMPARE(target->uploadQueue()->held(), 100 - window);
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1 + window);
    QVERIFY(m_cloud->server().connectionCount() <= window + 1);
    // Once the cloud speaks, every row arrives.
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(0, 100));
    QCOMPARE(m_cloud->count("PUT"), 101);
}

void tst_UploadQueue::droppingIsToldOncePerBurst()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    const int capacity = 6;
    target->uploadQueue()->setCapacity(capacity);
    target->uploadQueue()->setMaxInFlight(1);
    HttpStubReply slow;
    slow.status = 201;
    slow.delayMs = 1000;
    m_cloud->script("PUT", "/api", slow, -1);
    // One row in flight, six waiting, five dropped.
    for (int i = 1; i <= 12; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->held(), capacity);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue full with 6 rows"), 1);
    // A row has gone out and made room for one: the queue is still full to the brim, so the
    // rows that come now are more of the same burst.
    CORVANE_TRY_VERIFY(target->uploadQueue()->held() < capacity);
    const int held = target->uploadQueue()->held();
    QVERIFY2(held > capacity / 2, qPrintable(QString::number(held)));
    for (int i = 13; i <= 15; ++i)
        send(target, "Saw", state(i));
    const int dropped = 5 + held + 3 - capacity;
    target->uploadQueue()->setMaxInFlight(UploadQueue::c_defaultMaxInFlight);
    CORVANE_TRY_COMPARE(target->uploadQueue()->held(), 0);
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue full"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue dropped"), 1);
    QCOMPARE(
        m_log->count(QtWarningMsg, QStringLiteral("Upload queue dropped %1 rows").arg(dropped)), 1);
    QCOMPARE(m_cloud->rows().size(), 1 + 15 - dropped);
}

void tst_UploadQueue::retriedRowsKeepTheirPlace()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    target->uploadQueue()->setMaxInFlight(3);
    m_cloud->goDown();
    // Three rows go out and fail, three wait behind them.
    for (int i = 1; i <= 6; ++i)
        send(target, "Saw", state(i));
    CORVANE_TRY_VERIFY(m_log->count(QtDebugMsg, "retrying later") >= 3);
    // One at a time from here, so the rows reach the cloud in the order they start.
    target->uploadQueue()->setMaxInFlight(1);
    QVERIFY(m_cloud->comeBack());
    CORVANE_TRY_COMPARE(m_cloud->rows().size(), 7);
    QList<int> order;
    for (const QByteArray& body : m_cloud->rows())
        order.append(QJsonDocument::fromJson(body).object().value("data").toArray().at(1).toInt());
    QCOMPARE(order, QList<int>({0, 1, 2, 3, 4, 5, 6}));
}

void tst_UploadQueue::inFlightCountAroundTheThresholdIsOneBurst()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    HttpStubReply fast;
    fast.status = 201;
    HttpStubReply slow = fast;
    // Held until the count has dipped and come back, however long that takes here.
    slow.held = true;
    m_cloud->script("PUT", "/api", fast, 15);
    m_cloud->script("PUT", "/api", slow, -1);
    // A dip well below the threshold that is over before the quiet period is the same burst
    // (the default period, longer than this test's steps on any machine).
    for (int i = 1; i <= UploadQueue::c_manyInFlight; ++i)
        send(target, "Saw", state(i));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), UploadQueue::c_manyInFlight - 15);
    for (int i = 1; i <= 15; ++i)
        send(target, "Saw", state(100 + i));
    QCOMPARE(target->uploadQueue()->running(), UploadQueue::c_manyInFlight);
    m_cloud->server().releaseHeld();
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    // The end comes once the count has stayed low for the quiet period.
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "down from at most 20"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading"), 2);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading 20 datasets"), 1);
}

QTEST_GUILESS_MAIN(tst_UploadQueue)
#include "tst_uploadqueue.moc"
