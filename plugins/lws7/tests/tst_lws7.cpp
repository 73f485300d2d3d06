#include "s7testmap.h"
#include "tests/support/testdeadline.h"

#include "pluginapi/plugininterfaces.h"
#include "tests/support/logcapture.h"
#include "tests/support/threadendprobe.h"

#include <QCoreApplication>
#include <QDir>
#include <QPluginLoader>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const QByteArray c_stateMap = "<State><DB>1</DB><Offset>0</Offset><Refresh>50</Refresh></State>";

struct Dataset
{
    QString machine;
    QString source;
    QString type;
};

} // namespace

class TestLwS7 : public QObject
{
    Q_OBJECT

private:
    // A fresh instance of the plug-in, loaded from the build's plug-in folder.
    QObject* loadPlugin()
    {
        QPluginLoader loader(qEnvironmentVariable("CORVANE_BUILD_DIR") + "/plugins/liblws7.so");
        QObject* instance = loader.instance();
        if (!instance)
            qWarning() << loader.errorString();
        return instance;
    }

    // The plug-in's messages in the order they came, each as "<level> <message>".
    QStringList messages() const
    {
        static const char* const levels[] = {"debug", "warning", "critical", "fatal", "info"};
        QStringList result;
        for (const LogCapture::Entry& entry : m_log->entries())
            result.append(
                QStringLiteral("%1 %2").arg(QLatin1String(levels[entry.type]), entry.message));
        return result;
    }

    static QMap<QString, QVariant> s7Config(const QVariantMap& machines)
    {
        return {{"s7", machines}};
    }

private slots:
    void initTestCase() { registerDatasetTypes(); }

    void init() { m_log = std::make_unique<LogCapture>("lwS7"); }
    void cleanup() { m_log.reset(); }

    void identity()
    {
        QPluginLoader loader(qEnvironmentVariable("CORVANE_BUILD_DIR") + "/plugins/liblws7.so");
        const QJsonObject metaData = loader.metaData();
        QCOMPARE(metaData.value("IID").toString(), QString("com.ostrel.lws7"));
        QCOMPARE(metaData.value("className").toString(), QString("LwS7"));
        QCOMPARE(metaData.value("MetaData").toObject().value("TYPE").toString(),
                 QString("DATASOURCE"));

        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        QVERIFY(datasource);
        QCOMPARE(datasource->getPluginName(), QString("lws7"));
        QMap<QString, QVariant> config;
        QMap<QString, QVariant> shared;
        QVERIFY(datasource->init(&config, &shared));
        bool ok = false;
        datasource->start(&ok);
        QVERIFY(ok);
        QVERIFY(messages().isEmpty());
    }

    void missingSettings_data()
    {
        QTest::addColumn<QVariantMap>("machine");
        QTest::addColumn<QStringList>("warnings");

        QTest::newRow("xml") << QVariantMap{{"ip", "127.0.0.1"}}
                             << QStringList{"\"xml config is missing for S7Machine: m\""};
        QTest::newRow("ip") << QVariantMap{{"xml", "/nonexistent.xml"}}
                            << QStringList{"\"ip config is missing for S7Machine: m\""};
        QTest::newRow("rack") << QVariantMap{{"xml", "/x.xml"}, {"ip", "1.2.3.4"}, {"rack", "x"}}
                              << QStringList{"\"rack config couldn't be read for S7Machine: m\""};
        QTest::newRow("slot") << QVariantMap{{"xml", "/x.xml"}, {"ip", "1.2.3.4"}, {"slot", "2b"}}
                              << QStringList{"\"slot config couldn't be read for S7Machine: m\""};
        QTest::newRow("missing map")
            << QVariantMap{{"xml", "/nonexistent/m.xml"}, {"ip", "1.2.3.4"}}
            << QStringList{"\"m: Can't open /nonexistent/m.xml\"",
                           "\"Couldn't enable S7Machine: m\""};
    }

    void missingSettings()
    {
        QFETCH(QVariantMap, machine);
        QFETCH(QStringList, warnings);

        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        QMap<QString, QVariant> config = s7Config({{"m", machine}});
        QVERIFY(datasource->init(&config, nullptr));
        QStringList actual;
        for (const QString& message : messages())
            if (message.startsWith("warning "))
                actual.append(message.mid(8));
        QCOMPARE(actual, warnings);
    }

