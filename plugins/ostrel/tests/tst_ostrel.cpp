#include "ostrel.h"
#include "ostreltestsupport.h"
#include "uploadqueue.h"

#include "datasets/datasets.h"
#include "selfsignedcertificate.h"
#include "standincloud.h"
#include "standinproxy.h"
#include "tests/support/testdeadline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The cloud target against a stand-in cloud on loopback.
class tst_Ostrel : public OstrelFixture
{
    Q_OBJECT

private slots:
    void keyIsFetchedOnceAndStored();
    void keyFetchFailures_data();
    void keyFetchFailures();
    void unusableTimeoutStillWaitsForAnswers_data();
    void unusableTimeoutStillWaitsForAnswers();
    void proxySettings_data();
    void proxySettings();
    void passwordInTheBaseUrlIsMasked();
    void unusableBaseUrlIsRefused_data();
    void unusableBaseUrlIsRefused();
    void machineNamesAreBounded_data();
    void machineNamesAreBounded();
    void envelopeIsCompactAndInOrder();
    void envelopeEscapesAsTheJsonWriterDoes();
    void unsupportedTypeIsWarnedAbout();
    void shutdownTellsWhatIsLost();
    void redirectsEndAtTheLimit();
    void uploadRedirectedToPlainHttpIsRefused();
    void proxyWithCredentials();
    void environmentProxyIsNotUsed();
    void tlsCertificateIsVerified();
    void redirectToPlainHttpIsRefused();
};

void tst_Ostrel::keyIsFetchedOnceAndStored()
{
    Ostrel first;
    QSignalSpy written(&first, &Ostrel::writeConfig);
    QVariantMap config{{"ostrel", section({{"baseurl", m_cloud->baseUrl()}})}};
    QVERIFY(first.init(&config, nullptr));
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toString(), QString("ostrel/key"));
    QCOMPARE(written.at(0).at(1).toString(), QString::fromUtf8(c_testKey));
    QCOMPARE(m_cloud->count("GET"), 1);
    QCOMPARE(m_cloud->requests().at(0).target, QByteArray("/api/connectorId"));
    QVERIFY(m_log->count("No key existed in config.") > 0);
    QVERIFY(m_log->count("Got a new connector key from the cloud") > 0);
    QVERIFY(m_log->count("Reading proxy currently not supported on non Windows platforms :(") > 0);

    // With the key configured nothing is fetched and nothing written.
    config["ostrel"] = section({{"baseurl", m_cloud->baseUrl()}, {"key", "configured"}});
    Ostrel second;
    QSignalSpy none(&second, &Ostrel::writeConfig);
    QVERIFY(second.init(&config, nullptr));
    QCOMPARE(none.count(), 0);
    QCOMPARE(m_cloud->count("GET"), 1);
}

void tst_Ostrel::keyFetchFailures_data()
{
    QTest::addColumn<HttpStubReply>("reply");
    QTest::addColumn<QString>("expected");
    HttpStubReply reply;
    reply.status = 404;
    reply.body = "no such connector";
    QTest::newRow("status 404")
        << reply << "Getting key failed. Server returned code 404: no such connector";
    reply = HttpStubReply();
    reply.body = R"({"connectorId":""})";
    QTest::newRow("empty id") << reply
                              << "Getting key failed. Parsing error: No connectorId key found";
    reply.body = R"({"connectorId":7})";
    QTest::newRow("id not a text")
        << reply << "Getting key failed. Parsing error: No connectorId key found";
    reply.body = "{";
    QTest::newRow("not json") << reply << "Getting key failed. Parsing error: ";
    reply = HttpStubReply();
    reply.drop = true;
    QTest::newRow("dropped") << reply << "Getting key failed. Curl returned ";
    reply = HttpStubReply();
    reply.status = 200;
    reply.body = QByteArray(2 * 1024 * 1024, ' ');
    QTest::newRow("oversized answer") << reply << "Getting key failed. Curl returned ";
    reply = HttpStubReply();
    reply.delayMs = 4000;
    QTest::newRow("no answer in time") << reply << "Getting key failed.";
    reply = HttpStubReply();
    reply.body = R"({"connectorId":{"x":"y"},"connectorId":"abc"})";
    QTest::newRow("repeated member name")
        << reply << "Getting key failed. Parsing error: duplicate key connectorId at 25";
    // Only the start of a large answer is quoted, with its length.
    reply = HttpStubReply();
    reply.status = 404;
    reply.body = QByteArray(1000088, 'x');
    QTest::newRow("large error body")
        << reply
        << "Getting key failed. Server returned code 404: " + QString(1000, 'x') +
               "... (1000088 bytes)";
}

