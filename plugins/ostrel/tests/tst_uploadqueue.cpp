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

// Uploads through the target: the window of uploads in flight, the bounded queue, reused
// transfers and connections, the order of retried rows.
class tst_UploadQueue : public OstrelFixture
{
    Q_OBJECT

private slots:
    void uploadAnswerFollowsTheTargetsLogRules();
    void fullQueueDropsTheOldestRow();
    void manyUploadsInFlightAreWarnedAbout();
    void finishedTransfersCarryTheNextRows();
    void steadyStreamKeepsItsConnections();
    void releasedBacklogAndNewRowsShareOneWindow();
    void silentCloudNeverTakesMoreThanTheWindow();
    void droppingIsToldOncePerBurst();
    void retriedRowsKeepTheirPlace();
    void inFlightCountAroundTheThresholdIsOneBurst();
};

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
    QVERIFY(allow(target, "Saw"));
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
    QVERIFY(allow(target, "Saw"));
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
    QCOMPARE(m_cloud->rows().size(), 6);
    QCOMPARE(uploadedStates(*m_cloud), range(0, 5));
    QCOMPARE(target->uploadQueue()->findChildren<CurlEasy*>().size(), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload tmpstatus for Saw failed. Server returned 400"), 1);
    QCOMPARE(m_log->count(QtDebugMsg, "Upload tmpstatus for Saw succesful"), 5);
}

void tst_UploadQueue::steadyStreamKeepsItsConnections()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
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
    const int window = 64;
    QCOMPARE(int(UploadQueue::c_connectionCache), window);
    HttpStubReply slow;
    slow.status = 201;
    slow.delayMs = 800;
    m_cloud->script("PUT", "/api", slow, -1);
    HttpStubReply slowAnswer;
    slowAnswer.held = true;
    slowAnswer.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Planer", slowAnswer);

    // A new machine's datasets wait for its permission and are released together.
    for (int i = 100; i <= 130; ++i)
        send(target, "Planer", state(i));
    m_cloud->server().releaseHeld();
    CORVANE_TRY_COMPARE(target->permission("Planer"), Ostrel::Allowed);
    QCOMPARE(target->uploadQueue()->running(), 31);
    // New rows take free slots at once, beside the backlog and not behind it, and then wait
    // behind each other.
    for (int i = 1; i <= 40; ++i)
        send(target, "Saw", state(i));
    const int running = target->uploadQueue()->running();
    QVERIFY2(running > 31 && running <= window, qPrintable(QString::number(running)));
    QCOMPARE(target->uploadQueue()->held(), 71 - running);
    send(target, "Saw", state(41));
    QCOMPARE(target->uploadQueue()->held(), 72 - running);
    CORVANE_TRY_COMPARE(target->uploadQueue()->held(), 0);
    QVERIFY(target->uploadQueue()->running() <= window);
    QSet<int> expected = range(0, 41) + range(100, 130);
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), expected);
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);

    // Nothing of the backlog is left over: a burst of new rows takes as many slots as the first
    // rows did.
    for (int i = 201; i <= 200 + window; ++i)
        send(target, "Saw", state(i));
    QVERIFY(target->uploadQueue()->running() >= running - 31);
    QCOMPARE(target->uploadQueue()->held(), window - target->uploadQueue()->running());
    expected += range(201, 200 + window);
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), expected);
    QCOMPARE(m_cloud->rows().size(), expected.size());
    // The rows went over the connections the window keeps, the questions' besides.
    QVERIFY2(m_cloud->server().connectionCount() <= window + 2,
             qPrintable(QString::number(m_cloud->server().connectionCount())));
    QCOMPARE(m_log->count(QtWarningMsg, "holding rows"), 0);
}

void tst_UploadQueue::silentCloudNeverTakesMoreThanTheWindow()
{
    // No time limit for uploads, and a cloud that takes rows and says nothing for a while.
    Ostrel* target = readyTarget(0);
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    QVERIFY(allow(target, "Planer"));
    const int window = 64;
    HttpStubReply silent;
    silent.status = 201;
    silent.delayMs = 3000;
    m_cloud->script("PUT", "/api", silent, window);
    for (int i = 1; i <= 100; ++i)
        send(target, "Saw", state(i));
    // One machine alone takes the whole window.
    const int running = target->uploadQueue()->running();
    QCOMPARE(running, window);
    QCOMPARE(target->uploadQueue()->held(), 100 - running);
    // Another machine, with nothing in the window, need not wait for the rows the cloud keeps:
    // its row goes at once, beyond the window.
    send(target, "Planer", state(1));
    QCOMPARE(target->uploadQueue()->running(), running + 1);
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 2 + running + 1);
    QVERIFY(m_cloud->server().connectionCount() <= window + 1);
    // Once the cloud speaks, every row arrives.
    CORVANE_TRY_COMPARE(storedStates(*m_cloud, "Saw"), range(0, 100));
    CORVANE_TRY_COMPARE(storedStates(*m_cloud, "Planer"), range(0, 1));
    QCOMPARE(m_cloud->count("PUT"), 103);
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
    target->uploadQueue()->setMaxInFlight(64);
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
    for (int i = 1; i <= 20; ++i)
        send(target, "Saw", state(i));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 5);
    for (int i = 1; i <= 15; ++i)
        send(target, "Saw", state(100 + i));
    QCOMPARE(target->uploadQueue()->running(), 20);
    m_cloud->server().releaseHeld();
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    // The end comes once the count has stayed low for the quiet period.
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "down from at most 20"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading"), 2);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading 20 datasets"), 1);
}

QTEST_GUILESS_MAIN(tst_UploadQueue)
#include "tst_uploadqueue.moc"
