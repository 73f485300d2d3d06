// The host's guards for every plug-in, through the real program: a flood of lines of one kind
// cannot push the rest out of the log file, the open-files limit is raised at start or its
// shortfall told, and a stop that something holds still ends 10 s after the signal, not later.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/testdeadline.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

// The lines of the flood written, and those the summaries say were left out.
struct FloodCount
{
    int written = 0;
    qint64 leftOut = 0;
};

FloodCount floodCount(const QString& log, const QString& floodLine)
{
    FloodCount count;
    const QRegularExpression summary(QStringLiteral("^.* (\\d+) lines of one kind left out "
                                                    "\\(more than 100 in 10 s\\), the first: "),
                                     QRegularExpression::MultilineOption);
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = summary.match(line);
        if (match.hasMatch())
            count.leftOut += match.captured(1).toLongLong();
        else if (line.contains(floodLine))
            ++count.written;
    }
    return count;
}

// The soft and hard open-files limits of a running process.
QPair<quint64, quint64> limitsOf(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("Max open files\\s+(\\d+)\\s+(\\d+)"))
            .match(QString::fromLatin1(limits.readAll()));
    return {match.captured(1).toULongLong(), match.captured(2).toULongLong()};
}

} // namespace

class TestCorvaneGuards : public QObject
{
    Q_OBJECT

private slots:
    // 100,000 messages without a table on one kept-open connection, each of which LwJson
    // refuses with a warning: a line written before them stays in the log file, which grows by
    // a few hundred lines at most, and the summaries account for every line left out.
    void floodOfRefusedMessages()
    {
        CorvaneRun run;
        const QString plugins =
            run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        run.setValue("lwjson/port", "0");
        run.setValue("lwjson/noEagerTermination", "true");
        // Written whole, the flood's lines would fill this many times over and push the start
        // out of the file.
        run.setValue("logfile/maxSize", "1000000");
        QVERIFY(run.start(plugins));
        const quint16 port = run.waitForListeningPort();
        QVERIFY2(port != 0, qPrintable(run.output()));
        const QString listening = QStringLiteral("INFO lwJson: \"server listens on: 127.0.0.1:");
        QVERIFY(run.waitForLog(listening));
        const int linesBefore = run.logText().count(QLatin1Char('\n'));

        constexpr int messages = 100000;
        QTcpSocket machine;
        machine.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(machine.waitForConnected(CorvaneTest::deadline()));
        machine.write(QByteArray("{}").repeated(messages));
        // Handled in order behind the flood: once it is through, so is the flood.
        machine.write(R"({"table":"tmpstatus","data":["SN-AFTER",3]})");
        while (machine.bytesToWrite() > 0)
            QVERIFY(machine.waitForBytesWritten(CorvaneTest::deadline()));
        QVERIFY(run.waitForLog("fakeTarget received StateV1 from 127.0.0.1 for SN-AFTER", 120000));

        const QString floodLine = QStringLiteral("WARNING lwJson: QHostAddress(\"127.0.0.1\") :  "
                                                 "\"Received lwJson with unknown table value: "
                                                 "\"");
        QDeadlineTimer counted(CorvaneTest::deadline(60000));
        FloodCount count;
        while (count = floodCount(run.logText(), floodLine),
               count.written + count.leftOut < messages && !counted.hasExpired())
            run.waitForOutput(QStringLiteral("lines of one kind left out"), 200);
        const QString log = run.logText();
        QCOMPARE(count.written + count.leftOut, qint64(messages));
        QVERIFY2(count.written <= 200, qPrintable(QString::number(count.written)));
        QVERIFY2(log.count(QLatin1Char('\n')) - linesBefore <= 300,
                 qPrintable(QString::number(log.count(QLatin1Char('\n')) - linesBefore)));
        QVERIFY(log.contains(listening));
    }

    // Started the way a service manager may start it, the program raises its soft open-files
    // limit to the hard one; where even that is below what the configured bounds need, it says
    // so once, with both numbers.
    void openFilesLimit_data()
    {
        QTest::addColumn<quint64>("soft");
        QTest::addColumn<quint64>("hard");
        QTest::addColumn<QString>("maxConnections");
        QTest::addColumn<quint64>("expectedSoft");
        QTest::addColumn<QString>("warning");
        // The target beside LwJson: the fake one, or the cloud target.
        QTest::addColumn<bool>("cloud");

        QTest::newRow("256 of 4096")
            << quint64(256) << quint64(4096) << QString() << quint64(4096) << QString() << false;
        // LwJson's 256 connections, as many closing, 256 waiting, as many closing, its server and
        // the 64 it leaves to the rest, and the program's own 32.
        QTest::newRow("256 of 512")
            << quint64(256) << quint64(512) << QString() << quint64(512)
            << "The open-files limit of 512 is below the 1121 descriptors" << false;
        QTest::newRow("4096 of 4096, 5000 connections")
            << quint64(4096) << quint64(4096) << "5000" << quint64(4096)
            << "The open-files limit of 4096 is below the 10609 descriptors" << false;
        // The cloud target besides: 128 uploads (the window and as many turned failing in
        // flight), 12 questions (8 about new machines, 4 asked again) and 4 of its own.
        QTest::newRow("256 of 512, with the cloud target")
            << quint64(256) << quint64(512) << QString() << quint64(512)
            << "The open-files limit of 512 is below the 1265 descriptors" << true;
    }

