// The stop's deadline writes what the stop knows before it ends the process: the rows each
// target still holds (as far as it counts them), every count the log guard holds, and last the
// line that names what is still ending. A stop that ends in time writes nothing of it.
#include "host/messagehandler.h"
#include "host/stopdeadline.h"
#include "tests/support/testdeadline.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <csignal>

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
        ostrel->set({600, 64, 3});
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
            sinceBegin.start();
            StopDeadline::begin(SIGTERM);
            CORVANE_TRY_COMPARE(status.load(), 124);
        }
        // The watch keeps its time: not before the deadline, nor long after it.
        QVERIFY2(endedAfterMs >= 3000 && endedAfterMs < 3000 + 2000,
                 qPrintable(QString::number(endedAfterMs)));

        const QVector<Written> lines = capture.lines();
        QCOMPARE(lines.size(), 100 + 4);
        const Written& ostrelLine = lines.at(100);
        QCOMPARE(ostrelLine.type, QtWarningMsg);
        QCOMPARE(ostrelLine.category, QStringLiteral("core"));
        QCOMPARE(ostrelLine.message,
                 QStringLiteral("At the stop's deadline target ostrel still holds 600 rows not "
                                "uploaded yet (64 of them in transfer) and 3 datasets waiting to "
                                "become rows; they are lost"));
        QCOMPARE(lines.at(101).message,
                 QStringLiteral("At the stop's deadline target fakeTarget, which keeps no count, "
                                "may still hold rows not uploaded; they are lost"));
        QCOMPARE(lines.at(102).category, QStringLiteral("deadlinetest"));
        QCOMPARE(lines.at(102).message,
                 QStringLiteral("50 lines of one kind left out (more than 100 in 10 s), the "
                                "first: a flood"));
        QCOMPARE(lines.at(103).type, QtCriticalMsg);
        QCOMPARE(lines.at(103).message,
                 QStringLiteral("The stop has not ended 3 s after SIGTERM: still deleting "
                                "datasource lwJson. Ending the process with exit status 124."));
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