void tst_Ostrel::keyFetchFailures()
{
    QFETCH(HttpStubReply, reply);
    QFETCH(QString, expected);
    m_cloud->script("GET", "/connectorId", reply);
    bool ok = true;
    makeTarget(section({{"baseurl", m_cloud->baseUrl()}, {"timeout", "1"}}),
               section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(!ok);
    QVERIFY2(m_log->count(QtWarningMsg, expected) == 1, qPrintable(expected));
    QVERIFY(m_log->count("the cloud target is off until the next start") > 0);
}

void tst_Ostrel::unusableTimeoutStillWaitsForAnswers_data()
{
    QTest::addColumn<QString>("timeout");
    QTest::newRow("zero") << "0";
    QTest::newRow("not a number") << "soon";
}

void tst_Ostrel::unusableTimeoutStillWaitsForAnswers()
{
    QFETCH(QString, timeout);
    HttpStubReply slow;
    slow.delayMs = 300;
    slow.body = R"({"connectorId":"slowkey"})";
    m_cloud->script("GET", "/connectorId", slow);
    bool ok = false;
    makeTarget(section({{"baseurl", m_cloud->baseUrl()}, {"timeout", timeout}}),
               section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    QVERIFY(m_log->count(QtWarningMsg, "waiting up to 30 seconds") == 1);
}

void tst_Ostrel::proxySettings_data()
{
    QTest::addColumn<QVariantMap>("proxy");
    QTest::addColumn<QString>("logged");
    QTest::newRow("host and port") << section({{"host", "proxy.local"}, {"port", "3128"}})
                                   << "Using proxy: http://proxy.local:3128";
    QTest::newRow("own scheme") << section({{"host", "socks5://proxy.local"}})
                                << "Using proxy: socks5://proxy.local";
    QTest::newRow("port not a number")
        << section({{"host", "p"}, {"port", "x"}}) << "Using proxy: http://p:0";
    QTest::newRow("password in the url")
        << section({{"host", "http://joe:pa55:word@proxy.local"}, {"port", "8080"}})
        << "Using proxy: http://joe:****@proxy.local:8080";
    QTest::newRow("password with slash, at and colon")
        << section({{"host", "http://joe:s3/cr@t:pw@proxy.local"}, {"port", "8080"}})
        << "Using proxy: http://joe:****@proxy.local:8080";
    QTest::newRow("password with slash, at and colon, no scheme")
        << section({{"host", "joe:s3/cr@t:pw@proxy.local"}})
        << "Using proxy: http://joe:****@proxy.local";
    QTest::newRow("percent-encoded login")
        << section({{"host", "http://j%2Foe@proxy.local"}, {"port", "8080"}})
        << "Using proxy: http://j%2Foe@proxy.local:8080";
}

void tst_Ostrel::proxySettings()
{
    QFETCH(QVariantMap, proxy);
    QFETCH(QString, logged);
    bool ok = false;
    makeTarget(section({{"baseurl", m_cloud->baseUrl()}, {"key", "configured"}}), proxy, &ok);
    QVERIFY(ok);
    QCOMPARE(m_log->count(QtInfoMsg, logged), 1);
    QCOMPARE(m_log->count("Reading proxy currently"), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "plain http"), 1);
}

void tst_Ostrel::passwordInTheBaseUrlIsMasked()
{
    bool ok = false;
    const QString url = m_cloud->baseUrl().replace("http://", "http://joe:pa55:word@");
    makeTarget(section({{"baseurl", url}, {"key", "configured"}}),
               section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    QCOMPARE(m_log->count(QtInfoMsg, QStringLiteral("Using url: http://joe:****@127.0.0.1:%1/api")
                                         .arg(m_cloud->port())),
             1);
}

void tst_Ostrel::unusableBaseUrlIsRefused_data()
{
    QTest::addColumn<QVariant>("baseurl");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QVariant("")
                           << "Cannot use ostrel/baseurl: it is empty; the cloud target is off "
                              "until the next start";
    QTest::newRow("no scheme") << QVariant("cloud.example/api")
                               << "Cannot use ostrel/baseurl (cloud.example/api): it is no URL (";
    QTest::newRow("another scheme")
        << QVariant("ftp://joe:s3cret@cloud.example/api")
        << "Cannot use ostrel/baseurl (ftp://joe:****@cloud.example/api): it names no http or "
           "https address";
    // As the file reader gives it: split at the comma in the password.
    QTest::newRow("no host, comma in the password")
        << QVariant(QStringList{"https://joe:s3cr", "t@"})
        << "Cannot use ostrel/baseurl (https://joe:****@): it is no URL (";
}

void tst_Ostrel::unusableBaseUrlIsRefused()
{
    QFETCH(QVariant, baseurl);
    QFETCH(QString, expected);
    m_secrets << QStringLiteral("s3cr");
    bool ok = true;
    makeTarget(section({{"baseurl", baseurl}, {"key", "configured"}}),
               section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(!ok);
    QCOMPARE(m_log->count(QtCriticalMsg, expected), 1);
    QCOMPARE(m_log->count("Using url"), 0);
    QVERIFY(m_cloud->requests().isEmpty());
}

void tst_Ostrel::machineNamesAreBounded_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("retried");
    // Lines that name the machine, by the text before its name.
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("stored") << 201 << false
                            << QStringList{"Asking the cloud whether data of ", "Key for ",
                                           "Uploading ", "Upload response for ",
                                           "Upload tmpstatus for "};
    QTest::newRow("refused") << 400 << false << QStringList{"Upload tmpstatus for "};
    QTest::newRow("tried again") << 201 << true << QStringList{"Upload tmpstatus for "};
}

void tst_Ostrel::machineNamesAreBounded()
{
    QFETCH(int, status);
    QFETCH(bool, retried);
    QFETCH(QStringList, lines);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    if (retried)
        m_cloud->script("PUT", "/api", HttpStubReply{503, "busy", {}, 0, false, false, {}});
    m_cloud->script("PUT", "/api", HttpStubReply{status, "noted", {}, 0, false, false, {}});
    // A machine name comes from outside, as long as a peer likes.
    const QString machine(5000, QLatin1Char('M'));
    send(target, machine, state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), retried ? 2 : 1);
    CORVANE_TRY_VERIFY(target->uploadQueue()->running() == 0 && target->uploadQueue()->held() == 0);
    const QString quoted = QString(1000, QLatin1Char('M')) + "... (5000 characters)";
    for (const QString& line : lines) {
        int named = 0;
        for (const LogCapture::Entry& entry : m_log->entries()) {
            if (entry.message.contains(line + quoted))
                ++named;
        }
        QVERIFY2(named > 0, qPrintable(line));
    }
    for (const LogCapture::Entry& entry : m_log->entries())
        QVERIFY2(!entry.message.contains(QString(1001, QLatin1Char('M'))),
                 qPrintable(entry.message.left(100)));
}

void tst_Ostrel::envelopeIsCompactAndInOrder()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    send(target, "Saw", state(3));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    const HttpStubRequest put = m_cloud->requests("PUT").at(0);
    QCOMPARE(put.target, QByteArray("/api"));
    QCOMPARE(put.headers.value("content-type"), QByteArray("application/json"));
    const QRegularExpression form(
        R"re(^\{"data":\["Saw",3\],"key":"K3y-of/the connector","table":"tmpstatus",)re"
        R"re("timestamp":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"\}$)re");
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(put.body));
    QVERIFY2(match.hasMatch(), put.body.constData());
    QDateTime sent = QDateTime::fromString(match.captured(1), Ostrel::c_datetimeFormat);
    sent.setTimeSpec(Qt::UTC);
    QVERIFY(sent >= before.addMSecs(-1) && sent <= QDateTime::currentDateTimeUtc());
    CORVANE_TRY_COMPARE(m_log->count(QtDebugMsg, "Upload tmpstatus for Saw succesful"), 1);
}

