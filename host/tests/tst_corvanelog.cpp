// What the operator is owed by the log, through the real program with LwJson, the cloud target
// and the stand-in cloud: whatever names and error pages peers send, the lines about held and
// lost rows are written; and when a stop hangs, the stop's deadline writes what the stop knows
// before it ends the process.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/testdeadline.h"

#include "standincloud.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

// A machine's name without a digit: "zzbaof".
QString letterName(int n)
{
    QString name;
    for (int k = n + 26 * 26 * 26; name.size() < 6; k /= 26)
        name.append(QChar('a' + k % 26));
    return name;
}

QByteArray stateRow(const QString& machine, int state)
{
    return QStringLiteral(R"({"table":"tmpstatus","data":["%1",%2]})")
        .arg(machine)
        .arg(state)
        .toUtf8();
}

class CloudRun
{
public:
    CloudRun()
    {
        cloud.setConnectorKey("log-connector-key");
        run.setValue("lwjson/port", "0");
        // A machine may push many messages on one connection.
        run.setValue("lwjson/noEagerTermination", "true");
        run.setValue("ostrel/key", "log-connector-key");
        run.setValue("proxy/useSystemProvided", "false");
    }

    bool start(const QStringList& extraPlugins = {})
    {
        if (!cloud.start())
            return false;
        run.setValue("ostrel/baseurl", cloud.baseUrl());
        QStringList plugins{CorvaneRun::pluginDir() + "/liblwjson.so",
                            CorvaneRun::pluginDir() + "/libostrel.so"};
        plugins << extraPlugins;
        if (!run.start(run.linkPlugins(plugins)))
            return false;
        const quint16 port = run.waitForListeningPort();
        if (port == 0)
            return false;
        machine.connectToHost(QHostAddress::LocalHost, port);
        return machine.waitForConnected(CorvaneTest::deadline());
    }

    bool send(const QByteArray& bytes)
    {
        machine.write(bytes);
        while (machine.bytesToWrite() > 0) {
            if (!machine.waitForBytesWritten(CorvaneTest::deadline()))
                return false;
        }
        return true;
    }

    StandInCloud cloud;
    CorvaneRun run;
    QTcpSocket machine;
};

} // namespace

class TestCorvaneLog : public QObject
{
    Q_OBJECT

private slots:
    // 400 machines whose names hold no digit push at 40 a second to a cloud that answers 503:
    // their lines of one kind are gathered, and the hold and the rows lost at the stop are told.
    void refusingCloudTellsHoldAndLoss()
    {
        CloudRun cloudRun;
        HttpStubReply refused;
        refused.status = 503;
        refused.body = "<html><body>Service Unavailable</body></html>";
        cloudRun.cloud.script("PUT", "", refused, -1);
        QVERIFY(cloudRun.start());

        QElapsedTimer pace;
        pace.start();
        for (int n = 0; n < 400; ++n) {
            // The machines' own pace: one message each 25 ms.
            QTest::qWait(int(qMax<qint64>(0, n * 25 - pace.elapsed())));
            QVERIFY(cloudRun.send(stateRow(letterName(n), 3)));
        }
        CorvaneRun& run = cloudRun.run;
        QVERIFY2(run.waitForLog("holding rows to upload them later"), qPrintable(run.logText()));
        QVERIFY(run.sendSignal(SIGTERM));
        QCOMPARE(run.waitForFinished(CorvaneTest::deadline()), 0);

        const QString log = run.logText();
        QVERIFY2(QRegularExpression(QStringLiteral("WARNING ostrel: \"Stopping with [1-9]\\d* rows "
                                                   "not uploaded yet"))
                     .match(log)
                     .hasMatch(),
                 qPrintable(log.right(3000)));
        // The names are quoted, and the lines about them are one kind each, gathered.
        QVERIFY2(log.contains(
                     QStringLiteral("INFO ostrel: \"Key for %1 is enabled\"").arg(letterName(0))),
                 qPrintable(log.left(3000)));
        QVERIFY2(log.count(QStringLiteral("INFO ostrel: \"Key for ")) <= 200,
                 qPrintable(QString::number(log.count(QStringLiteral("INFO ostrel: \"Key for ")))));
    }

