/*
 * Drives CurlEasy transfers, and CurlMulti's libcurl callbacks called by hand, against HttpStub
 * servers. One stub started in initTestCase serves every test. handle records each request under
 * m_mutex and picks the reply by the target's prefix, and cleanup empties that record, so
 * received() starts at index 0 in each test. perform returns at once, and the test then waits on
 * QSignalSpy counts with the CORVANE_TRY macros. The transferCount checks read the thread's shared
 * CurlMulti, so they hold only while no earlier test leaves a transfer running there.
 */
#include "curleasy.h"
#include "curlmulti.h"
#include "tests/support/testdeadline.h"

#include "httpstub.h"
#include "selfsignedcertificate.h"

#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Makes a write callback that appends each chunk to body, which is captured by reference and so
// must outlive the transfer's callbacks.
CurlEasy::DataFunction collectInto(QByteArray& body)
{
    return [&body](char* data, size_t bytes) {
        body.append(data, int(bytes));
        // Returning the full count tells libcurl the chunk was taken; any other count makes
        // libcurl end the transfer with a write error.
        return bytes;
    };
}

} // namespace

// The transfer classes against a real HTTP server on loopback.
class tst_CurlEasy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void getCollectsBody();
    void progressReachesAListener();
    void putSendsBody();
    void headerStorage_data();
    void headerStorage();
    void headersGoOutSortedAndEncoded();
    void performWhileRunningAndAbortWhileIdle();
    void doneHandlerMayDeleteOrRestart();
    void deletingRunningTransferIsSilent();
    void threadInstanceEndAbortsEveryTransfer();
    void serverFailingMidTransfer_data();
    void serverFailingMidTransfer();
    void tlsVerifiedOnlyWithTheRightCa();
    void timerCallbackClampsAndStops();
    void socketReportWithoutInterestCreatesNothing();
    void releasedSocketServesItsDescriptorAgain();

private:
    HttpStubReply handle(const HttpStubRequest& request);
    // Returns a copy made under the lock, so each call is a snapshot and tests call it again to
    // see later requests.
    QList<HttpStubRequest> received() const
    {
        QMutexLocker lock(&m_mutex);
        return m_received;
    }
    QString url(const QString& path) const { return m_server->origin() + path; }

    mutable QMutex m_mutex;
    QList<HttpStubRequest> m_received;
    HttpStubReply m_next;
    std::unique_ptr<HttpStub> m_server;
};

// Going by the tests, a /slow request stays open long enough to abort or delete its transfer
// mid-way, /drop ends as CURLE_GOT_NOTHING and /truncate as CURLE_PARTIAL_FILE. /get answers
// "hello " plus the method, and any other target gets an empty 200.
HttpStubReply tst_CurlEasy::handle(const HttpStubRequest& request)
{
    QMutexLocker lock(&m_mutex);
    m_received.append(request);
    if (request.target.startsWith("/slow"))
        return HttpStubReply{200, "late", {}, 5000, false, false, {}};
    if (request.target.startsWith("/drop"))
        return HttpStubReply{200, {}, {}, 0, true, false, {}};
    if (request.target.startsWith("/truncate"))
        return HttpStubReply{200, QByteArray(4000, 'x'), {}, 0, false, true, {}};
    if (request.target.startsWith("/get"))
        return HttpStubReply{200, "hello " + request.method, {}, 0, false, false, {}};
    return HttpStubReply{200, {}, {}, 0, false, false, {}};
}

void tst_CurlEasy::initTestCase()
{
    // Registered so QSignalSpy can store done's CURLcode argument and value<CURLcode>() can read
    // it back.
    qRegisterMetaType<CURLcode>();
    m_server = std::make_unique<HttpStub>([this](const HttpStubRequest& r) { return handle(r); });
    QVERIFY(m_server->start());
}

// Qt Test calls this after every test function and every data row.
void tst_CurlEasy::cleanup()
{
    QMutexLocker lock(&m_mutex);
    m_received.clear();
}

