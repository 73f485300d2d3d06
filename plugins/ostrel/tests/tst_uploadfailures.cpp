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

#include <random>

// Uploads through the target when the cloud fails some of them: passing and final failures,
// each failed row's own back-off, rows the cloud keeps refusing, replies that are not HTTP, a
// cloud down for a while or silent.
class tst_UploadFailures : public OstrelFixture
{
    Q_OBJECT

private slots:
    void transientFailuresAreRetried_data();
    void transientFailuresAreRetried();
    void rowsFailingAtRandomLeaveTheWindowToTheOthers();
    void partialFailuresHoldUpNoOtherRow_data();
    void partialFailuresHoldUpNoOtherRow();
    void repliesThatAreNotHttpAreRetried();
    void rowsFailingAtTheLongestBackoffAreTold();
    void finalFailuresAreNotRetried_data();
    void finalFailuresAreNotRetried();
    void cloudDownForAWhileLosesNothing();
    void silentCloudIsGivenUpAndRetried();
};

void tst_UploadFailures::transientFailuresAreRetried_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("503 service unavailable") << 503;
    QTest::newRow("408 request timeout") << 408;
    QTest::newRow("429 too many requests") << 429;
}

void tst_UploadFailures::transientFailuresAreRetried()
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
    QCOMPARE(m_log->count(QtWarningMsg, "holding rows"), 0);

    // A retried row is the same row: same envelope, same timestamp.
    const QList<QByteArray> puts = m_cloud->rows();
    QCOMPARE(puts.size(), 5);
    QCOMPARE(QSet<QByteArray>(puts.cbegin(), puts.cend()).size(), 4);
}

void tst_UploadFailures::rowsFailingAtRandomLeaveTheWindowToTheOthers()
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
    QCOMPARE(m_log->count(QtWarningMsg, "holding rows"), 0);
}

void tst_UploadFailures::partialFailuresHoldUpNoOtherRow_data()
{
    // Rows of "Edger" go first and meet `reply` (those whose body holds `refused`, `times`
    // times, < 0: always); then "Planer" pushes, after a refused connection when `down`.
    QTest::addColumn<int>("edgerRows");
    QTest::addColumn<QByteArray>("refused");
    QTest::addColumn<HttpStubReply>("reply");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("down");
    QTest::addColumn<double>("randomShare");
    // Planer's rows go in 10 batches of this many.
    QTest::addColumn<int>("batch");
    QTest::addColumn<int>("maxOutages");
    HttpStubReply unavailable;
    unavailable.status = 503;
    HttpStubReply broken;
    broken.status = 500;
    HttpStubReply none;
    QTest::newRow("a machine refused 503 forever after a burst while another pushes")
        << 5 << QByteArray(R"("data":["Edger",)") << unavailable << -1 << false << 0.0 << 20 << 0;
    QTest::newRow("one row refused 500 forever and a short refused connection")
        << 1 << QByteArray(R"("data":["Edger",1])") << broken << -1 << true << 0.0 << 20 << 1;
    QTest::newRow("30 % of the rows refused 503 at random")
        << 0 << QByteArray() << none << 0 << false << 0.3 << 300 << 1;
    HttpStubReply garbled;
    garbled.raw = "Service restarting, try later\r\n\r\n";
    garbled.close = true;
    QTest::newRow("a reply that is not HTTP")
        << 1 << QByteArray(R"("data":["Edger",1])") << garbled << 1 << false << 0.0 << 20 << 0;
    garbled.raw = "HTTP/1.1 2O1 Created\r\nContent-Length: 0\r\n\r\n";
    QTest::newRow("a garbled status line")
        << 1 << QByteArray(R"("data":["Edger",1])") << garbled << 1 << false << 0.0 << 20 << 0;
}

