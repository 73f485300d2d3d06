#include "ostrel.h"
#include "ostreltestsupport.h"
#include "uploadqueue.h"

#include "standincloud.h"
#include "tests/support/testdeadline.h"

#include <QDir>
#include <QScopeGuard>
#include <QtTest>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// Uploads when the process runs out of descriptors: libcurl reports a socket it could not open
// as a connection that failed. A program of its own, so no connection an earlier test left in
// libcurl's cache is let go while the descriptors are taken, and handed to the very upload
// that should find none.
class tst_UploadDescriptors : public OstrelFixture
{
    Q_OBJECT

private slots:
    void uploadsRecoverWhenDescriptorsRunOut();
};

void tst_UploadDescriptors::uploadsRecoverWhenDescriptorsRunOut()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    // The cloud closes every connection after its answer, so no descriptor is let go once the
    // process has run out of them, and the next row needs a new socket.
    HttpStubReply closing;
    closing.headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));
    closing.close = true;
    HttpStubReply enabled = closing;
    enabled.body = R"({"enabled":true})";
    m_cloud->script("GET", "/isEnabled/", enabled);
    closing.status = 201;
    m_cloud->script("PUT", "/api", closing, -1);
    QVERIFY(allow(target, "Saw"));
    CORVANE_TRY_COMPARE(m_cloud->server().openConnections(), 0);

    // The process runs out of descriptors: a few above those open now, all taken.
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    const auto restore = qScopeGuard([&original] { setrlimit(RLIMIT_NOFILE, &original); });
    const rlim_t open = rlim_t(QDir(QStringLiteral("/proc/self/fd")).count());
    limit.rlim_cur = qMin<rlim_t>(limit.rlim_cur, open + 16);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> taken;
    const auto release = qScopeGuard([&taken] {
        for (const int descriptor : taken)
            ::close(descriptor);
    });
    for (int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC); descriptor >= 0;
         descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        taken.push_back(descriptor);
    QCOMPARE(errno, EMFILE);

    // The upload fails with a line that says why, and is held, not lost.
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "No connection to the cloud (Couldn't connect "
                                                   "to server: no socket could be opened, Too "
                                                   "many open files), holding rows"),
                        1);
    QCOMPARE(target->uploadQueue()->held() + target->uploadQueue()->running(), 1);
    // The shortage is the connector's own: the probes go after the shortest back-off, so the
    // rows follow soon after it passed.
    CORVANE_TRY_VERIFY(m_log->count(QtDebugMsg, "no socket could be opened") >= 4);
    QCOMPARE(target->uploadQueue()->currentBackoffMs(), 50);

    // Once descriptors are free again, the row follows.
    for (const int descriptor : taken)
        ::close(descriptor);
    taken.clear();
    setrlimit(RLIMIT_NOFILE, &original);
    CORVANE_TRY_COMPARE(storedStates(*m_cloud, "Saw"), QSet<int>({0, 1}));
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "The cloud answers again"), 1);
}

QTEST_GUILESS_MAIN(tst_UploadDescriptors)
#include "tst_uploaddescriptors.moc"
