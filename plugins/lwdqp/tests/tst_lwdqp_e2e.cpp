// The real program with the real LwDqp plug-in and the recording fake target: the host loads,
// initialises and starts it like any datasource, and drops it over a bad port setting.
#include "tests/support/e2e/corvanerun.h"

#include <QTest>

class TestLwDqpEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void loadedByTheHost_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("dropped");

        QTest::newRow("no port") << QString() << false;
        QTest::newRow("port 4001") << "4001" << false;
        QTest::newRow("port 70000") << "70000" << true;
    }

    void loadedByTheHost()
    {
        QFETCH(QString, port);
        QFETCH(bool, dropped);

        CorvaneRun run;
        run.setValue("core/log", "*.debug=false;core.debug=true");
        run.setValue("dqp/host", "127.0.0.1");
        if (!port.isEmpty())
            run.setValue("dqp/port", port);
        const QString folder = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwdqp.so",
                                                CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        QVERIFY(run.start(folder));
        QVERIFY2(run.waitForOutput("Initializing datasource lwDqp"), qPrintable(run.output()));
        if (dropped)
            QVERIFY2(run.waitForOutput("Disabling datasource lwDqp"), qPrintable(run.output()));
        // Whatever init and start log is written before the program is stopped.
        run.stop();
        const QString output = run.output();
        QVERIFY2(output.contains("lwdqp \"Invalid port configuration\"") == dropped,
                 qPrintable(output));
        QCOMPARE(output.contains("Disabling datasource lwDqp"), dropped);
        if (!dropped)
            QVERIFY2(!output.contains("WARNING"), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestLwDqpEndToEnd)
#include "tst_lwdqp_e2e.moc"
