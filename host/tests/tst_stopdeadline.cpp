// The stop's deadline writes what the stop knows before it ends the process: the datasources
// that had not ended, the rows each target still holds (as far as it counts them), every count
// the log guard holds, and last the line that names what is still ending. A stop that ends in time
// writes nothing of it.
#include "host/logcli.h"
#include "host/logfile.h"
#include "host/messagehandler.h"
#include "host/stopdeadline.h"
#include "tests/support/testdeadline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDeadlineTest, "deadlinetest")

namespace {

struct Written
{
    QtMsgType type;
    QString category;
    QString message;
};

class Capture
{
public:
    Capture()
    {
        m_previous = qInstallMessageHandler(nullptr);
        MessageHandler::setClock([] { return qint64(0); });
        MessageHandler::install(
            [this](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                QMutexLocker lock(&m_mutex);
                m_lines.append({type, QString::fromLatin1(context.category), message});
            });
    }
    ~Capture()
    {
        MessageHandler::remove();
        MessageHandler::setClock({});
        qInstallMessageHandler(m_previous);
    }
    QVector<Written> lines()
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    QtMessageHandler m_previous;
    QMutex m_mutex;
    QVector<Written> m_lines;
};

// One of the process's standard outputs goes into a pipe that nobody reads and that is full, as
// when the console's reader has gone away: a write to it blocks until release().
class BlockedOutput
{
public:
    explicit BlockedOutput(int fd) : m_fd(fd)
    {
        std::fflush(nullptr);
        m_saved = ::dup(fd);
        if (::pipe2(m_pipe, O_CLOEXEC) != 0)
            return;
        ::dup2(m_pipe[1], fd);
    }
    ~BlockedOutput()
    {
        release();
        join();
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        ::close(m_pipe[1]);
        ::close(m_pipe[0]);
    }
    // Fills the pipe up: the next write to it waits.
    void fill()
    {
        const int flags = ::fcntl(m_pipe[1], F_GETFL);
        ::fcntl(m_pipe[1], F_SETFL, flags | O_NONBLOCK);
        const QByteArray chunk(4096, 'x');
        while (::write(m_pipe[1], chunk.constData(), size_t(chunk.size())) > 0) {
        }
        ::fcntl(m_pipe[1], F_SETFL, flags);
    }
    // Reads everything in the pipe from now on, so that whoever writes to it goes on.
    void release()
    {
        if (m_released)
            return;
        m_released = true;
        ::dup2(m_saved, m_fd);
        ::close(m_pipe[1]);
        m_pipe[1] = -1;
        const int readEnd = m_pipe[0];
        m_reader = std::thread([readEnd] {
            char buffer[4096];
            while (::read(readEnd, buffer, sizeof buffer) > 0) {
            }
        });
    }
    // Waits for every writer to be done with the pipe: they hold its write end until then.
    void join()
    {
        if (m_reader.joinable())
            m_reader.join();
    }

private:
    int m_fd;
    int m_saved = -1;
    int m_pipe[2] = {-1, -1};
    bool m_released = false;
    std::thread m_reader;
};

} // namespace