// isRunning stays true from perform until done arrives, and the body comes from handle's /get
// branch: "hello " plus "GET".
void tst_CurlEasy::getCollectsBody()
{
    CurlEasy transfer;
    QByteArray body;
    transfer.set(CURLOPT_URL, QUrl(url("/get")));
    transfer.setWriteFunction(collectInto(body));
    QSignalSpy done(&transfer, &CurlEasy::done);
    transfer.perform();
    QVERIFY(transfer.isRunning());
    CORVANE_TRY_COMPARE(done.count(), 1);
    QCOMPARE(done.at(0).at(0).value<CURLcode>(), CURLE_OK);
    QVERIFY(!transfer.isRunning());
    long status = 0;
    curl_easy_getinfo(transfer.handle(), CURLINFO_RESPONSE_CODE, &status);
    QCOMPARE(status, 200L);
    QCOMPARE(body, QByteArray("hello GET"));
}

// The spy's argument at index 1 must end at the 9 bytes of "hello GET".
void tst_CurlEasy::progressReachesAListener()
{
    CurlEasy transfer;
    QByteArray body;
    transfer.set(CURLOPT_URL, QUrl(url("/get")));
    transfer.setWriteFunction(collectInto(body));
    QSignalSpy progress(&transfer, &CurlEasy::progress);
    QSignalSpy done(&transfer, &CurlEasy::done);
    transfer.perform();
    CORVANE_TRY_COMPARE(done.count(), 1);
    QCOMPARE(done.at(0).at(0).value<CURLcode>(), CURLE_OK);
    QVERIFY(!progress.isEmpty());
    // The last report has the whole answer.
    QCOMPARE(progress.last().at(1).toLongLong(), qint64(QByteArray("hello GET").size()));
}

// The payload is 7 bytes repeated 500 times, 3500 bytes. setPostBody gives the body and
// CURLOPT_CUSTOMREQUEST makes the method PUT, which the stub records.
void tst_CurlEasy::putSendsBody()
{
    auto* transfer = new CurlEasy;
    transfer->set(CURLOPT_URL, QUrl(url("/put")));
    const QByteArray payload = QByteArray("{\"a\":1}").repeated(500);
    transfer->setPostBody(payload);
    transfer->set(CURLOPT_CUSTOMREQUEST, QStringLiteral("PUT"));
    QSignalSpy done(transfer, &CurlEasy::done);
    transfer->perform();
    // The body is the transfer's own: nothing of the caller's needs to outlive this call.
    CORVANE_TRY_COMPARE(done.count(), 1);
    QCOMPARE(done.at(0).at(0).value<CURLcode>(), CURLE_OK);
    QCOMPARE(received().size(), 1);
    QCOMPARE(received().at(0).method, QByteArray("PUT"));
    QCOMPARE(received().at(0).body, payload);
    delete transfer;
}

// Unreserved characters stay. Every other byte of the UTF-8 form becomes %XX in upper-case hex, so
// CR LF is stored as %0D%0A.
void tst_CurlEasy::headerStorage_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("slash and blank") << "a/b c" << QByteArray("a%2Fb%20c");
    QTest::newRow("unreserved kept") << "Az09-._~" << QByteArray("Az09-._~");
    QTest::newRow("utf-8 bytes") << QString::fromUtf8("\xc3\xa4") << QByteArray("%C3%A4");
    QTest::newRow("line break") << "x\r\ny" << QByteArray("x%0D%0Ay");
}

// httpHeader decodes what setHttpHeader stored, and setHttpHeaderRaw stores its bytes unencoded.
void tst_CurlEasy::headerStorage()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, stored);
    CurlEasy transfer;
    QVERIFY(!transfer.hasHttpHeader("X-Test"));
    transfer.setHttpHeader("X-Test", value);
    QVERIFY(transfer.hasHttpHeader("X-Test"));
    QCOMPARE(transfer.httpHeaderRaw("X-Test"), stored);
    QCOMPARE(transfer.httpHeader("X-Test"), value);
    transfer.setHttpHeaderRaw("X-Test", "text/plain; q=1");
    QCOMPARE(transfer.httpHeaderRaw("X-Test"), QByteArray("text/plain; q=1"));
    transfer.removeHttpHeader("X-Test");
    QVERIFY(!transfer.hasHttpHeader("X-Test"));
    QCOMPARE(transfer.httpHeaderRaw("X-Test"), QByteArray());
}

