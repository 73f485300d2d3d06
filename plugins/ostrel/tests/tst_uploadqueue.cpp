#include "curleasy.h"
#include "ostrel.h"
#include "ostreltestsupport.h"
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

    void transientFailuresAreRetried();
    void finalFailuresAreNotRetried_data();
    void finalFailuresAreNotRetried();
    void cloudDownForAWhileLosesNothing();
    void fullQueueDropsTheOldestRow();
    void manyUploadsInFlightAreWarnedAbout();
    void finishedTransfersCarryTheNextRows();
};

void tst_UploadQueue::transientFailuresAreRetried()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    // Long enough a back-off that the rows below surely come while the first one is held.
    target->uploadQueue()->setBackoff(300, 2000);
    HttpStubReply unavailable;
    unavailable.status = 503;
    m_cloud->script("PUT", "/api", unavailable, 3);
    send(target, "Saw", state(1));
    QTRY_VERIFY(target->uploadQueue()->isHolding());
    send(target, "Saw", state(2));
    send(target, "Saw", state(3));
    QTRY_COMPARE(uploadedStates(*m_cloud), range(1, 3));
    QTRY_VERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(target->uploadQueue()->held(), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Server returned"), 0);
    QCOMPARE(m_log->count(QtDebugMsg, "retrying later: server returned 503"), 3);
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
    QTest::newRow("200 is no success")
        << reply << "Saw" << "Upload tmpstatus for Saw failed. Server returned 200";
    reply.status = 400;
    QTest::newRow("400") << reply << "Saw" << "Upload tmpstatus for Saw failed. Server returned 400";
    QTest::newRow("placeholder in the machine name")
        << reply << "Saw %3" << "Upload tmpstatus for Saw %3 failed. Server returned 400";
    reply.status = 201;
    reply.body = QByteArray(1024 * 1024 + 1, 'x');
    QTest::newRow("oversized answer")
        << reply << "Saw" << "Upload tmpstatus for Saw failed. Curl returned";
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
    QTRY_COMPARE(m_log->count(QtWarningMsg, expected), 1);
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
    QTRY_COMPARE(m_cloud->count("PUT"), 1);
    m_cloud->goDown();
    for (int i = 2; i <= 40; ++i)
        send(target, "Saw", state(i));
    // One of them may be out as a probe at any moment.
    QTRY_VERIFY(target->uploadQueue()->held() >= 38);
    // Let the back-off grow a little while nobody answers.
    QTRY_VERIFY(target->uploadQueue()->currentBackoffMs() >= 200);
    QVERIFY(m_cloud->comeBack());
    QTRY_COMPARE(uploadedStates(*m_cloud), range(1, 40));
    QTRY_VERIFY(!target->uploadQueue()->isHolding());
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Curl returned"), 0);
}

void tst_UploadQueue::fullQueueDropsTheOldestRow()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Saw", state(1));
    QTRY_COMPARE(m_cloud->count("PUT"), 1);
    target->uploadQueue()->setCapacity(3);
    // A back-off long enough that no probe takes a row out while the queue fills.
    target->uploadQueue()->setBackoff(1000, 1000);
    m_cloud->goDown();
    send(target, "Saw", state(2));
    QTRY_COMPARE(target->uploadQueue()->held(), 1);
    for (int i = 3; i <= 6; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->held(), 3);
    QCOMPARE(m_log->count(QtWarningMsg,
                          "Upload queue full with 3 rows, dropping the oldest row tmpstatus "
                          "for Saw"),
             2);
    QVERIFY(m_cloud->comeBack());
    QTRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({1, 4, 5, 6}));
}

void tst_UploadQueue::manyUploadsInFlightAreWarnedAbout()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    HttpStubReply slow;
    slow.status = 201;
    slow.delayMs = 1000;
    m_cloud->script("PUT", "/api", slow, -1);
    for (int i = 1; i <= 20; ++i)
        send(target, "Saw", state(i));
    QCOMPARE(target->uploadQueue()->running(), 20);
    QCOMPARE(m_log->count(QtDebugMsg, "Currently uploading 19 datasets"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Currently uploading 20 datasets"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(target->uploadQueue()->running(), 0, 10000);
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
        QTRY_COMPARE(target->uploadQueue()->running(), 0);
    }
    // Each row went out with its own body, also the one after a refused row, and all through
    // the one transfer that the first row made.
    QCOMPARE(m_cloud->rows().size(), 5);
    QCOMPARE(uploadedStates(*m_cloud), range(1, 5));
    QCOMPARE(target->uploadQueue()->findChildren<CurlEasy*>().size(), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Upload tmpstatus for Saw failed. Server returned 400"), 1);
    QCOMPARE(m_log->count(QtDebugMsg, "Upload tmpstatus for Saw succesful"), 4);
}

QTEST_GUILESS_MAIN(tst_UploadQueue)
#include "tst_uploadqueue.moc"