class TestStopDeadline : public QObject
{
    Q_OBJECT

private slots:
    void writesWhatTheStopKnows()
    {
        Capture capture;
        for (int n = 0; n < 150; ++n)
            qCWarning(lcDeadlineTest) << "a flood";

        auto ostrel = std::make_shared<PendingRows>();
        ostrel->set({600, 64, 3, 12});
        auto told = std::make_shared<PendingRows>();
        told->set({5, 0, 0});
        told->setTold();
        StopDeadline::setStage(QStringLiteral("deleting datasource lwJson"));
        std::atomic<int> status{-1};
        QElapsedTimer sinceBegin;
        qint64 endedAfterMs = -1;
        {
            StopDeadline deadline(3000, [&](int exitStatus) {
                endedAfterMs = sinceBegin.elapsed();
                status = exitStatus;
            });
            QVERIFY(deadline.isInstalled());
            StopDeadline::watchTarget(QStringLiteral("ostrel"), ostrel);
            StopDeadline::watchTarget(QStringLiteral("fakeTarget"), nullptr);
            StopDeadline::watchTarget(QStringLiteral("gone"), told);
            StopDeadline::watchTarget(QStringLiteral("deleted"), ostrel);
            StopDeadline::forgetTarget(QStringLiteral("deleted"));
            StopDeadline::watchDatasource(QStringLiteral("lwJson"));
            StopDeadline::watchDatasource(QStringLiteral("lws7"));
            StopDeadline::forgetDatasource(QStringLiteral("lws7"));
            sinceBegin.start();
            StopDeadline::begin(SIGTERM);
            CORVANE_TRY_COMPARE(status.load(), 124);
        }
        // The watch keeps its time: not before the deadline, nor long after it.
        QVERIFY2(endedAfterMs >= 3000 && endedAfterMs < 3000 + 2000,
                 qPrintable(QString::number(endedAfterMs)));

        const QVector<Written> lines = capture.lines();
        QCOMPARE(lines.size(), 100 + 5);
        QCOMPARE(lines.at(100).type, QtWarningMsg);
        QCOMPARE(lines.at(100).category, QStringLiteral("core"));
        QCOMPARE(lines.at(100).message,
                 QStringLiteral("At the stop's deadline datasource lwJson had not ended: what it "
                                "received and had not handed on yet is lost"));
        const Written& ostrelLine = lines.at(101);
        QCOMPARE(ostrelLine.type, QtWarningMsg);
        QCOMPARE(ostrelLine.category, QStringLiteral("core"));
        QCOMPARE(ostrelLine.message,
                 QStringLiteral("At the stop's deadline target ostrel still holds 600 rows not "
                                "uploaded yet (64 of them in transfer) and 3 datasets waiting to "
                                "become rows; they are lost. It dropped 12 datasets of machines "
                                "that the cloud does not enable since the last line about them"));
        QCOMPARE(lines.at(102).message,
                 QStringLiteral("At the stop's deadline target fakeTarget, which keeps no count, "
                                "may still hold rows not uploaded; they are lost"));
        QCOMPARE(lines.at(103).category, QStringLiteral("deadlinetest"));
        QCOMPARE(lines.at(103).message,
                 QStringLiteral("50 lines of one kind left out (more than 100 in 10 s), the "
                                "first: a flood"));
        QCOMPARE(lines.at(104).type, QtCriticalMsg);
        QCOMPARE(lines.at(104).message,
                 QStringLiteral("The stop has not ended 3 s after SIGTERM: still deleting "
                                "datasource lwJson. Ending the process with exit status 124."));
    }