// The headers are set out of order and X-Alpha twice. The request must carry them ordered by name,
// with only the later X-Alpha value, encoded.
void tst_CurlEasy::headersGoOutSortedAndEncoded()
{
    CurlEasy transfer;
    transfer.set(CURLOPT_URL, QUrl(url("/headers")));
    transfer.setHttpHeader("X-Zeta", "z/1");
    transfer.setHttpHeaderRaw("Content-Type", "application/json");
    transfer.setHttpHeader("X-Alpha", "first");
    transfer.setHttpHeader("X-Alpha", "a b");
    QSignalSpy done(&transfer, &CurlEasy::done);
    transfer.perform();
    CORVANE_TRY_COMPARE(done.count(), 1);

    // indexOf answers -1 for a missing line; type > 0 since the request line comes first.
    const QByteArray head = received().at(0).head;
    const int type = head.indexOf("Content-Type: application/json\r\n");
    const int alpha = head.indexOf("X-Alpha: a%20b\r\n");
    const int zeta = head.indexOf("X-Zeta: z%2F1");
    QVERIFY2(type > 0 && alpha > type && zeta > alpha, head.constData());
    QVERIFY(!head.contains("first"));

    // A later perform rebuilds the list from the map as it is then.
    transfer.removeHttpHeader("X-Zeta");
    transfer.perform();
    CORVANE_TRY_COMPARE(done.count(), 2);
    QVERIFY(!received().at(1).head.contains("X-Zeta"));
    QVERIFY(received().at(1).head.contains("X-Alpha: a%20b"));
}

// The second perform adds no second transfer. Waiting for the stub to get the request makes the
// abort land mid-transfer. The abort then acts at once: it emits aborted, clears isRunning and
// empties the multi. The 50 ms wait checks that no done follows an abort.
void tst_CurlEasy::performWhileRunningAndAbortWhileIdle()
{
    CurlEasy transfer;
    transfer.set(CURLOPT_URL, QUrl(url("/slow")));
    QSignalSpy aborted(&transfer, &CurlEasy::aborted);
    QSignalSpy done(&transfer, &CurlEasy::done);
    transfer.abort();
    QCOMPARE(aborted.count(), 0);

    transfer.perform();
    transfer.perform();
    QCOMPARE(CurlMulti::threadInstance()->transferCount(), 1);
    CORVANE_TRY_COMPARE(received().size(), 1);
    transfer.abort();
    QCOMPARE(aborted.count(), 1);
    QVERIFY(!transfer.isRunning());
    QCOMPARE(CurlMulti::threadInstance()->transferCount(), 0);
    transfer.abort();
    QCOMPARE(aborted.count(), 1);
    QTest::qWait(50);
    QCOMPARE(done.count(), 0);
}

// The handler restarts once, then deletes the transfer. The connection's context is the transfer
// itself, and the QPointer turning null shows the deletion happened.
void tst_CurlEasy::doneHandlerMayDeleteOrRestart()
{
    auto* transfer = new CurlEasy;
    transfer->set(CURLOPT_URL, QUrl(url("/again")));
    QPointer<CurlEasy> guard(transfer);
    int rounds = 0;
    connect(transfer, &CurlEasy::done, transfer, [&](CURLcode result) {
        QCOMPARE(result, CURLE_OK);
        if (++rounds < 2)
            transfer->perform();
        else
            transfer->deleteLater();
    });
    transfer->perform();
    CORVANE_TRY_VERIFY(guard.isNull());
    QCOMPARE(rounds, 2);
    QCOMPARE(received().size(), 2);
}