void tst_UploadFailures::partialFailuresHoldUpNoOtherRow()
{
    QFETCH(int, edgerRows);
    QFETCH(QByteArray, refused);
    QFETCH(HttpStubReply, reply);
    QFETCH(int, times);
    QFETCH(bool, down);
    QFETCH(double, randomShare);
    QFETCH(int, batch);
    QFETCH(int, maxOutages);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Edger"));
    QVERIFY(allow(target, "Planer"));
    UploadQueue* queue = target->uploadQueue();
    queue->setBackoff(20, 200);
    const bool always = times < 0;
    if (!refused.isEmpty())
        m_cloud->scriptBody("PUT", refused, reply, times);
    if (randomShare > 0) {
        HttpStubReply unavailable;
        unavailable.status = 503;
        m_cloud->failAtRandom("PUT", randomShare, unavailable, 11);
    }
    for (int i = 1; i <= edgerRows; ++i)
        send(target, "Edger", state(i));
    CORVANE_TRY_VERIFY(m_log->count(QtDebugMsg, "Upload tmpstatus for Edger failed, retrying") >=
                       edgerRows);
    if (down) {
        m_cloud->goDown();
        for (int i = 1001; i <= 1010; ++i)
            send(target, "Planer", state(i));
        CORVANE_TRY_VERIFY(queue->isHolding());
        // Edger's row has waited its back-off and waits in the queue, the oldest of all: still
        // the probe is a row that has not failed.
        CORVANE_TRY_COMPARE(queue->waitingAlone(), 0);
        const int before = m_cloud->count("PUT");
        QVERIFY(m_cloud->comeBack());
        CORVANE_TRY_VERIFY(m_cloud->count("PUT") > before);
        QVERIFY2(m_cloud->rows().at(before).contains(R"("data":["Planer",)"),
                 "the first row after the outage was not Planer's");
    }
    QSet<int> planer = down ? range(1001, 1010) : QSet<int>();
    for (int first = 1; first <= 10 * batch; first += batch) {
        for (int i = first; i < first + batch; ++i)
            send(target, "Planer", state(i));
        planer += range(first, first + batch - 1);
        // Planer's rows keep being stored while Edger's are refused.
        CORVANE_TRY_COMPARE(storedStates(*m_cloud, "Planer"), planer + QSet<int>{0});
    }
    if (always) {
        // Edger's rows are still there, each waiting its own back-off or in transfer.
        CORVANE_TRY_COMPARE(queue->held() + queue->running(), edgerRows);
        const int puts = m_cloud->count("PUT");
        CORVANE_TRY_VERIFY(m_cloud->count("PUT") >= puts + edgerRows);
    } else {
        CORVANE_TRY_COMPARE(storedStates(*m_cloud, "Edger"), range(0, edgerRows));
        CORVANE_TRY_COMPARE(queue->held() + queue->running(), 0);
    }
    QCOMPARE(m_log->count(QtWarningMsg, "Upload queue"), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Curl returned"), 0);
    const int outages = m_log->count(QtWarningMsg, "holding rows");
    QVERIFY2(outages <= maxOutages, qPrintable(QString::number(outages)));
    // No outage is told as a lost connection while the cloud answers.
    QCOMPARE(m_log->count(QtWarningMsg, "No connection to the cloud"), down ? 1 : 0);
}

void tst_UploadFailures::repliesThatAreNotHttpAreRetried()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Saw"));
    target->uploadQueue()->setBackoff(20, 200);
    // Replies generated from a seed, none of them HTTP that libcurl could take as an answer:
    // bytes of any kind, text that begins like a status line and breaks off or goes wrong, a
    // status line without its code. Each row meets one of them once, and the connection
    // closes after it.
    std::mt19937 random(5);
    const auto pick = [&random](int n) { return int(random() % quint32(n)); };
    const QByteArray statusLine = "HTTP/1.1 201 Created\r\n";
    const int rows = 60;
    for (int i = 1; i <= rows; ++i) {
        QByteArray raw;
        switch (i % 4) {
        case 0: // any bytes, the first one no letter H
            for (int n = 1 + pick(40); n > 0; --n)
                raw.append(char(pick(256)));
            if (raw.startsWith('H'))
                raw[0] = 'h';
            break;
        case 1: // a status line cut short
            raw = statusLine.left(1 + pick(11));
            break;
        case 2: // a status line whose code is no number
            raw = "HTTP/1.1 " + QByteArray(1 + pick(3), char('A' + pick(26))) + " Created\r\n\r\n";
            break;
        default: // printable text that is no status line
            for (int n = 1 + pick(60); n > 0; --n)
                raw.append(char(' ' + pick(95)));
            raw[0] = char('a' + pick(26));
            raw.append("\r\n\r\n");
        }
        HttpStubReply garbled;
        garbled.raw = raw;
        garbled.close = true;
        m_cloud->scriptBody("PUT", QStringLiteral(R"("data":["Saw",%1])").arg(i).toUtf8(), garbled);
    }
    for (int i = 1; i <= rows; ++i)
        send(target, "Saw", state(i));
    CORVANE_TRY_COMPARE(storedStates(*m_cloud), range(0, rows));
    CORVANE_TRY_COMPARE(target->uploadQueue()->held() + target->uploadQueue()->running(), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "failed. Curl returned"), 0);
    // Each row met its reply and went again (libcurl itself sends a row again when a reused
    // connection gave nothing back), and was stored once.
    QCOMPARE(m_cloud->rows().size(), 1 + 2 * rows);
    QCOMPARE(m_cloud->storedRows().size(), 1 + rows);
}

void tst_UploadFailures::rowsFailingAtTheLongestBackoffAreTold()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    QVERIFY(allow(target, "Edger"));
    QVERIFY(allow(target, "Saw"));
    UploadQueue* queue = target->uploadQueue();
    queue->setBackoff(10, 40);
    HttpStubReply broken;
    broken.status = 500;
    m_cloud->scriptBody("PUT", R"("data":["Edger",)", broken, -1);
    for (int i = 1; i <= 2; ++i)
        send(target, "Edger", state(i));
    // Both reach the longest back-off (after 10, 20 and 40 ms) together: one line.
    const QString line = QStringLiteral("Rows still failing after their back-off reached its "
                                        "longest, 0.04 s: %1, of %2; each is tried again "
                                        "every 0.04 s");
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "Rows still failing"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, line.arg(2).arg("Edger")), 1);
    // They keep failing at the longest back-off, which is told no more; another row that
    // reaches it is, with its own machine.
    m_cloud->scriptBody("PUT", R"("data":["Saw",1])", broken, -1);
    const int puts = m_cloud->count("PUT");
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "Rows still failing"), 2);
    QCOMPARE(m_log->count(QtWarningMsg, line.arg(1).arg("Saw")), 1);
    CORVANE_TRY_VERIFY(m_cloud->count("PUT") >= puts + 20);
    QCOMPARE(m_log->count(QtWarningMsg, "Rows still failing"), 2);
    QCOMPARE(queue->held() + queue->running(), 3);
    QVERIFY(!queue->isHolding());
}

void tst_UploadFailures::finalFailuresAreNotRetried_data()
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

void tst_UploadFailures::finalFailuresAreNotRetried()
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

void tst_UploadFailures::cloudDownForAWhileLosesNothing()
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

void tst_UploadFailures::silentCloudIsGivenUpAndRetried()
{
    // No overall limit for uploads, and a cloud that takes a row and stays silent.
    Ostrel* target = readyTarget(0);
    QVERIFY(target);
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

QTEST_GUILESS_MAIN(tst_UploadFailures)
#include "tst_uploadfailures.moc"
