// The real program with the real LwJson plug-in and the recording fake target: a machine
// message pushed over TCP travels the whole chain.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/pushmessage.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {
QString buildDir()
{
    return qEnvironmentVariable("CORVANE_BUILD_DIR");
}
} // namespace

class TestLwJsonEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void stateMessageReachesTheTarget()
    {
        // Only the two plug-ins under test, so nothing else takes part.
        QTemporaryDir plugins;
        QVERIFY(plugins.isValid());
        QVERIFY(
            QFile::copy(buildDir() + "/plugins/liblwjson.so", plugins.filePath("liblwjson.so")));
        QVERIFY(QFile::copy(buildDir() + "/test-plugins/libfaketarget.so",
                            plugins.filePath("libfaketarget.so")));

        CorvaneRun run;
        run.setValue("core/log", "*.debug=false;dataset.debug=true");
        run.setValue("lwjson/port", "0");
        QVERIFY(run.start(plugins.path()));
        QVERIFY2(run.waitForOutput("server listens on: 127.0.0.1:"), qPrintable(run.output()));
        const QRegularExpressionMatch listening =
            QRegularExpression("server listens on: 127\\.0\\.0\\.1:(\\d+)").match(run.output());
        QVERIFY(listening.hasMatch());
        const quint16 port = quint16(listening.captured(1).toUInt());
        QVERIFY(port != 0);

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