void tst_Ostrel::envelopeEscapesAsTheJsonWriterDoes()
{
    // The envelope is put together around the row; its bytes must be the JSON writer's.
    const QString key = QStringLiteral("K\"e\\y/\u00fc\t\u0001");
    const QString machine = QStringLiteral("S\u00e4ge \"1\"\\");
    m_cloud->setConnectorKey(key.toUtf8());
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()}, {"key", key}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    send(target, machine, state(5));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    const QByteArray body = m_cloud->requests("PUT").at(0).body;
    const QString timestamp = QJsonDocument::fromJson(body).object().value("timestamp").toString();
    const QJsonObject expected{{"data", QJsonArray{machine, 5}},
                               {"key", key},
                               {"table", "tmpstatus"},
                               {"timestamp", timestamp}};
    QCOMPARE(body, QJsonDocument(expected).toJson(QJsonDocument::Compact));
}

void tst_Ostrel::unsupportedTypeIsWarnedAbout()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Saw", QVariant::fromValue(WwState()));
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg,
                                     "Uploading WwState to Ostrel Cloud isn't supported with this "
                                     "Corvane version."),
                        1);
    QCOMPARE(m_cloud->count("PUT"), 0);
}

void tst_Ostrel::shutdownTellsWhatIsLost()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    target->uploadQueue()->setBackoff(5000, 5000);
    m_cloud->goDown();
    send(target, "Saw", state(2));
    CORVANE_TRY_COMPARE(target->uploadQueue()->held(), 1);
    send(target, "Saw", state(3));
    target->permissionGate().offer("Planer", state(4));
    m_target.reset();
    QCOMPARE(m_log->count(QtWarningMsg, "Stopping with 2 rows not uploaded yet (0 of them in "
                                        "transfer) and 1 datasets still waiting for their "
                                        "machine's permission; they are lost"),
             1);
}

