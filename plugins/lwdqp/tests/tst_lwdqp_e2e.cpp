// The real program with the real LwDqp plug-in and the recording fake target: the host loads,
// initialises and starts it like any datasource, and drops it over a bad port setting; with the
// stand-in DQP communicator, a machine's records travel the whole chain to the target.
#include "dqppacketshapes.h"
#include "kestrum/tests/hostiledeclarations.h"
#include "standindqpcommunicator.h"
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/testdeadline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <functional>

namespace {

// The real program with LwDqp and the recording fake target, connected to the stand-in and
// registered with it.
class MachineRun
{
public:
    bool start(const QString& logRules = QStringLiteral("*.debug=false"))
    {
        if (!communicator.listen())
            return false;
        run.setValue("core/log", logRules);
        run.setValue("dqp/host", "127.0.0.1");
        run.setValue("dqp/port", QString::number(communicator.port()));
        const QString folder = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwdqp.so",
                                                CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        if (!run.start(folder) ||
            !QTest::qWaitFor(
                [this] { return !communicator.packets("Request", "SubscribedEvents").isEmpty(); },
                CorvaneTest::deadline()))
            return false;
        return true;
    }

    // The machine of DqpPacketShapes comes up.
    void announce() { communicator.announceDevice(DqpPacketShapes::c_machine, "1"); }

    // Sends the packet made for a status, which holds `states` states of it, and a state of its
    // own behind it: whether all of them reached the target. The statuses alternate, so the
    // limit processor lets each one through.
    bool statesArrive(const std::function<QByteArray(int)>& packet, int states)
    {
        const QString received = QStringLiteral("fakeTarget received StateV1");
        const int before = run.output().count(received);
        const int inside = other(last);
        communicator.sendPacket(packet(inside));
        if (states > 0)
            last = inside;
        last = other(last);
        communicator.sendPacket(DqpPacketShapes::statePacket(last));
        return run.waitForOutput(
            [&received, before, states](const QString& output) {
                return output.count(received) >= before + states + 1;
            },
            CorvaneTest::deadline(120000));
    }