    void unparsableMap()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("broken.xml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<S7>\n<State><DB>1</DB>");
        file.close();

        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        QMap<QString, QVariant> config = s7Config({{"m", QVariantMap{{"xml", path}, {"ip", "x"}}}});
        QVERIFY(datasource->init(&config, nullptr));
        QCOMPARE(messages(), (QStringList{"info \"Initializing S7Machine m\"",
                                          "warning \"m: Couldn't parse XML at line 2.\"",
                                          QString("warning \"m: Can't parse %1\"").arg(path),
                                          "warning \"Couldn't enable S7Machine: m\""}));
    }

    // Machines start one a tick of the start timer, in key order, each with its own name and
    // address on what it delivers.
    void startsInKeyOrder()
    {
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 30), qPrintable(plc.errorString()));
        plc.setRackSlot(0, 0, S7SimulatedPlc::WrongRackSlot::Refuse);
        plc.setDataBlock(1, QByteArray::fromHex("0003"));
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", c_stateMap);
        // A relative path is taken relative to the program's folder.
        const QString relative = QDir(QCoreApplication::applicationDirPath()).relativeFilePath(map);
        QVERIFY(QDir::isRelativePath(relative));

        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        QList<Dataset> datasets;
        connect(plugin.get(), SIGNAL(dataReceived(QDateTime, QString, QString, QVariant)), this,
                SLOT(onDataset(QDateTime, QString, QString, QVariant)));
        m_datasets = &datasets;
        const QString ip = s7TestAddress(30);
        QMap<QString, QVariant> config = s7Config(
            {{"b", QVariantMap{{"xml", map}, {"ip", ip}, {"rack", "0"}, {"slot", "0"}}},
             {"c", QVariantMap{{"xml", relative}, {"ip", ip}, {"language", "EN"}}},
             {"a", QVariantMap{{"xml", map}, {"ip", ip}, {"language", QStringList{"DE", "EN"}}}}});
        QVERIFY(datasource->init(&config, nullptr));
        QCOMPARE(messages(), (QStringList{"info \"Initializing S7Machine a\"",
                                          "info \"Initializing S7Machine b\"",
                                          "info \"Initializing S7Machine c\""}));

        auto* startTimer = plugin->findChild<QTimer*>("startTimer");
        QVERIFY(startTimer);
        QCOMPARE(startTimer->interval(), 1000);
        startTimer->setInterval(100);
        QSignalSpy ticks(startTimer, &QTimer::timeout);
        bool ok = false;
        datasource->start(&ok);
        QVERIFY(ok);

        // Three machines: three ticks start them, the fourth finds them all running.
        CORVANE_TRY_VERIFY(!startTimer->isActive());
        QCOMPARE(ticks.count(), 4);
        CORVANE_TRY_VERIFY(datasets.size() >= 9);
        QStringList order;
        for (const Dataset& dataset : datasets) {
            QCOMPARE(dataset.source, ip);
            if (dataset.type == "NotificationsRemoveAllV1")
                order.append(dataset.machine);
        }
        QCOMPARE(order, (QStringList{"a", "b", "c"}));
        // Log lines come from the pollers' threads and may follow their datasets.
        CORVANE_TRY_VERIFY(messages().contains("info \"a: Connecting to S7 Machine\""));
        CORVANE_TRY_VERIFY(messages().contains("debug \"c: Read state 3\""));
        m_datasets = nullptr;
    }

    // A poller's lines are written at the place in the poller that made them, for the PLC they
    // are about, so the host's log guard counts each PLC's lines of a place apart: one PLC's
    // flood never holds back another's. A PLC lost and back is told by account lines.
    void pollerLinesKeepTheirPlaceAndPlc()
    {
        S7SimulatedPlc good;
        QVERIFY2(startSimulatedPlc(&good, 35), qPrintable(good.errorString()));
        good.setDataBlock(1, QByteArray::fromHex("0002"));
        S7SimulatedPlc lost;
        lost.setDataBlock(1, QByteArray::fromHex("0003"));
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", c_stateMap);
        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        QMap<QString, QVariant> config =
            s7Config({{"good", QVariantMap{{"xml", map}, {"ip", s7TestAddress(35)}}},
                      {"lost", QVariantMap{{"xml", map}, {"ip", s7TestAddress(36)}}}});
        QVERIFY(datasource->init(&config, nullptr));
        plugin->findChild<QTimer*>("startTimer")->setInterval(10);
        bool ok = false;
        datasource->start(&ok);

        // The first line that begins with the text.
        const auto entry = [this](const QString& begin) {
            for (const LogCapture::Entry& line : m_log->entries()) {
                if (line.message.startsWith(begin))
                    return line;
            }
            return LogCapture::Entry{QtFatalMsg,   QString(), QString(),
                                     QByteArray(), 0,         QByteArray()};
        };
        const QString refused = QStringLiteral("\"lost: Couldn't connect. Error: ");
        CORVANE_TRY_VERIFY(entry(refused).type == QtWarningMsg);
        CORVANE_TRY_VERIFY(entry("\"good: Read state 2\"").type == QtDebugMsg);
        QVERIFY2(startSimulatedPlc(&lost, 36), qPrintable(lost.errorString()));
        CORVANE_TRY_VERIFY(entry("\"lost: Read state 3\"").type == QtDebugMsg);

        const LogCapture::Entry loss = entry(refused);
        const LogCapture::Entry read = entry("\"good: Read state 2\"");
        QVERIFY2(loss.file.endsWith("plugins/lws7/s7partreader.cpp"), loss.file.constData());
        QVERIFY2(read.file.endsWith("plugins/lws7/s7machine.cpp"), read.file.constData());
        QCOMPARE(loss.function, QByteArray("corvane account line for lost"));
        QCOMPARE(read.function, QByteArray("corvane line for good"));
        QCOMPARE(entry("\"lost: Read state 3\"").function, QByteArray("corvane line for lost"));
        // Back: its own line, an account line too.
        const QRegularExpression back(
            QStringLiteral("^\"lost: The PLC answers again after [1-9]\\d* failed connections in "
                           "\\d+\\.\\d s\\.\"$"));
        bool told = false;
        for (const LogCapture::Entry& line : m_log->entries()) {
            if (!back.match(line.message).hasMatch())
                continue;
            told = true;
            QCOMPARE(line.type, QtWarningMsg);
            QCOMPARE(line.function, QByteArray("corvane account line for lost"));
        }
        QVERIFY2(told, qPrintable(messages().join('\n')));
        plugin.reset();
    }

    // Destroyed while some pollers run and others still wait for their thread.
    void destroyedWhileStarting()
    {
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 32), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0001"));
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", c_stateMap);
        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        const QVariantMap machine{{"xml", map}, {"ip", s7TestAddress(32)}};
        QMap<QString, QVariant> config = s7Config({{"a", machine}, {"b", machine}});
        QVERIFY(datasource->init(&config, nullptr));
        auto* startTimer = plugin->findChild<QTimer*>("startTimer");
        startTimer->setInterval(10);
        // Only the first tick: it starts the first thread, then the timer stops.
        connect(startTimer, &QTimer::timeout, startTimer, &QTimer::stop);
        bool ok = false;
        datasource->start(&ok);
        CORVANE_TRY_VERIFY(messages().contains("debug \"a: Read state 1\""));
        plugin.reset();
        QVERIFY(!messages().join('\n').contains("b: "));
    }

    // A PLC that accepts and never answers holds each poller in one call at most: shutdown
    // returns within the client's time-outs, however many parts wait for their turn, since none
    // of them calls the PLC once the plug-in is being deleted.
    void shutdownWithSilentPlc()
    {
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 31), qPrintable(plc.errorString()));
        plc.setFault(S7SimulatedPlc::Fault::SilentOnRead);
        QTemporaryDir dir;
        const QString map = writeMap(
            dir, "m.xml",
            c_stateMap + "<OpData><DB>2</DB><Refresh>10</Refresh></OpData>"
                         "<ConditionComponents><DB>3</DB><Refresh>10</Refresh><ConditionComponent>"
                         "<Values DATATYPE=\"INT\"/></ConditionComponent></ConditionComponents>"
                         "<ConditionComponents><DB>4</DB><Refresh>10</Refresh><ConditionComponent>"
                         "<Values DATATYPE=\"INT\"/></ConditionComponent></ConditionComponents>");
        QPointer<QObject> plugin = loadPlugin();
        auto* datasource = qobject_cast<IDatasource*>(plugin.data());
        QMap<QString, QVariant> config =
            s7Config({{"m", QVariantMap{{"xml", map}, {"ip", s7TestAddress(31)}}}});
        QVERIFY(datasource->init(&config, nullptr));
        plugin->findChild<QTimer*>("startTimer")->setInterval(10);
        bool ok = false;
        datasource->start(&ok);
        CORVANE_TRY_VERIFY(!plc.reads().isEmpty());

        // Counted when the deletion begins: the read in flight then is still within the
        // client's receive time-out, however late this test got to see it, since a read that
        // timed out before would have been followed by a new connection and read, counted here
        // too. The read in flight ends with its time-out; a waiting part would connect again and
        // read.
        const int reads = plc.reads().size();
        const int connections = plc.connectionCount();
        delete plugin.data();
        QCOMPARE(plc.reads().size(), reads);
        QCOMPARE(plc.connectionCount(), connections);
    }

    void stopEndsThePlcCallInFlight_data()
    {
        QTest::addColumn<S7SimulatedPlc::Fault>("fault");
        QTest::addColumn<bool>("duringRead");

        // 2178 bytes at PDU 240 take ten PDUs; each answer comes a second late, well within the
        // client's 3 s time-out.
        QTest::newRow("read of ten PDUs") << S7SimulatedPlc::Fault::DelayAnswer << true;
        QTest::newRow("slow connection request and setup")
            << S7SimulatedPlc::Fault::DelayConnect << false;
    }

    // The deletion waits for the one exchange in flight, not for the rest of the PLC call: the
    // PLC gets no request that the poller had not sent when the deletion began, but the one it
    // may have been sending just then. Counted at the PLC, so a late test cannot pass a stop
    // that waited for the whole call.
    void stopEndsThePlcCallInFlight()
    {
        QFETCH(S7SimulatedPlc::Fault, fault);
        QFETCH(bool, duringRead);

        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 34), qPrintable(plc.errorString()));
        plc.setPduLength(240);
        plc.setDataBlock(103, QByteArray(2178, 'a'));
        plc.setFault(fault, 1000);
        QTemporaryDir dir;
        const QString map = writeMap(
            dir, "m.xml",
            "<ConditionComponents><DB>103</DB><Offset>0</Offset><Refresh>50</Refresh>"
            "<ConditionComponent><Values DATATYPE=\"CHAR\" SIZE=\"2178\"/></ConditionComponent>"
            "</ConditionComponents>");
        QPointer<QObject> plugin = loadPlugin();
        auto* datasource = qobject_cast<IDatasource*>(plugin.data());
        QMap<QString, QVariant> config =
            s7Config({{"m", QVariantMap{{"xml", map}, {"ip", s7TestAddress(34)}}}});
        QVERIFY(datasource->init(&config, nullptr));
        plugin->findChild<QTimer*>("startTimer")->setInterval(10);
        bool ok = false;
        datasource->start(&ok);
        if (duringRead)
            CORVANE_TRY_VERIFY(!plc.reads().isEmpty());
        else
            CORVANE_TRY_VERIFY(plc.connectionCount() > 0);

        const int reads = plc.reads().size();
        const int setups = plc.setupCount();
        const int connections = plc.connectionCount();
        delete plugin.data();
        QVERIFY2(plc.reads().size() <= reads + (duringRead ? 1 : 0),
                 qPrintable(QStringLiteral("%1 PDUs requested before the deletion, %2 after")
                                .arg(reads)
                                .arg(plc.reads().size() - reads)));
        QCOMPARE(plc.setupCount(), setups);
        QCOMPARE(plc.connectionCount(), connections);
    }

    // The deletion returns only once the poller threads have truly ended: the program may end
    // right after it, and a thread still ending then keeps Qt's data of it for good.
    void deletionWaitsForThePollerThreadsToEnd()
    {
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 33), qPrintable(plc.errorString()));
        plc.setDataBlock(1, QByteArray::fromHex("0001"));
        QTemporaryDir dir;
        const QString map = writeMap(dir, "m.xml", c_stateMap);
        std::unique_ptr<QObject> plugin(loadPlugin());
        auto* datasource = qobject_cast<IDatasource*>(plugin.get());
        QMap<QString, QVariant> config =
            s7Config({{"m", QVariantMap{{"xml", map}, {"ip", s7TestAddress(33)}}}});
        QVERIFY(datasource->init(&config, nullptr));
        plugin->findChild<QTimer*>("startTimer")->setInterval(10);

        ThreadEndProbe probe("S7Machine");
        bool ok = false;
        datasource->start(&ok);
        CORVANE_TRY_COMPARE(probe.taken(), 1);
        plugin.reset();
        QCOMPARE(probe.ended(), 1);
    }

private slots:
    void onDataset(const QDateTime& timestamp, const QString& machine, const QString& source,
                   const QVariant& data)
    {
        QVERIFY(timestamp.isValid());
        if (m_datasets)
            m_datasets->append({machine, source, QString::fromLatin1(data.typeName())});
    }

private:
    std::unique_ptr<LogCapture> m_log;
    QList<Dataset>* m_datasets = nullptr;
};

QTEST_GUILESS_MAIN(TestLwS7)
#include "tst_lws7.moc"
