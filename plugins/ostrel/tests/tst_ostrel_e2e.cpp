// The real program with the real LwJson and Ostrel plug-ins against the stand-in cloud: a
// machine message pushed over TCP arrives in the cloud as an uploaded row.
#include "standincloud.h"
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/pushmessage.h"
#include "tests/support/testdeadline.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class tst_OstrelEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void pushedMessageArrivesAsUploadedRow()
    {
        const QString built = qEnvironmentVariable("CORVANE_BUILD_DIR") + "/plugins/";
        QTemporaryDir plugins;
        QVERIFY(plugins.isValid());
        for (const QString name : {"liblwjson.so", "libostrel.so"})
            QVERIFY(QFile::copy(built + name, plugins.filePath(name)));

        StandInCloud cloud;
        cloud.setConnectorKey("e2e-connector-key");
        QVERIFY(cloud.start());

        CorvaneRun run;
        run.setValue("core/log", "*.debug=false");
        run.setValue("lwjson/port", "0");
        run.setValue("ostrel/baseurl", cloud.baseUrl());
        run.setValue("proxy/useSystemProvided", "false");
        QVERIFY(run.start(plugins.path()));
        QVERIFY2(run.waitForOutput("server listens on: 127.0.0.1:"), qPrintable(run.output()));
        const QRegularExpressionMatch listening =
            QRegularExpression("server listens on: 127\\.0\\.0\\.1:(\\d+)").match(run.output());
        QVERIFY(listening.hasMatch());

        // The key was fetched at start and stored in the configuration file.
        QCOMPARE(cloud.count("GET"), 1);
        CORVANE_TRY_VERIFY(run.configText().contains("e2e-connector-key"));

        QVERIFY(pushMessage(quint16(listening.captured(1).toUInt()),
                            R"({"table":"tmpstatus","data":["SN-E2E",3]})"));
        CORVANE_TRY_COMPARE(cloud.count("PUT"), 1);
        const QJsonObject row = QJsonDocument::fromJson(cloud.rows().at(0)).object();
        QCOMPARE(row.value("table").toString(), QString("tmpstatus"));
        QCOMPARE(row.value("key").toString(), QString("e2e-connector-key"));
        QCOMPARE(row.value("data").toArray(), QJsonArray({"SN-E2E", 3}));
        QVERIFY2(run.waitForOutput("Key for SN-E2E is enabled"), qPrintable(run.output()));

        run.stop();
        QVERIFY(!run.output().contains("e2e-connector-key"));
        QVERIFY(!run.logText().contains("e2e-connector-key"));
    }

    // The configuration file's reader splits an unquoted value at every comma, also at one in
    // the password of the base URL; the target reads the value whole all the same.
    void commaInTheBaseUrlPasswordIsReadWhole()
    {
        StandInCloud cloud;
        cloud.setConnectorKey("e2e-connector-key");
        QVERIFY(cloud.start());

        CorvaneRun run;
        run.setValue("core/log", "*.debug=false");
        run.setValue("lwjson/port", "0");
        run.setValue("proxy/useSystemProvided", "false");
        QString url = cloud.baseUrl();
        url.replace("http://", "http://joe:s3cr,et@");
        run.appendConfigText(QStringLiteral("[ostrel]\nbaseurl=%1\n").arg(url));
        QVERIFY(run.start(run.linkPlugins({CorvaneRun::pluginDir() + "/liblwjson.so",
                                           CorvaneRun::pluginDir() + "/libostrel.so"})));
        const quint16 port = run.waitForListeningPort();
        QVERIFY2(port != 0, qPrintable(run.output()));
        QVERIFY2(
            run.output().contains(
                QStringLiteral("Using url: http://joe:****@127.0.0.1:%1/api").arg(cloud.port())),
            qPrintable(run.output()));

        QVERIFY(pushMessage(port, R"({"table":"tmpstatus","data":["SN-E2E",3]})"));
        CORVANE_TRY_COMPARE(cloud.count("PUT"), 1);
        // The cloud was reached with the whole login, as written.
        for (const HttpStubRequest& request : cloud.requests()) {
            QCOMPARE(request.headers.value("authorization"),
                     "Basic " + QByteArray("joe:s3cr,et").toBase64());
        }
        run.stop();
        QVERIFY(!run.output().contains("s3cr"));
        QVERIFY(!run.logText().contains("s3cr"));
    }
};

QTEST_GUILESS_MAIN(tst_OstrelEndToEnd)
#include "tst_ostrel_e2e.moc"
