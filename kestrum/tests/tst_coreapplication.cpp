#include <QProcess>
#include <QtTest>

class TestCoreApplication : public QObject
{
    Q_OBJECT
private slots:
    void scenario_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("object and application name")
            << QStringList{"name"} << 0
            << QStringList{"Kestrum--Application", "kestrum_helper"};
        QTest::newRow("running only inside exec")
            << QStringList{"running"} << 0 << QStringList{"false", "true", "false", "0"};
        QTest::newRow("restart") << QStringList{"restart"} << 0 << QStringList{"0", "true"};
        QTest::newRow("fatal error ends the process") << QStringList{"fatal"} << 255
                                                      << QStringList{};
        // One event per real change; the event reads the newest locale.
        QTest::newRow("locale") << QStringList{"locale"} << 0
                                << QStringList{"0", "2", "fr_FR"};
        QTest::newRow("wait only inside the loop")
            << QStringList{"wait"} << 0 << QStringList{"false", "true", "true"};
        QTest::newRow("hub restarted inside the loop")
            << QStringList{"hub"} << 0 << QStringList{"true", "true", "true", "true"};
    }

    void scenario()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);

        QProcess helper;
        helper.start(QStringLiteral(KESTRUM_HELPER), arguments);
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        const QString out = QString::fromUtf8(helper.readAllStandardOutput());
        QCOMPARE(helper.exitCode(), exitCode);
        QCOMPARE(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), lines);
    }
};

QTEST_GUILESS_MAIN(TestCoreApplication)
#include "tst_coreapplication.moc"