    // The console's reader has gone away, and a line is stuck in the console sink with the
    // sinks' lock: the deadline still writes what the stop knows, the guard's counts with it,
    // straight into the log file, and ends the process within a second of the deadline.
    void stuckConsoleLeavesTheAccountInTheLogFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("corvane.log"));
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        BlockedOutput console(STDOUT_FILENO);
        auto* file = new LogFile;
        QMap<QString, QVariant> config{
            {QStringLiteral("logfile"),
             QVariantMap{{QStringLiteral("filename"), path},
                         {QStringLiteral("oldcopy"), dir.filePath(QStringLiteral("old.log"))}}}};
        file->configure(&config);
        MessageHandler::setClock([] { return qint64(0); });
        MessageHandler::install(file, new LogCli);
        const auto restore = qScopeGuard([&] {
            console.release();
            MessageHandler::remove();
            MessageHandler::setClock({});
            MessageHandler::setDeadlineFile(QString());
            qInstallMessageHandler(previous);
        });
        for (int n = 0; n < 150; ++n)
            qCWarning(lcDeadlineTest) << "a flood";
        console.fill();
        // Written to the file, then stuck on its way to the console.
        std::thread stuck([] { qCWarning(lcDeadlineTest) << "stuck on the console"; });
        const auto unstick = qScopeGuard([&] {
            console.release();
            stuck.join();
        });
        const auto logText = [&path] {
            QFile log(path);
            return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll())
                                                 : QString();
        };
        CORVANE_TRY_VERIFY(logText().contains(QStringLiteral("stuck on the console")));

        auto ostrel = std::make_shared<PendingRows>();
        ostrel->set({600, 64, 3});
        std::atomic<int> status{-1};
        QElapsedTimer sinceBegin;
        qint64 endedAfterMs = -1;
        {
            StopDeadline deadline(1000, [&](int exitStatus) {
                endedAfterMs = sinceBegin.elapsed();
                status = exitStatus;
            });
            StopDeadline::watchTarget(QStringLiteral("ostrel"), ostrel);
            StopDeadline::setStage(QStringLiteral("deleting target ostrel"));
            sinceBegin.start();
            StopDeadline::begin(SIGTERM);
            CORVANE_TRY_COMPARE(status.load(), 124);
        }
        console.release();

        QVERIFY2(endedAfterMs >= 1000 && endedAfterMs <= 1000 + 1000,
                 qPrintable(QString::number(endedAfterMs)));
        const QString log = logText();
        const int rows = log.indexOf(QStringLiteral(
            "WARNING core: At the stop's deadline target ostrel still holds 600 rows "
            "not uploaded yet (64 of them in transfer) and 3 datasets waiting to "
            "become rows; they are lost\n"));
        const int counted =
            log.indexOf(QStringLiteral("WARNING deadlinetest: 50 lines of one kind left out (more "
                                       "than 100 in 10 s), the first: a flood\n"));
        const int last = log.indexOf(
            QStringLiteral("CRITICAL core: The stop has not ended 1 s after SIGTERM: still "
                           "deleting target ostrel. Ending the process with exit status 124.\n"));
        QVERIFY2(rows > 0 && counted > rows && last > counted, qPrintable(log.right(2000)));
    }

    // With the sinks gone and no file to turn to, the lines go to standard error, however many,
    // within the deadline's time even when nobody reads it.
    void blockedStandardErrorKeepsTheTime()
    {
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        MessageHandler::remove();
        MessageHandler::setDeadlineFile(QString());
        std::atomic<int> status{-1};
        QElapsedTimer sinceBegin;
        qint64 endedAfterMs = -1;
        {
            BlockedOutput error(STDERR_FILENO);
            error.fill();
            StopDeadline deadline(1000, [&](int exitStatus) {
                endedAfterMs = sinceBegin.elapsed();
                status = exitStatus;
            });
            for (int n = 0; n < 20; ++n)
                StopDeadline::watchTarget(QStringLiteral("target%1").arg(n), nullptr);
            sinceBegin.start();
            StopDeadline::begin(SIGTERM);
            CORVANE_TRY_COMPARE(status.load(), 124);
        }
        qInstallMessageHandler(previous);
        QVERIFY2(endedAfterMs >= 1000 && endedAfterMs <= 1000 + 1000,
                 qPrintable(QString::number(endedAfterMs)));
    }

    // The count a target keeps is read whole, also while the target changes it: never the rows
    // of one change with the waiting datasets of another.
    void countIsReadWhole()
    {
        PendingRows rows;
        // Datasets move from waiting to rows and back; there are always 1,000,000 of them, and
        // half of the rows are in transfer.
        constexpr qint64 total = 1000000;
        rows.set({0, 0, total});
        std::atomic<bool> done{false};
        std::thread target([&] {
            for (qint64 n = 0; !done.load(); n = (n + 2) % total)
                rows.set({n, n / 2, total - n});
        });
        qint64 torn = 0;
        for (int read = 0; read < 1000000; ++read) {
            const PendingRows::Count count = rows.count();
            if (count.rows + count.waiting != total || count.inTransfer * 2 != count.rows)
                ++torn;
        }
        done = true;
        target.join();
        QCOMPARE(torn, qint64(0));
    }

    void stopInTimeWritesNothing()
    {
        Capture capture;
        std::atomic<int> status{-1};
        {
            StopDeadline deadline(60000, [&](int exitStatus) { status = exitStatus; });
            StopDeadline::watchTarget(QStringLiteral("ostrel"), std::make_shared<PendingRows>());
            StopDeadline::begin(SIGTERM);
        }
        QCOMPARE(status.load(), -1);
        QVERIFY(capture.lines().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestStopDeadline)
#include "tst_stopdeadline.moc"
