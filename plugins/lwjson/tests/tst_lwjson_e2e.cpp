// The real program with the real LwJson plug-in and the recording fake target: a machine
// message pushed over TCP travels the whole chain.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/pushmessage.h"

#include <QTcpSocket>
#include <QTest>

class TestLwJsonEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void stateMessageReachesTheTarget()
    {
        CorvaneRun run;
        // Only the two plug-ins under test, so nothing else takes part.
        const QString plugins =
            run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        run.setValue("core/log", "*.debug=false;dataset.debug=true");
        run.setValue("lwjson/port", "0");
        QVERIFY(run.start(plugins));
        const quint16 port = run.waitForListeningPort();
        QVERIFY2(port != 0, qPrintable(run.output()));

        // Bad input first: logged, and the connector carries on.
        QVERIFY(pushMessage(port, "{\"table\":\"nostatus\",\"data\":[\"SN-E2E\",3]}"));
        QVERIFY2(run.waitForOutput("Received lwJson with unknown table value: nostatus"),
                 qPrintable(run.output()));

        // Service notes carry no record; they still go into the chain, under the second item.
        QVERIFY(pushMessage(port, "{\"table\":\"servicenotes\",\"data\":[\"note\",\"SN-NOTE\"]}"));
        QVERIFY2(run.waitForOutput("Source: 127.0.0.1 Maschine: SN-NOTE Dataset: \""),
                 qPrintable(run.output()));
        QVERIFY2(run.waitForOutput("from 127.0.0.1 for SN-NOTE"), qPrintable(run.output()));

        QVERIFY(pushMessage(port, "{\"table\":\"tmpstatus\",\"data\":[\"SN-E2E\",3]}"));
        QVERIFY2(run.waitForOutput("fakeTarget received StateV1 from 127.0.0.1 for SN-E2E"),
                 qPrintable(run.output()));
        QVERIFY2(run.output().contains(
                     "dataset \"Source: 127.0.0.1 Maschine: SN-E2E Dataset: StateV1\""),
                 qPrintable(run.output()));
        QCOMPARE(run.output().count("fakeTarget received"), 2);
        QVERIFY(run.logText().contains("fakeTarget received StateV1 from 127.0.0.1 for SN-E2E"));
    }
};

QTEST_GUILESS_MAIN(TestLwJsonEndToEnd)
#include "tst_lwjson_e2e.moc"
