#include "host/signalstop.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <thread>

namespace {

bool hasDefaultAction(int signalNumber)
{
    struct sigaction current;
    sigaction(signalNumber, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

} // namespace

class TestSignalStop : public QObject
{
    Q_OBJECT

private slots:
    void firstSignalRequestsTheStop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("fromAnotherThread");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "Received SIGTERM, stopping" << false;
        QTest::newRow("SIGINT") << int(SIGINT) << "Received SIGINT, stopping" << false;
        // A signal may land on any thread of the process, a poller's among them.
        QTest::newRow("SIGTERM on another thread")
            << int(SIGTERM) << "Received SIGTERM, stopping" << true;
    }

    void firstSignalRequestsTheStop()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, line);
        QFETCH(bool, fromAnotherThread);

        LogCapture log("core");
        SignalStop stop;
        QVERIFY(stop.isInstalled());
        QVERIFY(!hasDefaultAction(SIGTERM));
        QVERIFY(!hasDefaultAction(SIGINT));
        QSignalSpy spy(&stop, &SignalStop::stopRequested);

        if (fromAnotherThread) {
            // That thread runs no event loop: the stop is still reported on the main thread.
            std::thread([signalNumber] { pthread_kill(pthread_self(), signalNumber); }).join();
        } else {
            std::raise(signalNumber);
        }
        CORVANE_TRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy.first().first().toInt(), signalNumber);
        QCOMPARE(log.lines(QtInfoMsg), QStringList{LogCapture::quoted(line)});

        // A second signal meets the default action and ends the process at once.
        QVERIFY(hasDefaultAction(SIGTERM));
        QVERIFY(hasDefaultAction(SIGINT));
        QTest::qWait(50);
        QCOMPARE(spy.size(), 1);
    }

    void endingGivesBackTheDefaultAction()
    {
        {
            SignalStop stop;
            QVERIFY(!hasDefaultAction(SIGTERM));
        }
        QVERIFY(hasDefaultAction(SIGTERM));
        QVERIFY(hasDefaultAction(SIGINT));
    }
};

QTEST_GUILESS_MAIN(TestSignalStop)
#include "tst_signalstop.moc"
