/*
 * Starts the helper program once per scenario, passing the scenario name as its first argument.
 * Each test checks that the process ended normally, its exit code, and the lines it printed; empty
 * lines are ignored. Two tests check the "--logging-enabled" option. A third opens the SQLite file
 * the helper leaves behind and counts the records stored just before the application object went
 * away.
 */
#include "tests/support/testdeadline.h"
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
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
            << QStringList{"name"} << 0 << QStringList{"Kestrum--Application", "kestrum_helper"};
        QTest::newRow("running only inside exec")
            << QStringList{"running"} << 0 << QStringList{"false", "true", "false", "0"};
        QTest::newRow("restart") << QStringList{"restart"} << 0 << QStringList{"0", "true"};
        // A fatal error ends the process with code 255, yet with a normal exit status, and before
        // any line is printed.
        QTest::newRow("fatal error ends the process")
            << QStringList{"fatal"} << 255 << QStringList{};
        // One event per real change; the event reads the newest locale.
        QTest::newRow("locale") << QStringList{"locale"} << 0 << QStringList{"0", "2", "fr_FR"};
        QTest::newRow("wait only inside the loop")
            << QStringList{"wait"} << 0 << QStringList{"false", "true", "true"};
        QTest::newRow("hub without application object")
            << QStringList{"noapp"} << 0 << QStringList{"true", "false", "true"};
        QTest::newRow("hub restarted inside the loop")
            << QStringList{"hub"} << 0 << QStringList{"true", "true", "true", "true"};
        QTest::newRow("hub first asked for on a worker before the application")
            << QStringList{"workerfirst"} << 0 << QStringList{"true", "true"};
    }

    // The option takes effect only when spelled exactly in lower case and without a value.
    // Repeating it, with another argument in between, still counts once. In every other case the
    // helper prints the single line "false".
    void loggingOption_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("enabled") << QStringList{"--logging-enabled"} << QStringList{"true", "true"};
        QTest::newRow("given twice") << QStringList{"--logging-enabled", "x", "--logging-enabled"}
                                     << QStringList{"true", "true"};
        QTest::newRow("other case") << QStringList{"--Logging-Enabled"} << QStringList{"false"};
        QTest::newRow("with a value") << QStringList{"--logging-enabled=1"} << QStringList{"false"};
    }

    // The option activates the log store, which stores a record and stops cleanly at exit.
    void loggingOption()
    {
        QFETCH(QStringList, options);
        QFETCH(QStringList, lines);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess helper;
        helper.start(QStringLiteral(KESTRUM_HELPER),
                     QStringList{"logging", folder.path()} + options);
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline(60000)));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(helper.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
                 lines);
        // Qt writes a message containing "QThread" to stderr when a thread object is destroyed
        // while still running. Finding that text would mean the store thread outlived the
        // application.
        QVERIFY2(!helper.readAllStandardError().contains("QThread"), "store thread left running");
    }

    // Records made right before the application object goes away are all stored: the hub hands
    // on what it holds and the store writes it before its thread ends.
    void recordsBeforeExit_allStored()
    {
        // Enough records that a store which stopped without writing everything it was handed would
        // fall short of the count.
        const int count = 500;
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QProcess helper;
        helper.start(QStringLiteral(KESTRUM_HELPER),
                     QStringList{"exitrecords", folder.path(), QString::number(count)});
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline(60000)));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        // Starts at -1 so that a query that never ran cannot match the expected count.
        int stored = -1;
        {
            // The handle lives in its own scope so it is gone before removeDatabase. Removing a
            // connection still in use makes Qt warn.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("exit"));
            db.setDatabaseName(folder.filePath("exitlog.sqlite"));
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral(
                "SELECT count(*) FROM Message WHERE Source = 'helper' AND Type = 'CRITICAL'")));
            QVERIFY(query.next());
            stored = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("exit"));
        QCOMPARE(stored, count);
    }

    void scenario()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);

        QProcess helper;
        helper.start(QStringLiteral(KESTRUM_HELPER), arguments);
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline()));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        const QString out = QString::fromUtf8(helper.readAllStandardOutput());
        QCOMPARE(helper.exitCode(), exitCode);
        // SkipEmptyParts drops the empty piece after the final line break, so lines holds only
        // printed lines.
        QCOMPARE(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), lines);
    }
};

QTEST_GUILESS_MAIN(TestCoreApplication)
#include "tst_coreapplication.moc"
