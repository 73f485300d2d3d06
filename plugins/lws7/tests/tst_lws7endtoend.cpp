#include "tests/support/e2e/corvanerun.h"

#include "s7simulatedplc.h"

#include <QHostAddress>
#include <QtTest>

// The real program with the real plug-in, the shipped example map and a simulated PLC: what the
// PLC holds reaches a fake target through the whole chain.
class TestLwS7EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void exampleMapThroughTheChain()
    {
        const QString address = QStringLiteral("127.0.7.40");
        S7SimulatedPlc plc;
        QVERIFY2(plc.start(QHostAddress(address), 102), qPrintable(plc.errorString()));
        // DB100: state 2, then six operating-data figures; DB101: the first notification bit.
        plc.setDataBlock(100, S7SimulatedPlc::bigEndian(2, 2) + S7SimulatedPlc::bigEndian(7200, 4) +
                                  QByteArray(20, '\0'));
        plc.setDataBlock(101, QByteArray::fromHex("0100"));
        plc.setDataBlock(102, QByteArray(22, '\0'));
        plc.setDataBlock(103, QByteArray(40, '\0'));

        CorvaneRun run;
        const QString plugins =
            run.linkPlugins({CorvaneRun::pluginDir() + "/liblws7.so",
                             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        run.setValue("s7/plc1/xml", qEnvironmentVariable("CORVANE_SOURCE_DIR") +
                                        "/plugins/lws7/examples/s7machine.xml");
        run.setValue("s7/plc1/ip", address);
        run.setValue("s7/plc1/language", "EN");
        QVERIFY(run.start(plugins));
        QVERIFY2(run.waitForOutput("Initializing S7Machine plc1"), qPrintable(run.output()));
        const QString suffix = QStringLiteral(" from %1 for plc1").arg(address);
        QVERIFY2(run.waitForOutput("fakeTarget received StateV1" + suffix),
                 qPrintable(run.output()));
        QVERIFY2(run.waitForOutput("fakeTarget received NotificationsAddV1" + suffix),
                 qPrintable(run.output()));
        QVERIFY2(run.waitForLog("fakeTarget received StateV1" + suffix), qPrintable(run.logText()));
        run.stop();
    }
};

QTEST_GUILESS_MAIN(TestLwS7EndToEnd)
#include "tst_lws7endtoend.moc"
