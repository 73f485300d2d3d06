#include "tests/support/e2e/corvanerun.h"

#include "s7simulatedplc.h"
#include "tests/support/testdeadline.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

// The real program with the real plug-in, the shipped example map and a simulated PLC: what the
// PLC holds reaches a fake target through the whole chain.
class TestLwS7EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void exampleMapThroughTheChain()
    {
        const QString address = s7TestAddress(40);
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

    // One PLC floods the log with a warning at every read (its maintenance blocks give a unit
    // the poller does not know), more than a kind of line writes in 10 s; beside it another PLC's
    // part fails and comes back once. Each PLC's lines are kinds of their own: the other PLC's
    // are written all the same. (Failures of the flooding PLC's own parts could not flood: their
    // lines come a few a minute.)
    void floodingPlcHoldsBackNoOtherPlc()
    {
        S7SimulatedPlc flooding;
        QVERIFY2(flooding.start(QHostAddress(s7TestAddress(41)), 102),
                 qPrintable(flooding.errorString()));
        S7SimulatedPlc other;
        QVERIFY2(other.start(QHostAddress(s7TestAddress(42)), 102),
                 qPrintable(other.errorString()));
        other.setDataBlock(1, S7SimulatedPlc::bigEndian(2, 2));
        // Ten maintenance blocks read every 50 ms, each a record of unit 7.
        QByteArray blocks;
        for (int db = 10; db < 20; ++db) {
            flooding.setDataBlock(db, S7SimulatedPlc::bigEndian(7, 2) + QByteArray(20, '\0'));
            blocks += "<MaintenanceComponents><DB>" + QByteArray::number(db) +
                      "</DB><Offset>0</Offset><Refresh>50</Refresh><MaintenanceComponent "
                      "ID=\"M1\"><Name LANG=\"DE\">Kette</Name><Values><Warning>10</Warning>"
                      "<Critical>20</Critical></Values></MaintenanceComponent>"
                      "</MaintenanceComponents>";
        }
        QTemporaryDir dir;
        QFile floodingMap(dir.filePath("flooding.xml"));
        QVERIFY(floodingMap.open(QIODevice::WriteOnly));
        floodingMap.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S7>" + blocks + "</S7>\n");
        floodingMap.close();
        QFile otherMap(dir.filePath("other.xml"));
        QVERIFY(otherMap.open(QIODevice::WriteOnly));
        otherMap.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S7><State><DB>1</DB>"
                       "<Offset>0</Offset><Refresh>100</Refresh></State></S7>\n");
        otherMap.close();

        CorvaneRun run;
        const QString plugins =
            run.linkPlugins({CorvaneRun::pluginDir() + "/liblws7.so",
                             CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        run.setValue("s7/flooding/xml", floodingMap.fileName());
        run.setValue("s7/flooding/ip", s7TestAddress(41));
        run.setValue("s7/other/xml", otherMap.fileName());
        run.setValue("s7/other/ip", s7TestAddress(42));
        QVERIFY(run.start(plugins));
        QVERIFY2(
            run.waitForLog("fakeTarget received StateV1 from " + s7TestAddress(42) + " for other"),
            qPrintable(run.logText()));

        // The kind of the flooding PLC's lines about the unit.
        const QRegularExpression floodHeld(
            QStringLiteral("WARNING lwS7: \\d+ lines of one kind left out \\(more than 100 in 10 "
                           "s\\), the first: \"flooding: Don't know how to deal with unit 7\""));
        CORVANE_TRY_VERIFY2_WITHIN(floodHeld.match(run.logText()).hasMatch(),
                                   qPrintable(run.logText().right(3000)), 60000);
        // Held while it goes on: meanwhile the other PLC's state fails three times and more, and
        // answers again.
        other.setBlockFault(1, S7SimulatedPlc::Fault::ItemError, 0x0A);
        QVERIFY2(run.waitForLog("\"other: State (DB1, offset 0, 2 bytes) failed 3 reads in a row"),
                 qPrintable(run.logText().right(3000)));
        other.setBlockFault(1, S7SimulatedPlc::Fault::None);
        QVERIFY2(run.waitForLog("\"other: State (DB1, offset 0, 2 bytes) is read again after"),
                 qPrintable(run.logText().right(3000)));
        QVERIFY(run.sendSignal(SIGTERM));
        QCOMPARE(run.waitForFinished(), 0);
        const QString log = run.logText();
        QCOMPARE(log.count(QStringLiteral(
                     "WARNING lwS7: \"other: State (DB1, offset 0, 2 bytes) failed 3 "
                     "reads in a row")),
                 1);
        QCOMPARE(log.count(
                     QStringLiteral("WARNING lwS7: \"other: State (DB1, offset 0, 2 bytes) is read "
                                    "again after")),
                 1);
    }
};

QTEST_GUILESS_MAIN(TestLwS7EndToEnd)
#include "tst_lws7endtoend.moc"