void tst_Ostrel::redirectsEndAtTheLimit()
{
    HttpStubReply moved;
    moved.status = 302;
    moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/api/connectorId")));
    m_cloud->script("GET", "/connectorId", moved, -1);
    bool ok = true;
    makeTarget(section({{"baseurl", m_cloud->baseUrl()}}),
               section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(!ok);
    // The first request and ten redirects.
    QCOMPARE(m_cloud->count("GET"), 11);
    QCOMPARE(m_log->count(QtWarningMsg,
                          "Getting key failed. Curl returned Number of redirects hit maximum"),
             1);
}

void tst_Ostrel::uploadRedirectedToPlainHttpIsRefused()
{
    QTemporaryDir dir;
    const SelfSignedCertificate certificate = SelfSignedCertificate::create(dir.path());
    QVERIFY2(certificate.isValid(), qPrintable(certificate.error));
    StandInCloud tlsCloud;
    tlsCloud.setConnectorKey(c_testKey);
    QVERIFY(tlsCloud.start(0, certificate.certificateFile, certificate.keyFile));
    HttpStubReply moved;
    moved.status = 307;
    moved.headers.append(qMakePair(QByteArray("Location"), m_cloud->baseUrl().toUtf8()));
    tlsCloud.script("PUT", "/api", moved);

    m_target = std::make_unique<Ostrel>();
    m_target->setCaFile(certificate.certificateFile);
    QVariantMap config{{"ostrel", section({{"baseurl", tlsCloud.baseUrl()},
                                           {"key", QString::fromUtf8(c_testKey)}})}};
    QVERIFY(m_target->init(&config, nullptr));
    send(m_target.get(), "Saw", state(1));
    CORVANE_TRY_COMPARE(
        m_log->count(QtWarningMsg, "Upload tmpstatus for Saw failed. Curl returned"), 1);
    QCOMPARE(tlsCloud.count("PUT"), 1);
    QCOMPARE(m_cloud->requests().size(), 0);
    m_target.reset();
}

void tst_Ostrel::proxyWithCredentials()
{
    StandInProxy proxy("joe", "pa55:word");
    QVERIFY(proxy.start());
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()}}),
                                section({{"host", "127.0.0.1"},
                                         {"port", QString::number(proxy.port())},
                                         {"user", "joe"},
                                         {"password", "pa55:word"}}),
                                &ok);
    QVERIFY(ok);
    QCOMPARE(m_log->count(QtInfoMsg,
                          QStringLiteral("Using proxy: http://127.0.0.1:%1").arg(proxy.port())),
             1);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    // The proxy asked for credentials first and then passed every request on.
    QVERIFY(proxy.requests().at(0).headers.value("proxy-authorization").isEmpty());
    // The proxy counts a request as passed on once the cloud's answer is back with it, which
    // may be a moment after the cloud has recorded it.
    CORVANE_TRY_COMPARE(proxy.forwardedCount(), 3);
    QCOMPARE(m_cloud->requests().size(), 3);
}

