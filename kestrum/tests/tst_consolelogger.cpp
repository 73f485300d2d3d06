/*
 * Runs the helper's "console" scenario with each log type argument and checks stdout and stderr
 * exactly. With no argument or "2", records appear as text: each record becomes just its message,
 * trimmed. Warnings and criticals go to stderr with a prefix. Any other value tested gives the raw
 * XML records, all on stdout.
 */
#include "tests/support/testdeadline.h"

#include <QProcess>
#include <QtTest>

class TestConsoleLogger : public QObject
{
    Q_OBJECT
private slots:
    // "0", "1" and "3" all produce the raw form, so only "2" or no argument selects text output.
    void output_data()
    {
        QTest::addColumn<QString>("logType");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        const QString textOut = QStringLiteral("info text\nproc\nlower\nnoattr\n");
        const QString textErr = QStringLiteral("WARNING: warn <b>x</b>\nCRITICAL: real critical\n");
        QTest::newRow("default text") << "" << textOut << textErr;
        QTest::newRow("text") << "2" << textOut << textErr;

        // The raw output stops at "CRITICAL: <Log ID=" because the real critical record carries an
        // ID and a stamp that vary between runs.
        const QString rawOut = QStringLiteral(
            "<Log LOG_TYPE=\"INFORMATION\">\n\n  info text  \n</Log>\n"
            "<Log LOG_TYPE=\"PROCESSING\">proc</Log>\n"
            "<Log LOG_TYPE=\"critical\">lower</Log>\n"
            "<Log>noattr</Log>\n"
            "WARNING: <Log LOG_TYPE=\"WARNING\">warn <b>x</b></Log>\n"
            "CRITICAL: <Log ID=");
        QTest::newRow("raw") << "1" << rawOut << "";
        QTest::newRow("zero is raw") << "0" << rawOut << "";
        QTest::newRow("three is raw") << "3" << rawOut << "";
    }

    void output()
    {
        QFETCH(QString, logType);
        QFETCH(QString, out);
        QFETCH(QString, err);

        QProcess helper;
        QStringList arguments{QStringLiteral("console")};
        if (!logType.isEmpty())
            arguments << logType;
        helper.start(QStringLiteral(KESTRUM_HELPER), arguments);
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline()));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        const QString stdOut = QString::fromUtf8(helper.readAllStandardOutput());
        const QString stdErr = QString::fromUtf8(helper.readAllStandardError());
        if (logType == QLatin1String("") || logType == QLatin1String("2")) {
            QCOMPARE(stdOut, out);
            QCOMPARE(stdErr, err);
        } else {
            // The raw form of the real record carries its ID and stamp, so only its start is known.
            QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
            QVERIFY(stdOut.endsWith(QLatin1String("real critical</Log>\n")));
            // The known prefix holds 8 line breaks and the whole output must hold 9. So the
            // critical record that follows the prefix fits on one line and ends the output.
            QCOMPARE(stdOut.count(QLatin1Char('\n')), out.count(QLatin1Char('\n')) + 1);
            QCOMPARE(stdErr, err);
        }
        // None of these texts appear in any expected output. They are checked for every log type,
        // so records of these kinds never reach the console.
        QVERIFY(!stdOut.contains(QLatin1String("after close")));
        QVERIFY(!stdOut.contains(QLatin1String("finished")));
        QVERIFY(!stdOut.contains(QLatin1String("progress")));
    }
};

QTEST_GUILESS_MAIN(TestConsoleLogger)
#include "tst_consolelogger.moc"
