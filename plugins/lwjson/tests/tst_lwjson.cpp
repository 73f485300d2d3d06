/*
 * Tests of the LwJson plug-in, loaded from the build directory as a shared library: its metadata,
 * how init turns the "lwjson" section into the receiver's properties and which warnings it logs,
 * the bound on open connections, starting on a good or bad interface, and which datasets pushed
 * messages produce. initTestCase loads the library once, so every test works on the same plug-in
 * instance and its child object named "receiver". A test that calls init or start replaces
 * whatever an earlier test set. Results are read from the receiver's properties by name, from the
 * dataReceived signal through QSignalSpy, and from log lines through LogCapture.
 */
#include "datasets/datasets.h"
#include "pluginapi/plugininterfaces.h"
#include "tests/support/logcapture.h"
#include "tests/support/pushmessage.h"
#include "tests/support/testdeadline.h"

#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

namespace {
// The spies below read the arguments in this order: at(0) the timestamp, at(1) the machine, at(2)
// the peer address as text, at(3) the dataset.
const char* const c_dataReceived = SIGNAL(dataReceived(QDateTime, QString, QString, QVariant));

// init expects its keys nested under the plug-in's section name, not at the top level.
QVariantMap section(const QVariantMap& keys)
{
    return QVariantMap{{QStringLiteral("lwjson"), keys}};
}
} // namespace

class TestLwJson : public QObject
{
    Q_OBJECT

private:
    // Keeps the library loaded across all tests until cleanupTestCase unloads it.
    QPluginLoader loader;
    QObject* plugin = nullptr;
    // The same object as plugin, cast to the data-source interface in initTestCase.
    IDatasource* datasource = nullptr;

    // Looked up by object name on each call, so it yields null if the plug-in has no such child;
    // initTestCase verifies that it exists.
    QObject* receiver() const { return plugin->findChild<QObject*>(QStringLiteral("receiver")); }

    // Configures and starts the plug-in on an ephemeral local port; returns the port.
    quint16 startOnFreePort(QVariantMap keys = {})
    {
        // insert overrides any port in keys; port 0 lets the system pick a free one, so runs
        // neither clash with the default 1236 nor with each other.
        keys.insert(QStringLiteral("port"), QStringLiteral("0"));
        QVariantMap configuration = section(keys);
        QVariantMap shared;
        // A failed init or start returns 0, which the callers' QVERIFY(port != 0) turns into a
        // failure.
        if (!datasource->init(&configuration, &shared))
            return 0;
        bool ok = false;
        datasource->start(&ok);
        // serverPort gives the port actually bound, not the configured 0.
        return ok ? quint16(receiver()->property("serverPort").toUInt()) : 0;
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        registerDatasetTypes();
        // If CORVANE_BUILD_DIR is unset, the path becomes "/plugins/liblwjson.so" and loading
        // fails with the loader's error text.
        const QString dir = qEnvironmentVariable("CORVANE_BUILD_DIR") + QStringLiteral("/plugins");
        loader.setFileName(QDir(dir).filePath(QStringLiteral("liblwjson.so")));
        plugin = loader.instance();
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        datasource = qobject_cast<IDatasource*>(plugin);
        QVERIFY(datasource);
        QVERIFY(receiver());
    }

    void cleanupTestCase() { loader.unload(); }