// Deleting a running transfer removes it from the multi at once and emits neither signal. The 100
// ms wait gives any late signal of either transfer time to reach the counter.
void tst_CurlEasy::deletingRunningTransferIsSilent()
{
    auto* transfer = new CurlEasy;
    transfer->set(CURLOPT_URL, QUrl(url("/slow")));
    transfer->setPostBody("held by the transfer");
    int signals_ = 0;
    connect(transfer, &CurlEasy::done, this, [&] { ++signals_; });
    connect(transfer, &CurlEasy::aborted, this, [&] { ++signals_; });
    transfer->perform();
    CORVANE_TRY_COMPARE(received().size(), 1);
    delete transfer;
    QCOMPARE(CurlMulti::threadInstance()->transferCount(), 0);

    auto* later = new CurlEasy;
    later->set(CURLOPT_URL, QUrl(url("/slow")));
    connect(later, &CurlEasy::done, this, [&] { ++signals_; });
    later->perform();
    later->deleteLater();
    QCOMPARE(CurlMulti::threadInstance()->transferCount(), 0);
    QTest::qWait(100);
    QCOMPARE(signals_, 0);
}

// releaseThreadInstance aborts every running transfer before it returns, so all three aborted
// signals are already counted.
void tst_CurlEasy::threadInstanceEndAbortsEveryTransfer()
{
    CurlEasy a, b, c;
    int aborted = 0;
    for (CurlEasy* transfer : {&a, &b, &c}) {
        transfer->set(CURLOPT_URL, QUrl(url("/slow")));
        connect(transfer, &CurlEasy::aborted, this, [&] { ++aborted; });
        transfer->perform();
    }
    QCOMPARE(CurlMulti::threadInstance()->transferCount(), 3);
    CurlMulti::releaseThreadInstance();
    QCOMPARE(aborted, 3);
    QVERIFY(!a.isRunning() && !b.isRunning() && !c.isRunning());
}

void tst_CurlEasy::serverFailingMidTransfer_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("expected");
    QTest::newRow("closed before answering") << "/drop" << int(CURLE_GOT_NOTHING);
    QTest::newRow("closed inside the body") << "/truncate" << int(CURLE_PARTIAL_FILE);
    QTest::newRow("nobody listening") << "refused" << int(CURLE_COULDNT_CONNECT);
}

void tst_CurlEasy::serverFailingMidTransfer()
{
    QFETCH(QString, path);
    QFETCH(int, expected);
    QString target = url(path);
    // For the refused row, a second stub only lends its origin and is then paused. That row
    // expects CURLE_COULDNT_CONNECT; the stub lives until the function returns.
    std::unique_ptr<HttpStub> closed;
    if (path == "refused") {
        closed = std::make_unique<HttpStub>([](const HttpStubRequest&) { return HttpStubReply{}; });
        QVERIFY(closed->start());
        target = closed->origin() + "/";
        closed->pause();
    }
    CurlEasy transfer;
    transfer.set(CURLOPT_URL, QUrl(target));
    QByteArray body;
    transfer.setWriteFunction(collectInto(body));
    QSignalSpy done(&transfer, &CurlEasy::done);
    transfer.perform();
    CORVANE_TRY_COMPARE(done.count(), 1);
    QCOMPARE(int(done.at(0).at(0).value<CURLcode>()), expected);
}