void tst_Ostrel::environmentProxyIsNotUsed()
{
    // No "proxy" section: no proxy at all, whatever the environment names.
    qputenv("http_proxy", "http://127.0.0.1:9");
    qputenv("ALL_PROXY", "http://127.0.0.1:9");
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()}}), {}, &ok);
    auto restore = qScopeGuard([] {
        qunsetenv("http_proxy");
        qunsetenv("ALL_PROXY");
    });
    QVERIFY(ok);
    QCOMPARE(m_log->count(QtWarningMsg,
                          "Reading proxy currently not supported on non Windows platforms :("),
             1);
    QCOMPARE(m_log->count("Using proxy"), 0);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
}

void tst_Ostrel::tlsCertificateIsVerified()
{
    QTemporaryDir dir;
    const SelfSignedCertificate certificate = SelfSignedCertificate::create(dir.path());
    QVERIFY2(certificate.isValid(), qPrintable(certificate.error));
    StandInCloud tlsCloud;
    tlsCloud.setConnectorKey(c_testKey);
    QVERIFY(tlsCloud.start(0, certificate.certificateFile, certificate.keyFile));

    bool ok = true;
    makeTarget(section({{"baseurl", tlsCloud.baseUrl()}}), section({{"useSystemProvided", "0"}}),
               &ok);
    QVERIFY(!ok);
    QCOMPARE(m_log->count(QtWarningMsg, "Getting key failed. Curl returned SSL peer certificate"),
             1);
    QCOMPARE(tlsCloud.requests().size(), 0);

    m_target = std::make_unique<Ostrel>();
    m_target->setCaFile(certificate.certificateFile);
    QVariantMap config{{"ostrel", section({{"baseurl", tlsCloud.baseUrl()}})}};
    QVERIFY(m_target->init(&config, nullptr));
    send(m_target.get(), "Saw", state(1));
    CORVANE_TRY_COMPARE(tlsCloud.count("PUT"), 1);
    QCOMPARE(m_log->count("plain http"), 0);

    // The same trust through the setting.
    m_target = std::make_unique<Ostrel>();
    config["ostrel"] =
        section({{"baseurl", tlsCloud.baseUrl()}, {"cafile", certificate.certificateFile}});
    QVERIFY(m_target->init(&config, nullptr));
    QCOMPARE(m_log->count(QtInfoMsg, "Trusting the certificate authority in"), 1);
    send(m_target.get(), "Saw", state(2));
    CORVANE_TRY_COMPARE(tlsCloud.count("PUT"), 2);
    m_target.reset();
}

void tst_Ostrel::redirectToPlainHttpIsRefused()
{
    QTemporaryDir dir;
    const SelfSignedCertificate certificate = SelfSignedCertificate::create(dir.path());
    QVERIFY2(certificate.isValid(), qPrintable(certificate.error));
    StandInCloud tlsCloud;
    QVERIFY(tlsCloud.start(0, certificate.certificateFile, certificate.keyFile));
    HttpStubReply moved;
    moved.status = 302;
    moved.headers.append(
        qMakePair(QByteArray("Location"), (m_cloud->baseUrl() + "/connectorId").toUtf8()));
    tlsCloud.script("GET", "/connectorId", moved);

    m_target = std::make_unique<Ostrel>();
    m_target->setCaFile(certificate.certificateFile);
    QVariantMap config{{"ostrel", section({{"baseurl", tlsCloud.baseUrl()}})}};
    QVERIFY(!m_target->init(&config, nullptr));
    QCOMPARE(tlsCloud.count("GET"), 1);
    QCOMPARE(m_cloud->requests().size(), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "Getting key failed. Curl returned"), 1);
    m_target.reset();
}

QTEST_GUILESS_MAIN(tst_Ostrel)
#include "tst_ostrel.moc"
