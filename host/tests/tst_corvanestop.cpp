// The real program with the real PLC and JSON datasources stops in order on SIGTERM and SIGINT,
// also while a PLC read and a JSON connection are in flight; a second signal while a plug-in
// still holds the shutdown ends it at once. What the plug-ins log while they are deleted reaches
// the log file.
// The simulated PLC listens on a loopback address of the test's own, port 102.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/pushmessage.h"
#include "tests/support/testdeadline.h"

#include "s7simulatedplc.h"
#include "standincloud.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

// The example map's data blocks: state 2, operating data, no notification, no maintenance.
void fillExampleBlocks(S7SimulatedPlc& plc)
{
    plc.setDataBlock(100, S7SimulatedPlc::bigEndian(2, 2) + S7SimulatedPlc::bigEndian(7200, 4) +
                              QByteArray(20, '\0'));
    plc.setDataBlock(101, QByteArray(2, '\0'));
    plc.setDataBlock(102, QByteArray(22, '\0'));
    plc.setDataBlock(103, QByteArray(40, '\0'));
}

void configurePlc(CorvaneRun& run, const QString& address)
{
    run.setValue("s7/plc1/xml", qEnvironmentVariable("CORVANE_SOURCE_DIR") +
                                    "/plugins/lws7/examples/s7machine.xml");
    run.setValue("s7/plc1/ip", address);
    run.setValue("s7/plc1/language", "EN");
}

// True once the poller has a read in flight.
bool waitForRead(const S7SimulatedPlc& plc)
{
    QDeadlineTimer deadline(CorvaneTest::deadline());
    while (plc.reads().isEmpty()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

class TestCorvaneStop : public QObject
{
    Q_OBJECT

private slots:
    void stopsInOrderWhileBusy_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << "SIGTERM";
        QTest::newRow("SIGINT") << int(SIGINT) << "SIGINT";
    }

    void stopsInOrderWhileBusy()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, name);

        const QString address = s7TestAddress(86);
        S7SimulatedPlc plc;
        QVERIFY2(plc.start(QHostAddress(address), 102), qPrintable(plc.errorString()));
        fillExampleBlocks(plc);
        // Every read takes a second, so the stop meets one in flight.
        plc.setFault(S7SimulatedPlc::Fault::DelayAnswer, 1000);

        CorvaneRun run;
        const QString plugins = run.linkPlugins(
            {CorvaneRun::pluginDir() + "/liblws7.so", CorvaneRun::pluginDir() + "/liblwjson.so",
             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        configurePlc(run, address);
        run.setValue("lwjson/port", "0");
        QVERIFY(run.start(plugins));
        const quint16 port = run.waitForListeningPort();
        QVERIFY2(port != 0, qPrintable(run.output()));

        // A machine in the middle of its message.
        QTcpSocket machine;
        machine.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(machine.waitForConnected(CorvaneTest::deadline()));
        machine.write("{\"table\":\"tmpstatus\",\"data\":[\"SN-STOP\",");
        QVERIFY(machine.waitForBytesWritten(CorvaneTest::deadline()));
        QVERIFY(waitForRead(plc));

        QVERIFY(run.sendSignal(signalNumber));
        const int exitCode = run.waitForFinished();
        QVERIFY2(exitCode == 0, qPrintable(run.errorOutput() + run.logText()));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);

        const QString log = run.logText();
        const int received =
            log.indexOf(QStringLiteral("INFO core: \"Received %1, stopping\"").arg(name));
        QVERIFY2(received >= 0, qPrintable(log));
        QVERIFY2(log.indexOf("INFO core: Shutting down\n") > received, qPrintable(log));
        // The plug-ins' destructors ran, and what they logged reached the log file.
        QVERIFY2(log.indexOf("INFO fakeplugin: fakeTarget destroyed\n") >
                     log.indexOf("INFO core: Shutting down\n"),
                 qPrintable(log));
    }

    // Rows the cloud target still holds when the program stops are lost; the line that counts
    // them reaches the log file, not only the console.
    void lossCountReachesTheLogFile()
    {
        StandInCloud cloud;
        cloud.setConnectorKey("stop-connector-key");
        // The cloud takes every row and answers none while the program runs.
        HttpStubReply silent;
        silent.status = 201;
        silent.delayMs = 600000;
        cloud.script("PUT", "", silent, -1);
        QVERIFY(cloud.start());

        CorvaneRun run;
        const QString plugins = run.linkPlugins(
            {CorvaneRun::pluginDir() + "/liblwjson.so", CorvaneRun::pluginDir() + "/libostrel.so"});
        run.setValue("lwjson/port", "0");
        run.setValue("ostrel/baseurl", cloud.baseUrl());
        run.setValue("ostrel/key", "stop-connector-key");
        run.setValue("proxy/useSystemProvided", "false");
        QVERIFY(run.start(plugins));
        const quint16 port = run.waitForListeningPort(CorvaneTest::deadline());
        QVERIFY2(port != 0, qPrintable(run.output()));

        QVERIFY(pushMessage(port, R"({"table":"tmpstatus","data":["SN-LOST",3]})"));
        CORVANE_TRY_VERIFY(cloud.count("PUT") == 1);

        QVERIFY(run.sendSignal(SIGTERM));
        QCOMPARE(run.waitForFinished(CorvaneTest::deadline()), 0);
        const QString line =
            QStringLiteral("WARNING ostrel: \"Stopping with 1 rows not uploaded yet");
        const QString log = run.logText();
        QVERIFY2(log.indexOf(line) > log.indexOf("INFO core: Shutting down\n"), qPrintable(log));
    }

    void secondSignalEndsAtOnce()
    {
        CorvaneRun run;
        // The fake target holds the shutdown for as long as this file exists, as a plug-in may
        // that waits for a PLC which does not answer: the second signal need not race a time-out.
        QFile hold(run.dir() + "/hold");
        QVERIFY(hold.open(QIODevice::WriteOnly));
        hold.close();
        const QString plugins =
            run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        run.setValue("lwjson/port", "0");
        run.setValue("fakeTarget/holdStopWhile", hold.fileName());
        // The second signal is to end it, not the stop's deadline, however slow the machine.
        run.setEnvironment("CORVANE_E2E_STOP_DEADLINE_MS", "600000");
        QVERIFY(run.start(plugins));
        QVERIFY2(run.waitForListeningPort() != 0, qPrintable(run.output()));

        QVERIFY(run.sendSignal(SIGTERM));
        QVERIFY2(run.waitForLog("fakeTarget holds the stop"), qPrintable(run.logText()));
        QVERIFY(run.sendSignal(SIGTERM));
        // Ended by the signal: the shutdown was cut short, not waited for (waited for, the
        // program would run on while the file exists, then end normally and its plug-ins would
        // say they were destroyed).
        QCOMPARE(run.waitForFinished(), -1);
        QVERIFY(!run.isRunning());
        QCOMPARE(run.exitStatus(), QProcess::CrashExit);
        QVERIFY(!run.errorOutput().contains("fakeTarget destroyed"));
        QVERIFY(!run.logText().contains("fakeTarget destroyed"));
    }
};

QTEST_GUILESS_MAIN(TestCorvaneStop)
#include "tst_corvanestop.moc"
