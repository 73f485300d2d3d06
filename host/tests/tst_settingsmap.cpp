#include "host/settingsmap.h"

#include <QDebug>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

class TestSettingsMap : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QVariantMap read(const QByteArray& text)
    {
        const QString path =
            dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentDataTag()).remove(' '));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        file.close();
        QSettings settings(path, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        QVariantMap map;
        SettingsMap::read(settings, &map);
        return map;
    }

private slots:
    void read_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QVariantMap>("expected");
        const QVariantMap m12{{"unitText", "h"}, {"factor", "0.25"}};
        QTest::newRow("nested keys")
            << QByteArray(
                   "[unitOverwrite]\nM7/MAINTENANCE/12/unitText=h\nM7/MAINTENANCE/12/factor=0.25\n")
            << QVariantMap{
                   {"unitOverwrite",
                    QVariantMap{{"M7", QVariantMap{{"MAINTENANCE", QVariantMap{{"12", m12}}}}}}}};
        QTest::newRow("plain keys beside sub-groups are not read")
            << QByteArray("[core]\nlog=\"*.debug=true\"\nfoo/bar=1\n")
            << QVariantMap{{"core", QVariantMap{{"foo", QVariantMap{{"bar", "1"}}}}}};
        QTest::newRow("keys before the first section are not read")
            << QByteArray("early=1\n[core]\nlog=x\n")
            << QVariantMap{{"core", QVariantMap{{"log", "x"}}}};
        QTest::newRow("no section at all")
            << QByteArray("a=1\nb=2\n") << QVariantMap{{"a", "1"}, {"b", "2"}};
        QTest::newRow("comma list")
            << QByteArray("[core]\ndisabledPlugins=lws7,lwJson\n")
            << QVariantMap{
                   {"core", QVariantMap{{"disabledPlugins", QStringList{"lws7", "lwJson"}}}}};
        QTest::newRow("quoted rules keep their semicolons")
            << QByteArray("[core]\nlog=\"*.debug=false;core.debug=true\"\n")
            << QVariantMap{{"core", QVariantMap{{"log", "*.debug=false;core.debug=true"}}}};
        QTest::newRow("unquoted semicolon starts a comment")
            << QByteArray("[core]\nlog=*.debug=false;core.debug=true\n")
            << QVariantMap{{"core", QVariantMap{{"log", "*.debug=false"}}}};
        QTest::newRow("empty file") << QByteArray() << QVariantMap();
    }

    void read()
    {
        QFETCH(QByteArray, text);
        QFETCH(QVariantMap, expected);
        QCOMPARE(read(text), expected);
    }

    void maskedCopyHidesSecretsOnly()
    {
        const QVariantMap config{
            {"proxy", QVariantMap{{"host", "p"}, {"password", "pw1"}}},
            {"ostrel", QVariantMap{{"key", "k1"}, {"baseurl", "https://cloud"}}},
            {"dqp", QVariantMap{{"machines", QVariantMap{{"password", "pw2"}}}}},
            {"other", QVariantMap{{"key", "not a secret"}}},
        };
        const QVariantMap masked = SettingsMap::masked(config);
        QCOMPARE(masked.value("proxy").toMap().value("password").toString(),
                 QStringLiteral("********"));
        QCOMPARE(masked.value("ostrel").toMap().value("key").toString(),
                 QStringLiteral("********"));
        QCOMPARE(masked.value("dqp").toMap().value("machines").toMap().value("password").toString(),
                 QStringLiteral("********"));
        QCOMPARE(masked.value("proxy").toMap().value("host").toString(), QStringLiteral("p"));
        QCOMPARE(masked.value("other").toMap().value("key").toString(),
                 QStringLiteral("not a secret"));
        // The components keep the real values.
        QCOMPARE(config.value("ostrel").toMap().value("key").toString(), QStringLiteral("k1"));
    }

    void maskedCopyHidesPasswordsInUrls_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("proxy host with a login")
            << QVariant("http://user:secret@proxy:3128") << QVariant("http://user:****@proxy:3128");
        QTest::newRow("password with slash, at and colon")
            << QVariant("http://user:s/e@c:r@proxy:3128")
            << QVariant("http://user:****@proxy:3128");
        QTest::newRow("no scheme") << QVariant("user:secret@proxy") << QVariant("user:****@proxy");
        QTest::newRow("in a list") << QVariant(QStringList{"a", "https://u:secret@cloud/api"})
                                   << QVariant(QStringList{"a", "https://u:****@cloud/api"});
        QTest::newRow("comma in the password")
            << QVariant(QStringList{"http://user:pa", "ss@proxy:3128"})
            << QVariant(QStringList{"http://user:****@proxy:3128"});
        QTest::newRow("commas in the password, a list before it")
            << QVariant(QStringList{"a", "http://user:p", "a", "ss@proxy:3128"})
            << QVariant(QStringList{"a", "http://user:****@proxy:3128"});
        QTest::newRow("url without login")
            << QVariant("https://cloud/api") << QVariant("https://cloud/api");
        QTest::newRow("plain text") << QVariant("*.debug=false") << QVariant("*.debug=false");
    }

    // As the configuration file gives it: the INI reader makes the host a list at the commas.
    void commaInAUrlPasswordIsMaskedWhole()
    {
        const QVariantMap config =
            read("[proxy]\nhost=http://joe:pw1,pw2,pw3@proxy.local:3128\nport=3128\n");
        QCOMPARE(config.value("proxy").toMap().value("host").type(), QVariant::StringList);
        QString dump;
        QDebug(&dump) << SettingsMap::masked(config);
        QVERIFY2(!dump.contains("pw1") && !dump.contains("pw2") && !dump.contains("pw3"),
                 qPrintable(dump));
        QVERIFY2(dump.contains("http://joe:****@proxy.local:3128"), qPrintable(dump));
    }

    void maskedCopyHidesPasswordsInUrls()
    {
        QFETCH(QVariant, value);
        QFETCH(QVariant, expected);
        const QVariantMap config{{"proxy", QVariantMap{{"host", value}}},
                                 {"dqp", QVariantMap{{"machines", QVariantMap{{"url", value}}}}}};
        const QVariantMap masked = SettingsMap::masked(config);
        QCOMPARE(masked.value("proxy").toMap().value("host"), expected);
        QCOMPARE(masked.value("dqp").toMap().value("machines").toMap().value("url"), expected);
    }
};

QTEST_GUILESS_MAIN(TestSettingsMap)
#include "tst_settingsmap.moc"