    // The cloud answers every machine's question with an error page that differs by one word:
    // the datasets that wait for an answer are counted at the stop.
    void errorPagesDifferingByOneWord()
    {
        CloudRun cloudRun;
        for (int n = 0; n < 300; ++n) {
            HttpStubReply page;
            page.status = 503;
            page.body =
                QStringLiteral("<html><body>%1 is down</body></html>").arg(letterName(n)).toUtf8();
            cloudRun.cloud.script("GET", "/" + letterName(n).toUtf8(), page, -1);
        }
        QVERIFY(cloudRun.start());
        QByteArray rows;
        for (int n = 0; n < 300; ++n)
            rows += stateRow(letterName(n), 3);
        QVERIFY(cloudRun.send(rows));
        // More questions refused than one kind writes in 10 s.
        CORVANE_TRY_VERIFY_WITHIN(cloudRun.cloud.count("GET") > 150, 120000);

        CorvaneRun& run = cloudRun.run;
        QVERIFY(run.sendSignal(SIGTERM));
        QCOMPARE(run.waitForFinished(CorvaneTest::deadline()), 0);
        const QString log = run.logText();
        QVERIFY2(log.contains(QStringLiteral("WARNING ostrel: \"Stopping with 0 rows not uploaded "
                                             "yet (0 of them in transfer) and 300 datasets still "
                                             "waiting for their machine's permission; they are "
                                             "lost\"")),
                 qPrintable(log.right(3000)));
        QVERIFY2(log.count(QStringLiteral("Checking key failed. Server returned code 503")) <=
                     100 + 10,
                 qPrintable(log.right(3000)));
    }

    // A plug-in's stop hangs while the cloud target holds 600 rows and the guard holds back a
    // flood: the deadline tells both before it ends the process, then the line that names what
    // held it.
    void deadlineTellsWhatTheStopKnows()
    {
        CloudRun cloudRun;
        // The cloud takes every row and answers none.
        HttpStubReply silent;
        silent.status = 201;
        silent.delayMs = 600000;
        cloudRun.cloud.script("PUT", "", silent, -1);
        QFile hold(cloudRun.run.dir() + "/hold");
        QVERIFY(hold.open(QIODevice::WriteOnly));
        hold.close();
        const auto release = qScopeGuard([&] { hold.remove(); });
        cloudRun.run.setValue("fakeSource/holdStopWhile", hold.fileName());
        QVERIFY(cloudRun.start({CorvaneRun::testPluginDir() + "/libfakesource.so"}));

        QByteArray rows;
        for (int n = 0; n < 600; ++n)
            rows += stateRow(QStringLiteral("SN-PENDING"), 2 + n % 2);
        // A message that is no JSON: its line is the first of its kind, and says that all
        // before it were read.
        QVERIFY(cloudRun.send(rows + "{\"a\":}"));
        CorvaneRun& run = cloudRun.run;
        QVERIFY2(run.waitForLog("lwJson parsing error"), qPrintable(run.logText()));
        QVERIFY2(run.waitForLog("Key for SN-PENDING is enabled"), qPrintable(run.logText()));
        CORVANE_TRY_VERIFY(cloudRun.cloud.count("PUT") > 0);
        // Right before the stop, 300 messages without a table, of which the guard holds back
        // 200 at the deadline (and the one that was no JSON, refused as one without a table); an
        // invalid state, which the validator drops on a line of its own, says they were read.
        QVERIFY(cloudRun.send(QByteArray("{}").repeated(300) +
                              R"({"table":"tmpstatus","data":["SN-MARK",9]})"));
        QVERIFY2(run.waitForLog("is invalid: received State 9"), qPrintable(run.logText()));
        qint64 elapsedMs = 0;
        QVERIFY2(run.terminateTimed(&elapsedMs) == 124,
                 qPrintable(run.errorOutput() + run.logText()));
        QVERIFY2(elapsedMs >= 9900 && elapsedMs <= 12000, qPrintable(QString::number(elapsedMs)));

        const QString log = run.logText();
        // The datasource that holds the stop had no stop of its own to tell what it held.
        const int source = log.indexOf(
            QStringLiteral("WARNING core: At the stop's deadline datasource fakeSource had not "
                           "ended: what it received and had not handed on yet is lost\n"));
        const int lost = log.indexOf(QRegularExpression(
            QStringLiteral("WARNING core: At the stop's deadline target ostrel still holds 600 "
                           "rows not uploaded yet \\(\\d+ of them in transfer\\) and 0 datasets "
                           "waiting to become rows; they are lost\n")));
        const int held = log.indexOf(QRegularExpression(
            QStringLiteral("WARNING lwJson: 201 lines of one kind left out \\(more than 100 in 10 "
                           "s\\), the first: QHostAddress")));
        const int last = log.indexOf(
            QStringLiteral("CRITICAL core: The stop has not ended 10 s after SIGTERM: still "
                           "deleting datasource fakeSource. Ending the process with exit status "
                           "124.\n"));
        const int holding = log.indexOf(QStringLiteral("fakeSource holds the stop"));
        QVERIFY2(holding >= 0, qPrintable(log.right(3000)));
        QVERIFY2(source > holding && lost > source && held > lost && last > held,
                 qPrintable(log.mid(holding > 0 ? holding : 0, 3000)));
        QVERIFY(!log.contains("Stopping with"));
    }
};

QTEST_GUILESS_MAIN(TestCorvaneLog)
#include "tst_corvanelog.moc"