// The stub serves TLS with a self-signed certificate made in a temporary directory, started on
// port 0 with the origin read back. With CURLOPT_CAINFO naming that certificate the peer verifies.
// Without it, libcurl's default CA store lacks it, so the transfer ends with
// CURLE_PEER_FAILED_VERIFICATION and the write callback gets nothing.
void tst_CurlEasy::tlsVerifiedOnlyWithTheRightCa()
{
    QTemporaryDir dir;
    const SelfSignedCertificate certificate = SelfSignedCertificate::create(dir.path());
    QVERIFY2(certificate.isValid(), qPrintable(certificate.error));
    HttpStub tls([](const HttpStubRequest&) {
        return HttpStubReply{200, "secret", {}, 0, false, false, {}};
    });
    QVERIFY(
        tls.start(QHostAddress::LocalHost, 0, certificate.certificateFile, certificate.keyFile));

    for (const bool withCa : {true, false}) {
        CurlEasy transfer;
        transfer.set(CURLOPT_URL, QUrl(tls.origin() + "/"));
        if (withCa)
            transfer.set(CURLOPT_CAINFO, certificate.certificateFile);
        QByteArray body;
        transfer.setWriteFunction(collectInto(body));
        QSignalSpy done(&transfer, &CurlEasy::done);
        transfer.perform();
        CORVANE_TRY_COMPARE(done.count(), 1);
        if (withCa) {
            QCOMPARE(done.at(0).at(0).value<CURLcode>(), CURLE_OK);
            QCOMPARE(body, QByteArray("secret"));
        } else {
            QCOMPARE(done.at(0).at(0).value<CURLcode>(), CURLE_PEER_FAILED_VERIFICATION);
            QVERIFY(body.isEmpty());
        }
    }
}

// libcurl's timer callback is called with no multi handle and &multi as the user pointer.
// 5000000000 ms exceeds an int, so the interval clamps to 2147483647. -1 asks to stop the timer,
// and 0 means run as soon as possible.
void tst_CurlEasy::timerCallbackClampsAndStops()
{
    CurlMulti multi;
    CurlMulti::timerCallback(nullptr, 5000000000L, &multi);
    QVERIFY(multi.timerActive());
    QCOMPARE(multi.timerInterval(), 2147483647);
    CurlMulti::timerCallback(nullptr, -1, &multi);
    QVERIFY(!multi.timerActive());
    CurlMulti::timerCallback(nullptr, 0, &multi);
    QVERIFY(multi.timerActive());
    QCOMPARE(multi.timerInterval(), 0);
}

// With no socket pointer yet, reports without interest return 0 and create no entry.
void tst_CurlEasy::socketReportWithoutInterestCreatesNothing()
{
    CurlMulti multi;
    QCOMPARE(CurlMulti::socketCallback(nullptr, 3, CURL_POLL_NONE, &multi, nullptr), 0);
    QCOMPARE(CurlMulti::socketCallback(nullptr, 3, CURL_POLL_REMOVE, &multi, nullptr), 0);
    QVERIFY(multi.m_sockets.isEmpty());
}

void tst_CurlEasy::releasedSocketServesItsDescriptorAgain()
{
    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // multi and its sockets end with this block, before the descriptors are closed.
        CurlMulti multi;
        // REMOVE with that socket as socketp moves it into m_spareSockets, keyed by its
        // descriptor.
        CurlMulti::socketCallback(nullptr, fds[0], CURL_POLL_IN, &multi, nullptr);
        QCOMPARE(multi.m_sockets.size(), 1);
        CurlMultiSocket* const first = *multi.m_sockets.cbegin();
        CurlMulti::socketCallback(nullptr, fds[0], CURL_POLL_REMOVE, &multi, first);
        QVERIFY(multi.m_sockets.isEmpty());
        QCOMPARE(multi.m_spareSockets.value(fds[0]), first);

        // A socket of another descriptor gets its own; the same descriptor takes the kept one.
        CurlMulti::socketCallback(nullptr, fds[1], CURL_POLL_OUT, &multi, nullptr);
        QCOMPARE(multi.m_spareSockets.size(), 1);
        CurlMulti::socketCallback(nullptr, fds[0], CURL_POLL_INOUT, &multi, nullptr);
        QVERIFY(multi.m_spareSockets.isEmpty());
        QCOMPARE(multi.m_sockets.size(), 2);
        QVERIFY(multi.m_sockets.contains(first));
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// The QCoreApplication's event loop carries the asynchronous transfers and their signals.
QTEST_GUILESS_MAIN(tst_CurlEasy)
#include "tst_curleasy.moc"
