#include "curleasy.h"
#include "ostrel.h"
#include "ostreltestsupport.h"
#include "tests/support/testdeadline.h"
#include "uploadqueue.h"

#include "datasets/datasets.h"
#include "standincloud.h"

#include <QtTest>

// Uploads through the target: retries with back-off, the bounded queue, final failures.
class tst_UploadQueue : public QObject, protected OstrelFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { registerDatasetTypes(); }
    void init() { startCloud(); }
    void cleanup() { stopAndCheckLog(); }

    void transientFailuresAreRetried_data();
    void transientFailuresAreRetried();
    void silentCloudIsGivenUpAndRetried();
    void steadyStreamKeepsItsConnections();
    void finalFailuresAreNotRetried_data();
    void finalFailuresAreNotRetried();
    void cloudDownForAWhileLosesNothing();
    void fullQueueDropsTheOldestRow();
    void manyUploadsInFlightAreWarnedAbout();
    void finishedTransfersCarryTheNextRows();
};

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
    // Long enough a back-off that the rows below surely come while the first one is held.
    target->uploadQueue()->setBackoff(300, 2000);
    HttpStubReply unavailable;
    unavailable.status = status;
    m_cloud->script("PUT", "/api", unavailable, 3);
    send(target, "Saw", state(1));
    CORVANE_TRY_VERIFY(target->uploadQueue()->isHolding());
    send(target, "Saw", state(2));
    send(target, "Saw", state(3));
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(1, 3));
    CORVANE_TRY_VERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(target->uploadQueue()->held(), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Server returned"), 0);
    QCOMPARE(
        m_log->count(QtDebugMsg, QStringLiteral("retrying later: server returned %1").arg(status)),
        3);
    QCOMPARE(m_log->count(QtWarningMsg, "holding rows"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "reachable again"), 1);

    // A retried row is the same row: same envelope, same timestamp.
    QSet<QByteArray> bodies;
    for (const QByteArray& body : m_cloud->rows())
        bodies.insert(body);
    QCOMPARE(bodies.size(), 3);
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
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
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
    CORVANE_TRY_VERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(target->uploadQueue()->running(), 0);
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

QTEST_GUILESS_MAIN(tst_UploadQueue)
#include "tst_uploadqueue.moc"