    void openFilesLimit()
    {
        QFETCH(quint64, soft);
        QFETCH(quint64, hard);
        QFETCH(QString, maxConnections);
        QFETCH(quint64, expectedSoft);
        QFETCH(QString, warning);
        QFETCH(bool, cloud);

        CorvaneRun run;
        const QString plugins =
            run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                             cloud ? CorvaneRun::pluginDir() + "/libostrel.so"
                                   : CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        run.setValue("lwjson/port", "0");
        if (cloud) {
            // Nothing is sent: the target needs a usable address and a key to take part.
            run.setValue("ostrel/baseurl", "http://127.0.0.1:9/api");
            run.setValue("ostrel/key", "guards-key");
        }
        if (!maxConnections.isEmpty())
            run.setValue("lwjson/maxConnections", maxConnections);
        run.setOpenFilesLimit(soft, hard);
        QVERIFY(run.start(plugins));
        QVERIFY2(run.waitForListeningPort() != 0, qPrintable(run.output()));

        QCOMPARE(limitsOf(run.processId()), qMakePair(expectedSoft, hard));
        const QString log = run.logText();
        if (soft != expectedSoft)
            QVERIFY2(
                log.contains(QStringLiteral("INFO core: \"Open-files limit raised from %1 to %2\"")
                                 .arg(soft)
                                 .arg(expectedSoft)),
                qPrintable(log));
        if (warning.isEmpty()) {
            QVERIFY2(!log.contains("open-files limit of"), qPrintable(log));
        } else {
            QCOMPARE(log.count("WARNING core: \"" + warning), 1);
        }
    }

    // Whatever holds the stop, the process ends 10 s after the signal, with status 124 and one
    // line that names what was still ending.
    void stopDeadline_data()
    {
        QTest::addColumn<QString>("plugin");
        QTest::addColumn<QString>("holdKey");
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("still");
        // The sinks are there to take the last line, else it goes to standard error.
        QTest::addColumn<bool>("sinks");

        QTest::newRow("a plug-in's deletion never returns")
            << "libfaketarget.so"
            << "fakeTarget/holdStopWhile"
            << "fakeTarget holds the stop"
            << "still deleting target fakeTarget" << true;
        QTest::newRow("a call on the main thread never returns")
            << "libfakesource.so"
            << "fakeSource/holdLoopWhile"
            << "fakeSource holds the event loop"
            << "a call on the main thread has not returned to the event loop" << true;
        // The log is closed by then: the line goes straight into the log file, and to standard
        // error.
        QTest::newRow("a library's clean-up at the end never returns")
            << "libfaketarget.so"
            << "fakeTarget/holdExitWhile"
            << "fakeTarget holds the exit"
            << "still ending the program" << false;
    }

    void stopDeadline()
    {
        QFETCH(QString, plugin);
        QFETCH(QString, holdKey);
        QFETCH(QString, held);
        QFETCH(QString, still);
        QFETCH(bool, sinks);

        CorvaneRun run;
        QFile hold(run.dir() + "/hold");
        QVERIFY(hold.open(QIODevice::WriteOnly));
        hold.close();
        const auto release = qScopeGuard([&] { hold.remove(); });
        const QString plugins = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                                                 CorvaneRun::testPluginDir() + "/" + plugin});
        run.setValue("lwjson/port", "0");
        run.setValue(holdKey, hold.fileName());
        QVERIFY(run.start(plugins));
        QVERIFY2(run.waitForListeningPort() != 0, qPrintable(run.output()));
        if (holdKey.endsWith("holdLoopWhile"))
            QVERIFY2(run.waitForLog(held), qPrintable(run.logText()));

        qint64 elapsedMs = 0;
        QVERIFY2(run.terminateTimed(&elapsedMs) == 124,
                 qPrintable(run.errorOutput() + run.logText()));
        // Not before the deadline: what holds the stop had its 10 s; nor much after it.
        QVERIFY2(elapsedMs >= 9900 && elapsedMs <= 12000, qPrintable(QString::number(elapsedMs)));
        QVERIFY2((run.logText() + run.errorOutput()).contains(held),
                 qPrintable(run.errorOutput() + run.logText()));

        const QString line =
            QStringLiteral("The stop has not ended 10 s after SIGTERM: %1. Ending the process "
                           "with exit status 124.")
                .arg(still);
        QCOMPARE(run.logText().count("CRITICAL core: " + line + "\n"), 1);
        if (sinks)
            QVERIFY2(run.output().contains(line), qPrintable(run.output()));
        else
            QVERIFY2(run.errorOutput().contains(line + "\n"), qPrintable(run.errorOutput()));
    }
};

QTEST_GUILESS_MAIN(TestCorvaneGuards)
#include "tst_corvaneguards.moc"
