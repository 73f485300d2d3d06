// The real program end to end, through its test build: configuration and log in a temporary
// folder, the fake plug-ins loaded from the build.
#include "tests/support/e2e/corvanerun.h"
#include "tests/support/testdeadline.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

namespace {

// Reads a file below the folder named by the CORVANE_SOURCE_DIR environment variable and returns
// its text as UTF-8, or an empty string when the file cannot be opened, so callers get blank text
// instead of an error.
QString sourceFile(const QString& path)
{
    QFile file(QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QLatin1Char('/') + path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The listing as it must stand, from the licence files the program carries.
QByteArray expectedListing()
{
    // The rows are in the order the program must print them; Qt and snap7 share lgpl-3.txt, so
    // that licence text appears twice in the listing.
    const struct
    {
        const char* library;
        const char* licence;
        const char* file;
    } rows[] = {
        {"Qt", "LGPLv3", "lgpl-3.txt"},
        {"MinGW", "MinGW license", "mingw-w64-runtime.txt"},
        {"tl_optional", "Creative Commons Legal Code", "cc0-1.0.txt"},
        {"snap7", "LGPLv3", "lgpl-3.txt"},
        {"curl", "Curl license", "curl.txt"},
        {"openssl", "OpenSSL license", "openssl.txt"},
        {"qtcurl", "Unlicense", "unlicense.txt"},
    };
    // Each library gets a heading between two 79-character rules, then its licence text with a
    // newline, then a 78-character closing rule and an empty line. For Qt that is the rule, "Qt
    // licensed under LGPLv3:", the rule, the text of lgpl-3.txt, 78 '=' and "\n\n".
    const QString rule(79, QLatin1Char('='));
    QString text = QStringLiteral(
        "This Corvane may use the following libs with their corresponding licenses:\n");
    for (const auto& row : rows) {
        text += rule + "\n" + row.library + " licensed under " + row.licence + ":\n" + rule + "\n";
        text += sourceFile(QStringLiteral("host/licences/") + row.file) + "\n";
        text += QString(78, QLatin1Char('=')) + "\n\n";
    }
    // The extra newline after the last entry makes the listing end in 78 '=' and three newlines,
    // which licenceListing checks on its own.
    return (text + "\n").toUtf8();
}

} // namespace

class TestCorvane : public QObject
{
    Q_OBJECT

private slots:
    void deliversDatasetFromSourceToTarget()
    {
        CorvaneRun run;
        // Debug is off for every category except dataset, so the console shows the DEBUG dataset
        // line, while core's debug lines stay out.
        run.setValue("core/log", "*.debug=false;dataset.debug=true");
        run.setValue("fakeSource/emit", "M7");
        run.setValue("fakeSource/state", "3");
        // The test plug-in folder also holds the fakes for the loader's failure cases, which is
        // why the warning about fakeFailTarget is expected below.
        QVERIFY(run.start(CorvaneRun::testPluginDir()));

        QVERIFY2(run.waitForOutput("fakeTarget received StateV1 from fakeSource for M7"),
                 qPrintable(run.output()));
        // Console lines pad level and category into columns, while the log file below writes
        // "LEVEL category: message", so each sink is checked in its own format.
        QVERIFY(run.output().contains(
            "     INFO                core \"starting Corvane dev as normal process\"\n"));
        QVERIFY(run.output().contains("    DEBUG             dataset \"Source: fakeSource "
                                      "Maschine: M7 Dataset: StateV1\"\n"));
        const QString log = run.logText();
        QVERIFY2(log.contains(" INFO core: \"starting Corvane dev as normal process\"\n"),
                 qPrintable(log));
        QVERIFY(
            log.contains(" INFO fakeplugin: fakeTarget received StateV1 from fakeSource for M7\n"));
        // The fake plug-ins for the loader's failure cases lie in the same folder.
        QVERIFY(log.contains("WARNING core: \"Disabling target fakeFailTarget\""));
    }

    void chosenPluginsOnlyInStartUpOrder()
    {
        CorvaneRun run;
        run.setValue("core/log", "*.debug=false;core.debug=true");
        // Only the two linked plug-ins are in the folder, so none of the failing fakes load and no
        // WARNING may appear at all.
        const QString folder = run.linkPlugins({CorvaneRun::testPluginDir() + "/libfakesource.so",
                                                CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        QVERIFY(run.start(folder));
        QVERIFY(run.waitForOutput("fakeSource start"));
        QVERIFY2(!run.output().contains("WARNING"), qPrintable(run.output()));

        // The whole start after loading: the chain by priority, then processors, targets and
        // datasources initialised in that order, the datasource started last.
        const QRegularExpression consoleLine("^\\s*\\S+\\s+\\S+\\s+\\S+ (.*)$");
        QStringList messages;
        // The regular expression drops the first three fields of each console line and keeps the
        // rest. Collecting starts at the first message that begins with "Connect " and then keeps
        // every later line, so whatever the program printed before the chain is ignored.
        for (const QString& line : run.output().split('\n')) {
            const QString message = consoleLine.match(line).captured(1);
            if (!messages.isEmpty() || message.startsWith("\"Connect "))
                messages << message;
        }
        const QStringList expected{
            "\"Connect fakeSource to OpcUaToLWMapper\"",
            "\"Connect OpcUaToLWMapper to Unit Overwrite\"",
            "\"Connect Unit Overwrite to Xml Overwrite\"",
            "\"Connect Xml Overwrite to Validator\"",
            "\"Connect Validator to Limit\"",
            "\"Connect Limit to Dataset Log\"",
            "\"Connect Dataset Log to fakeTarget\"",
            "OpcUaToLWMapper::init",
            "\"Initializing target fakeTarget\"",
            "\"fakeTarget provides writeConfig\"",
            "fakeTarget init",
            "\"Initializing datasource fakeSource\"",
            "fakeSource init",
            "fakeSource start",
        };
        // Only the first expected.size() messages are compared, so lines after "fakeSource start"
        // do not matter. If the output is shorter, mid returns fewer items and the comparison
        // fails.
        QCOMPARE(messages.mid(0, expected.size()), expected);
    }

    void keepsPreviousLogAndStoresWrittenKey()
    {
        CorvaneRun run;
        run.setValue("fakeTarget/writeKey", "ostrel/key");
        run.setValue("fakeTarget/writeValue", "connector-17");
        // The old log file is created before start, so the program finds it and must keep its
        // content as corvane.lastlog.
        QDir().mkpath(run.dir() + "/log");
        QFile previous(run.logFile());
        QVERIFY(previous.open(QIODevice::WriteOnly));
        previous.write("previous run\n");
        previous.close();
        QVERIFY(run.start(CorvaneRun::testPluginDir()));

        CORVANE_TRY_VERIFY(run.configText().contains("key=connector-17"));
        // The key "ostrel/key" must be stored as the section [ostrel] with the entry
        // key=connector-17.
        QVERIFY(run.configText().contains("[ostrel]"));
        QFile copy(run.dir() + "/log/corvane.lastlog");
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("previous run\n"));
    }

    void shippedConfigurationWorks()
    {
        CorvaneRun run;
        QString shipped = sourceFile("host/corvane.ini");
        // The path is checked before it is replaced, so a missing or changed shipped file fails
        // here. An unreadable file gives empty text, which would otherwise run without the shipped
        // settings.
        QVERIFY(shipped.contains("/var/log/corvane/"));
        shipped.replace("/var/log/corvane/", run.dir() + "/log/");
        run.setConfigText(shipped);
        QVERIFY(run.start(CorvaneRun::testPluginDir()));
        QVERIFY(run.waitForOutput("fakeSource start"));
        // The quoted rule list is read whole: no debug line passes, nothing is wrong with the file.
        QVERIFY2(!run.output().contains("DEBUG"), qPrintable(run.output()));
        QVERIFY(run.logText().contains("starting Corvane dev as normal process"));
    }

    void licenceListing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("only -l") << QStringList{"-l"};
        // -l counts wherever it stands among the arguments; the others are ignored.
        QTest::newRow("-l among others") << QStringList{"x", "-l", "--y"};
    }

    void licenceListing()
    {
        QFETCH(QStringList, arguments);
        CorvaneRun run;
        QVERIFY(run.start(CorvaneRun::testPluginDir(), arguments));
        // The listing run ends by itself with status 0, and its text comes on standard output.
        QCOMPARE(run.waitForFinished(), 0);
        const QByteArray listing = run.output().toUtf8();
        QCOMPARE(listing, expectedListing());
        QVERIFY(listing.endsWith(QByteArray(78, '=') + "\n\n\n"));
        // Two, because Qt and snap7 both carry lgpl-3.txt.
        QCOMPARE(listing.count("GNU LESSER GENERAL PUBLIC LICENSE"), 2);
        // Nothing else happened: no log line, no log file.
        QVERIFY(run.errorOutput().isEmpty());
        QVERIFY(!QFile::exists(run.logFile()));
    }

    void lookalikeOptionsStartTheProgram_data()
    {
        QTest::addColumn<QString>("argument");
        // Arguments that only resemble -l must not be taken for it: the program starts as usual.
        QTest::newRow("-lx") << "-lx";
        QTest::newRow("-L") << "-L";
    }

    void lookalikeOptionsStartTheProgram()
    {
        QFETCH(QString, argument);
        CorvaneRun run;
        QVERIFY(run.start(CorvaneRun::testPluginDir(), {argument}));
        QVERIFY(run.waitForOutput("starting Corvane dev as normal process"));
    }
};

QTEST_GUILESS_MAIN(TestCorvane)
#include "tst_corvane.moc"