    void identity()
    {
        const QJsonObject meta = loader.metaData();
        // Read from the library's embedded metadata, not from the instance.
        QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral("com.ostrel.lwjson"));
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("LwJson"));
        QCOMPARE(meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("TYPE")),
                 QJsonValue(QStringLiteral("DATASOURCE")));
        QCOMPARE(datasource->getPluginName(), QStringLiteral("lwJson"));
    }

    void settings_data()
    {
        QTest::addColumn<QVariantMap>("keys");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<quint64>("port");
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<bool>("noEagerTermination");
        QTest::addColumn<QString>("warning");

        // auto return would deduce a copy of the row; std::ref returns the row itself, so each
        // following << fills that row's remaining columns.
        auto row = [](const char* name, const QVariantMap& keys) {
            return std::ref(QTest::newRow(name) << keys);
        };
        const QString d = QStringLiteral("127.0.0.1");
        // Empty keys make settings() clear the configuration entirely, so the defaults are checked
        // with no lwjson section at all.
        row("defaults", {}) << d << quint64(1236) << qint64(10000) << false << QString();
        // The timeout is given in seconds: "3" becomes 3000 ms.
        row("all set", {{"interface", "127.0.0.5"},
                        {"port", "4711"},
                        {"timeout", "3"},
                        {"noEagerTermination", "true"}})
            << "127.0.0.5" << quint64(4711) << qint64(3000) << true << QString();
        // 65536 is one past the largest port, so it falls back to 1236 with a single warning.
        row("port above 65535", {{"port", "65536"}})
            << d << quint64(1236) << qint64(10000) << false
            << QStringLiteral("Invalid port configuration. Using default: 1236");
        row("port not a number", {{"port", "http"}})
            << d << quint64(1236) << qint64(10000) << false
            << QStringLiteral("Invalid port configuration. Using default: 1236");
        // Port 0 is kept as given and draws no warning.
        row("port 0", {{"port", "0"}}) << d << quint64(0) << qint64(10000) << false << QString();
        row("timeout 0 switches it off", {{"timeout", "0"}})
            << d << quint64(1236) << qint64(0) << false << QString();
        // The time-out is kept whole, not cut to its low 8 bits.
        row("timeout 256", {{"timeout", "256"}})
            << d << quint64(1236) << qint64(256000) << false << QString();
        row("timeout 300", {{"timeout", "300"}})
            << d << quint64(1236) << qint64(300000) << false << QString();
        // A timeout too long for a timer is capped at 2147483000 ms and warned about, rather than
        // falling back to the default.
        row("timeout beyond a timer", {{"timeout", "4000000000"}})
            << d << quint64(1236) << qint64(2147483000) << false
            << QStringLiteral("Timeout too long");
        row("timeout not a number", {{"timeout", "soon"}})
            << d << quint64(1236) << qint64(10000) << false
            << QStringLiteral("Couldn't parse timeout");
        // "ja" counts as true, while an unrecognised word such as "maybe" gives false without a
        // warning.
        row("noEagerTermination in German", {{"noEagerTermination", "ja"}})
            << d << quint64(1236) << qint64(10000) << true << QString();
        row("noEagerTermination not a word", {{"noEagerTermination", "maybe"}})
            << d << quint64(1236) << qint64(10000) << false << QString();
        // A host name is not an address: the interface is left empty and a warning is logged.
        row("interface not an address", {{"interface", "localhost"}})
            << QString() << quint64(1236) << qint64(10000) << false
            << QStringLiteral("Invalid interface configuration");
    }

    void settings()
    {
        QFETCH(QVariantMap, keys);
        QFETCH(QString, interface);
        QFETCH(quint64, port);
        QFETCH(qint64, timeoutMs);
        QFETCH(bool, noEagerTermination);
        QFETCH(QString, warning);

        QVariantMap configuration = section(keys);
        if (keys.isEmpty())
            configuration.clear();
        QVariantMap shared;
        LogCapture log;
        QVERIFY(datasource->init(&configuration, &shared));
        // init writes nothing into the shared map.
        QVERIFY(shared.isEmpty());

        QObject* r = receiver();
        QCOMPARE(r->property("listenInterface").toString(), interface);
        QCOMPARE(r->property("listenPort").value<quint64>(), port);
        QCOMPARE(r->property("timeoutMs").value<qint64>(), timeoutMs);
        QCOMPARE(r->property("noEagerTermination").toBool(), noEagerTermination);
        // A row that expects no warning fails on any warning; a row that expects one requires
        // exactly one warning in total, and that warning must be the expected text.
        QCOMPARE(log.count(QtWarningMsg, QString()), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QCOMPARE(log.count(QtWarningMsg, warning), 1);
    }

    void maxConnectionsSetting_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("maxConnections");
        QTest::addColumn<bool>("warned");

        // 256 is the default; the rows below show that 0, non-numbers and values beyond an int
        // fall back to it with one warning.
        QTest::newRow("default") << QVariant() << 256 << false;
        QTest::newRow("set") << QVariant(QStringLiteral("5")) << 5 << false;
        QTest::newRow("zero") << QVariant(QStringLiteral("0")) << 256 << true;
        QTest::newRow("not a number") << QVariant(QStringLiteral("many")) << 256 << true;
        QTest::newRow("beyond an int") << QVariant(QStringLiteral("3000000000")) << 256 << true;
    }

    void maxConnectionsSetting()
    {
        QFETCH(QVariant, value);
        QFETCH(int, maxConnections);
        QFETCH(bool, warned);

        QVariantMap keys;
        // An invalid QVariant means the key is left out entirely.
        if (value.isValid())
            keys.insert(QStringLiteral("maxConnections"), value);
        QVariantMap configuration = section(keys);
        QVariantMap shared;
        LogCapture log;
        QVERIFY(datasource->init(&configuration, &shared));
        QCOMPARE(receiver()->property("maxConnections").toInt(), maxConnections);
        QCOMPARE(log.count(QtWarningMsg, QString()), warned ? 1 : 0);
        QCOMPARE(
            log.count(QtWarningMsg,
                      QStringLiteral("Invalid maxConnections configuration. Using default: 256")),
            warned ? 1 : 0);
    }

    // Beyond the bound, peers wait until a connection closes; none is refused and every message
    // arrives. Reaching the bound is logged once for the whole burst; its end only after a
    // quiet spell.
    void connectionsBeyondTheBoundWait()
    {
        // Only lines of the lwjs category are captured here.
        LogCapture log("lwjs");
        const quint16 port = startOnFreePort(
            {{QStringLiteral("maxConnections"), "2"}, {QStringLiteral("timeout"), "0"}});
        QVERIFY(port != 0);
        QObject* r = receiver();
        QSignalSpy spy(plugin, c_dataReceived);
        int mostOpen = 0;
        QTimer watch;
        // Samples the count every millisecond to record its peak; a peak that lasts less than a
        // sample could go unseen.
        QObject::connect(&watch, &QTimer::timeout, r, [&] {
            mostOpen = qMax(mostOpen, r->property("connectionCount").toInt());
        });
        watch.start(1);

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            // The system completes the handshake whether or not the receiver accepts.
            QVERIFY(clients.back()->waitForConnected(CorvaneTest::deadline()));
        }
        // All five sockets are connected, yet only two are taken in; the 200 ms wait shows the
        // count stays at the bound rather than creeping up.
        CORVANE_TRY_COMPARE(r->property("connectionCount").toInt(), 2);
        QTest::qWait(200);
        QCOMPARE(r->property("connectionCount").toInt(), 2);

        // One tmpstatus message per client, with serials SN0 to SN4. The count falling back to 0
        // below shows that each connection closes after its message, which lets a waiting one in.
        for (int i = 0; i < 5; ++i)
            clients[size_t(i)]->write(
                QStringLiteral("{\"table\":\"tmpstatus\",\"data\":[\"SN%1\",3]}").arg(i).toUtf8());
        CORVANE_TRY_COMPARE(spy.count(), 5);
        QStringList machines;
        for (const QList<QVariant>& args : spy)
            machines.append(args.at(1).toString());
        // Sorted because the order across clients is not fixed.
        machines.sort();
        QCOMPARE(machines, (QStringList{"SN0", "SN1", "SN2", "SN3", "SN4"}));
        QVERIFY2(mostOpen <= 2, qPrintable(QString::number(mostOpen)));
        CORVANE_TRY_COMPARE(r->property("connectionCount").toInt(), 0);

        // The bound is reached at least twice in this burst, but it is logged only once.
        QCOMPARE(log.count(QtWarningMsg,
                           QStringLiteral("2 connections are open, the most allowed; no further "
                                          "connection is accepted until one closes")),
                 1);
        // The end of the burst is logged only after a quiet spell, which has not passed yet.
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Accepting connections again")), 0);
        // Stopping frees the listening port before the next test starts the plug-in again.
        datasource->stop();
    }

    void badInterfaceListensNowhere()
    {
        QVariantMap configuration =
            section({{QStringLiteral("interface"), QStringLiteral("every interface")},
                     {QStringLiteral("port"), QStringLiteral("0")}});
        QVariantMap shared;
        // init accepts the bad interface; only start fails.
        QVERIFY(datasource->init(&configuration, &shared));
        // Created after init, so only start's warning is counted.
        LogCapture log;
        // Preset to true so the test can see that start sets it to false.
        bool ok = true;
        datasource->start(&ok);
        QVERIFY(!ok);
        QCOMPARE(receiver()->property("serverPort").toUInt(), 0u);
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("Couldn't start server on: ")), 1);
    }

    void startReportsTheListeningAddress()
    {
        LogCapture log;
        const quint16 port = startOnFreePort();
        QVERIFY(port != 0);
        // The info line names the port the system chose, not the configured 0.
        QCOMPARE(log.count(QtInfoMsg, QStringLiteral("server listens on: 127.0.0.1:%1").arg(port)),
                 1);
    }

    void emitsDatasets_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QDateTime>("timestamp");

        // An invalid timestamp in a row means the time of receipt is expected.
        QTest::newRow("state") << QByteArray("{\"table\":\"tmpstatus\",\"data\":[\"SN1\",3]}")
                               << QStringLiteral("SN1") << QByteArray("StateV1") << QDateTime();
        // The timestamp comes from the row's third item, not from the time of receipt.
        QTest::newRow("notification, timed by its row")
            << QByteArray(
                   "{\"table\":\"notifications\",\"data\":[\"SN2\",\"17\",\"2024-05-01 10:00:00\","
                   "\"0\",2,\"M17\",\"Door open\"]}")
            << QStringLiteral("SN2") << QByteArray("NotificationsAddV1")
            << QDateTime(QDate(2024, 5, 1), QTime(10, 0));
        // The serial is the second item; the empty type name means the signal carries a QVariant
        // that holds no dataset.
        QTest::newRow("service notes, serial second")
            << QByteArray("{\"table\":\"servicenotes\",\"data\":[\"note\",\"SN3\"]}")
            << QStringLiteral("SN3") << QByteArray() << QDateTime();
    }

    void emitsDatasets()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, machine);
        QFETCH(QByteArray, type);
        QFETCH(QDateTime, timestamp);

        const quint16 port = startOnFreePort();
        QVERIFY(port != 0);
        QSignalSpy spy(plugin, c_dataReceived);
        const QDateTime before = QDateTime::currentDateTime();
        QVERIFY(pushMessage(port, message));
        CORVANE_TRY_COMPARE(spy.count(), 1);

        const QList<QVariant> args = spy.at(0);
        if (timestamp.isValid())
            QCOMPARE(args.at(0).toDateTime(), timestamp);
        else
            QVERIFY(args.at(0).toDateTime() >= before.addMSecs(-1000));
        QCOMPARE(args.at(1).toString(), machine);
        QCOMPARE(args.at(2).toString(), QStringLiteral("127.0.0.1"));
        const QVariant data = args.at(3).value<QVariant>();
        QCOMPARE(QByteArray(data.typeName()), type);
        // Only the state row has a payload to check.
        if (type == "StateV1")
            QCOMPARE(data.value<StateV1>().state, 3);
    }

    void badInputEmitsNothing_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("warning");

        // Table names are case-sensitive: upper-case TMPSTATUS is unknown.
        QTest::newRow("unknown table")
            << QByteArray("{\"table\":\"TMPSTATUS\",\"data\":[\"SN1\",3]}")
            << QStringLiteral("QHostAddress(\"127.0.0.1\") :  \"Received lwJson with unknown table "
                              "value: TMPSTATUS\"");
        // The array is never closed, so the text is malformed.
        QTest::newRow("malformed") << QByteArray("{\"table\":\"tmpstatus\",\"data\":[\"SN1\",3}")
                                   << QStringLiteral("lwJson parsing error: ");
        QTest::newRow("array inside braces")
            << QByteArray("{[1,2]}") << QStringLiteral("lwJson parsing error: ");
        // The explicit length of 8 keeps the embedded zero byte and the bytes after it.
        QTest::newRow("binary garbage") << QByteArray("\x01\x02{\xff\x00\xfe}\x7f", 8)
                                        << QStringLiteral("lwJson parsing error: ");
        // A missing table is reported as unknown, with an empty name.
        QTest::newRow("no table") << QByteArray("{\"data\":[\"SN1\",3]}")
                                  << QStringLiteral("unknown table value: ");
        // The table name is written up to its first 1,000 characters, then its length.
        QTest::newRow("long unknown table")
            << QByteArray("{\"table\":\"" + QByteArray(100000, 't') + "\",\"data\":[\"SN1\",3]}")
            << QStringLiteral("Received lwJson with unknown table value: ") + QString(1000, 't') +
                   QStringLiteral("... (100000 characters)\"");
    }

    void badInputEmitsNothing()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, warning);

        const quint16 port = startOnFreePort();
        QVERIFY(port != 0);
        QSignalSpy spy(plugin, c_dataReceived);
        LogCapture log;
        QVERIFY(pushMessage(port, message));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(log.count(QtWarningMsg, warning), 1);
    }

    // The connection keeps working after bad input when kept open.
    void keptOpenSurvivesBadInput()
    {
        // Upper-case "TRUE" is accepted as true.
        const quint16 port = startOnFreePort({{QStringLiteral("noEagerTermination"), "TRUE"}});
        QVERIFY(port != 0);
        QSignalSpy spy(plugin, c_dataReceived);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(CorvaneTest::deadline()));
        // An unknown table, a brace that is not JSON and a bare array come before a valid tmpswver
        // message, all in one write; only the valid messages emit, in the order sent.
        client.write(
            "{\"table\":\"nope\"} {oops} [1] {\"table\":\"tmpswver\",\"data\":[\"SN9\",\"1.2\"]}");
        client.write("{\"table\":\"tmpstatus\",\"data\":[\"SN9\",2]}");
        CORVANE_TRY_COMPARE(spy.count(), 2);
        QCOMPARE(QByteArray(spy.at(0).at(3).value<QVariant>().typeName()), QByteArray("SwVerV1"));
        QCOMPARE(QByteArray(spy.at(1).at(3).value<QVariant>().typeName()), QByteArray("StateV1"));
        // With noEagerTermination set, neither the bad input nor the delivered messages close the
        // connection.
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
    }
};

QTEST_GUILESS_MAIN(TestLwJson)
#include "tst_lwjson.moc"