    StandInDqpCommunicator communicator;
    CorvaneRun run;

private:
    static int other(int status) { return status == 3 ? 4 : 3; }
    // The status of the state that reached the target last.
    int last = 0;
};

} // namespace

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

    // Shipped, the datasource is loaded but takes no part until a communicator is configured:
    // a first run never knocks at the communicator's port.
    void offInTheShippedConfiguration()
    {
        StandInDqpCommunicator communicator;
        QVERIFY(communicator.listen());
        CorvaneRun run;
        QFile file(QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + "/host/corvane.ini");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString shipped = QString::fromUtf8(file.readAll());
        shipped.replace("/var/log/corvane/", run.dir() + "/log/");
        // As if the administrator had named the communicator and nothing else.
        shipped.replace(";[dqp]", "[dqp]")
            .replace(";host=127.0.0.1", "host=127.0.0.1")
            .replace(";port=8100", "port=" + QString::number(communicator.port()));
        run.setConfigText(shipped);
        const QString folder = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwdqp.so",
                                                CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        QVERIFY(run.start(folder));
        QVERIFY2(
            run.waitForOutput("Ignoring datasource lwDqp, because it's disabled in the config."),
            qPrintable(run.output()));
        QVERIFY(run.waitForOutput("fakeTarget init"));
        QTest::qWait(500);
        QCOMPARE(communicator.connectionCount(), 0);
    }

    // A machine comes up: its lists and capabilities are asked for, the capabilities ask for
    // its identification and state, and the state leaves the woodworking mapper at the head of
    // the chain as state, operating data and conditions for the machine's serial. A state event
    // takes the event road to the same target.
    void machineThroughTheChain()
    {
        const QString machine = QStringLiteral("Plant.Lathewatch.M7");
        StandInDqpCommunicator communicator;
        QVERIFY(communicator.listen());
        auto answer = [&communicator](const QString& body, const QString& content) {
            StandInDqpCommunicator::DeviceAnswer reply;
            reply.body = content;
            communicator.setDeviceAnswer(body, reply);
        };
        answer("WwCapabilities", "<WwCapabilities SERIAL=\"S1\"><Identification>1"
                                 "</Identification><State>1</State></WwCapabilities>");
        answer("WwIdentification",
               "<WwIdentification SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"en\">"
               "<ProductInstanceUri>urn:m7</ProductInstanceUri><Manufacturer>Holzwerk"
               "</Manufacturer><Model>P-200</Model><DeviceClass>Planer</DeviceClass>"
               "<SerialNumber>4711</SerialNumber><YearOfConstruction>2024</YearOfConstruction>"
               "</WwIdentification>");
        answer("WwState",
               "<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"><Machine><Overview>"
               "<CurrentState>2</CurrentState><CurrentMode>1</CurrentMode></Overview><Flags>"
               "<MachineOn>1</MachineOn><Alarm>0</Alarm><Moving>1</Moving><WaitLoad>0</WaitLoad>"
               "<WaitUnload>0</WaitUnload><EnergySaving>0</EnergySaving><WorkpiecePresent>1"
               "</WorkpiecePresent><FeedRuns>1</FeedRuns><RecipeInRun>1</RecipeInRun></Flags>"
               "<Values>"
               "<AbsolutePowerPresentTime>7200000</AbsolutePowerPresentTime>"
               "<AbsoluteProductionTime>3600000</AbsoluteProductionTime>"
               "<AbsoluteProductionWithoutWorkpieceTime>0"
               "</AbsoluteProductionWithoutWorkpieceTime><AbsolutePiecesOut>12"
               "</AbsolutePiecesOut><AbsoluteLength>5000</AbsoluteLength></Values></Machine>"
               "</WwState>");

        CorvaneRun run;
        run.setValue("core/log", "*.debug=false");
        run.setValue("dqp/host", "127.0.0.1");
        run.setValue("dqp/port", QString::number(communicator.port()));
        // Condition lists leave at once instead of being gathered.
        run.setValue("limit/waitTime", "0");
        const QString folder = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwdqp.so",
                                                CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        QVERIFY(run.start(folder));
        CORVANE_TRY_VERIFY(!communicator.packets("Request", "SubscribedEvents").isEmpty());

        communicator.announceDevice(machine, "1");
        // Processors further down the chain may give their own name as the source.
        const QString received = QStringLiteral("fakeTarget received %1 from ");
        // The identification's conditions, then the state's.
        const auto times = [](const QString& text, int count) {
            return [text, count](const QString& output) { return output.count(text) == count; };
        };
        QVERIFY2(run.waitForOutput(times(received.arg("ConditionDatasV2"), 2)),
                 qPrintable(run.output()));

        QStringList requests;
        for (const auto& packet : communicator.packets("Request")) {
            if (packet.dest == machine)
                requests << packet.body + " " + packet.action;
        }
        QCOMPARE(requests, QStringList({"NotificationList Get", "MaintenanceDefinitionList Get",
                                        "ConditionDefinitionList Get", "WwCapabilities Get",
                                        "WwIdentification Get", "WwState Get"}));

        QStringList arrived;
        const QStringList lines = run.output().split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const int at = line.indexOf(QLatin1String("fakeTarget received "));
            if (at < 0)
                continue;
            const QStringList words = line.mid(at).split(QLatin1Char(' '));
            arrived << words.value(2);
            QCOMPARE(words.mid(5), QStringList({"for", "S1"}));
        }
        // The woodworking records are replaced by the mapper; a state gives its records in
        // this order, each through the whole chain before the next.
        QCOMPARE(arrived, QStringList({"WwCapabilities", "ConditionDefinitionsV2",
                                       "ConditionDatasV2", "StateV1", "GeneralV1",
                                       "ConditionDefinitionsV2", "ConditionDatasV2"}));
        QVERIFY(run.output().contains(received.arg("StateV1") + machine));

        communicator.raiseDeviceEvent(machine, "LATHEWATCH_STATE", QString(),
                                      "<SERIALNO>S1</SERIALNO><STATUS>5</STATUS>");
        QVERIFY2(run.waitForOutput(times(received.arg("StateV1") + machine, 2)),
                 qPrintable(run.output()));
        run.stop();
        QVERIFY2(!run.output().contains("WARNING"), qPrintable(run.output()));
    }

    void stopsWhateverTheBacklog_data()
    {
        QTest::addColumn<bool>("reading");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");

        QTest::newRow("communicator reads, SIGTERM") << true << int(SIGTERM) << "SIGTERM";
        QTest::newRow("communicator does not read, SIGINT") << false << int(SIGINT) << "SIGINT";
    }

    // A communicator that announces one machine over and over leaves the program a backlog of
    // records, each asking for four requests; a stop signal ends the program all the same, and
    // what was not handled is dropped with its count.
    void stopsWhateverTheBacklog()
    {
        QFETCH(bool, reading);
        QFETCH(int, signalNumber);
        QFETCH(QString, name);
        // Sized for sanitizers on a busy machine; set the variable to measure a larger one.
        const int backlog = qEnvironmentVariableIsSet("CORVANE_E2E_DQP_BACKLOG")
                                ? qEnvironmentVariableIntValue("CORVANE_E2E_DQP_BACKLOG")
                                : 5000;

        MachineRun machine;
        QVERIFY(machine.start(QStringLiteral("*.debug=false;lwdqp.debug=true")));
        StandInDqpCommunicator& communicator = machine.communicator;
        CorvaneRun& run = machine.run;

        communicator.setReading(reading);
        communicator.announceDeviceRepeatedly("Plant.Lathewatch.M1", "1", backlog);
        // At work on the backlog.
        QVERIFY2(run.waitForOutput("Requesting NotificationList", CorvaneTest::deadline()),
                 qPrintable(run.output()));

        QElapsedTimer stopping;
        stopping.start();
        QVERIFY(run.sendSignal(signalNumber));
        const int exitCode = run.waitForFinished(CorvaneTest::deadline(60000));
        const qint64 stopMs = stopping.elapsed();
        // A figure for the record, not a bound: it depends on the machine and the build.
        qInfo("%d announcements, stopped %lld ms after %s", backlog, stopMs, qPrintable(name));
        QVERIFY2(exitCode == 0, qPrintable(run.errorOutput() + run.logText()));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QVERIFY(run.logText().contains(QStringLiteral("\"Received %1, stopping\"").arg(name)));

        // Logged by the plug-in as it goes, to the log or, once the host let go, to stderr.
        const QString logged = run.logText() + run.errorOutput();
        const QRegularExpressionMatch dropped =
            QRegularExpression(QStringLiteral("Dropped (\\d+) received DQP records at the stop"))
                .match(logged);
        QVERIFY2(dropped.hasMatch(), qPrintable(run.errorOutput()));
        QCOMPARE(logged.count(QStringLiteral("received DQP records at the stop")), 1);
        // Announcements and, from a communicator that reads, the answers to their requests.
        const int count = dropped.captured(1).toInt();
        QVERIFY(count > 0);
        qInfo("%d records dropped", count);
    }

    // Packets that cost the reader most, and packets beyond its bounds: each is read or refused
    // on the same connection, and the states in and behind it reach the chain. Refused packets
    // are told on the library's event hub, not here.
    void costlyPacketsLeaveTheRoadOpen()
    {
        MachineRun machine;
        QVERIFY(machine.start());
        machine.announce();
        const int mib = 1024 * 1024;
        struct Case
        {
            QString name;
            std::function<QByteArray(int)> packet;
            int states;
        };
        QVector<Case> cases = {
            {"a URI of 1 MB used by 1,200 siblings, refused",
             [mib](int status) { return DqpPacketShapes::longUriSiblings(mib, 1200, status); }, 0},
            {"32 URIs of 8,000 characters under tags of 256 attributes, 4 MiB, refused",
             [mib](int status) { return DqpPacketShapes::longUris(4 * mib, status); }, 0},
            {"17 levels each declaring a namespace", &DqpPacketShapes::seventeenLevels, 1},
        };
        // Every shape inside a state event, whose state LwDqp reads out of it; the two whose copy
        // grew most before at the largest size a packet may have.
        for (const DqpPacketShapes::Shape& shape : DqpPacketShapes::shapes()) {
            const bool quotes = shape.name.startsWith(QLatin1String("text of double quotes")) ||
                                shape.name.startsWith(QLatin1String("text of \">\""));
            const int bytes = quotes ? 16 * mib - 4096 : mib;
            cases.append({shape.name,
                          [shape, bytes](int status) {
                              return DqpPacketShapes::packet(shape, DqpPacketShapes::Place::InEvent,
                                                             bytes, status);
                          },
                          1});
        }
        const auto plain = [](int status) { return DqpPacketShapes::statePacket(status); };
        QVERIFY2(machine.statesArrive(plain, 1), qPrintable(machine.run.output()));
        for (const Case& c : qAsConst(cases)) {
            QVERIFY2(machine.statesArrive(c.packet, c.states), qPrintable(c.name));
            QVERIFY(machine.run.isRunning());
        }
        QCOMPARE(machine.communicator.connectionCount(), 1);
        machine.run.stop();
        QVERIFY2(!machine.run.output().contains(QStringLiteral("WARNING")),
                 qPrintable(machine.run.output()));
    }

    // A stop behind a packet of 16 MiB beyond the bounds ends the program normally.
    void stopsBehindAPacketBeyondTheBounds()
    {
        MachineRun machine;
        QVERIFY(machine.start());
        QVERIFY(machine.statesArrive(
            [](int status) { return DqpPacketShapes::statePacket(status); }, 1));
        machine.communicator.sendPacket(DqpPacketShapes::longUris(16 * 1024 * 1024 - 4096, 5));
        QVERIFY(machine.run.sendSignal(SIGTERM));
        QCOMPARE(machine.run.waitForFinished(CorvaneTest::deadline(60000)), 0);
        QCOMPARE(machine.run.exitStatus(), QProcess::NormalExit);
    }

    // A communicator that hides a document type declaration from the check, by the encodings
    // Qt's reader would guess again: every form is refused, no entity text reaches the chain or
    // the log, and the next state event on the same connection arrives.
    void hostileFormsPutNoEntityTextAnywhere()
    {
        MachineRun machine;
        QVERIFY(machine.start());
        machine.announce();
        const auto plain = [](int status) { return DqpPacketShapes::statePacket(status); };
        QVERIFY2(machine.statesArrive(plain, 1), qPrintable(machine.run.output()));

        using namespace HostileDeclarations;
        const QString document =
            QStringLiteral("<!DOCTYPE Packet [<!ENTITY e \"LAUGH\">]><Packet SRC=\"%1\">"
                           "<EventRaised ID=\"1\"><Event TYPE=\"LATHEWATCH_STATE\" "
                           "GROUP=\"Plant\" DEVICE_TYPE=\"Lathewatch\" DEVICE_NAME=\"M7\">"
                           "<SERIALNO>&e;</SERIALNO><STATUS>5</STATUS></Event></EventRaised>"
                           "</Packet>")
                .arg(DqpPacketShapes::c_machine);
        const QString bom(QChar(QChar::ByteOrderMark));
        const QString spelled = asCharacters(codeUnits(document, 2, false));
        const QList<QByteArray> forms = {
            document.toUtf8(),
            declaring(QStringLiteral("UTF-8")).toUtf8() + codeUnits(document, 2, false),
            "\xEF\xBB\xBF" + codeUnits(document, 2, false),
            codeUnits(bom + spelled, 2, false),
            codeUnits(bom + asCharacters(codeUnits(document, 2, true)), 2, true),
            codeUnits(bom + asCharacters(codeUnits(document, 4, false)), 4, false),
            codeUnits(bom + asCharacters(codeUnits(bom + document, 2, false)), 4, false),
            namingUtf16(document),
            secondDeclaration(namingUtf32(document)),
        };
        // Each refused, so the state behind it is the only one that arrives.
        for (const QByteArray& form : forms) {
            QVERIFY2(machine.statesArrive([&form](int) { return form; }, 0),
                     qPrintable(machine.run.output()));
        }
        machine.run.stop();
        QCOMPARE(machine.communicator.connectionCount(), 1);
        QVERIFY2(!(machine.run.output() + machine.run.logText()).contains(QStringLiteral("LAUGH")),
                 qPrintable(machine.run.output()));
    }
};

QTEST_GUILESS_MAIN(TestLwDqpEndToEnd)
#include "tst_lwdqp_e2e.moc"
