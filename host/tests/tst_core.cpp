/*
 * Tests Core end to end against fake plug-ins. Each test builds a Fixture: a temporary folder
 * whose configuration file always starts with a logfile section pointing into that folder, and
 * whose plug-in folder holds links to fake libraries from the build. Fixture::start() points the
 * plug-in path variable at that folder, constructs Core and calls run(). The test then calls the
 * fakes' invokable methods through QMetaObject::invokeMethod and checks their counters and the
 * text and order of the log. cleanup() puts the test framework's message handler back after each
 * test.
 */
#include "host/core.h"
#include "tests/support/testdeadline.h"

#include "datasets/datasets.h"

#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Example: "fakesource" gives the build folder from the environment followed by
// "/test-plugins/libfakesource.so".
QString testPlugin(const QString& name)
{
    return QString::fromLocal8Bit(qgetenv("CORVANE_BUILD_DIR")) +
           QStringLiteral("/test-plugins/lib%1.so").arg(name);
}

// A temporary folder with a configuration file, a log file and a plug-in folder that holds
// links to the chosen fake plug-ins.
struct Fixture
{
    // Removed with everything in it when the Fixture goes out of scope. The test's Core, declared
    // later, is destroyed before it.
    QTemporaryDir dir;

    QString pluginDir() const { return dir.filePath(QStringLiteral("plugins")); }
    QString configFile() const { return dir.filePath(QStringLiteral("corvane.ini")); }
    QString logFile() const { return dir.filePath(QStringLiteral("log/corvane.log")); }

    // Links the fake plug-in into the plug-in folder (below subfolder if given) and returns the
    // path of the link.
    QString addPlugin(const QString& name, const QString& subfolder = QString(),
                      const QString& fileName = QString())
    {
        // An empty subfolder puts the link straight into the plug-in folder; "nested/deeper"
        // creates both levels through mkpath().
        const QString folder =
            subfolder.isEmpty() ? pluginDir() : pluginDir() + QLatin1Char('/') + subfolder;
        QDir().mkpath(folder);
        // fileName replaces the default lib<name>.so, so one library can appear under another
        // name, such as LIBPLAIN.SO or libversioned.so.1.
        const QString link = folder + QLatin1Char('/') +
                             (fileName.isEmpty() ? QStringLiteral("lib%1.so").arg(name) : fileName);
        QFile::link(testPlugin(name), link);
        return link;
    }

    void writeConfig(const QByteArray& text)
    {
        // Also creates the plug-in folder, so start() finds it even when no plug-in was added.
        QDir().mkpath(pluginDir());
        QFile file(configFile());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The logfile section comes first and the test's text follows, so every test logs into its
        // own folder.
        file.write("[logfile]\nfilename=" + logFile().toUtf8() +
                   "\noldcopy=" + dir.filePath("log/corvane.lastlog").toUtf8() + "\n\n" + text);
    }

    QString log() const
    {
        QFile file(logFile());
        // An empty string when no log was written, so the contains() checks then fail.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    std::unique_ptr<Core> start()
    {
        // Set before Core is constructed; emptyPluginPathUsesBuiltInFolder shows that
        // Core::pluginDirectory() takes its folder from this variable.
        qputenv("CORVANE_PLUGINPATH", pluginDir().toUtf8());
        auto core = std::make_unique<Core>(nullptr, configFile());
        // The tests read the log and call the plug-ins right after this, so they rely on run()
        // having loaded and initialised them by the time it returns.
        core->run();
        return core;
    }
};

// The instance Core holds: a plug-in library has one root object.
QObject* instanceOf(const QString& path)
{
    return QPluginLoader(path).instance();
}

// A state the validator accepts.
QVariant validState(int code = 3)
{
    StateV1 state;
    state.state = code;
    return QVariant::fromValue(state);
}

void emitDataset(QObject* source, const QString& machine, const QVariant& data)
{
    // A direct call on this thread. A failing QVERIFY here only leaves this helper; the test is
    // still marked failed and goes on.
    QVERIFY(QMetaObject::invokeMethod(
        source, "emitDataset", Q_ARG(QDateTime, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))),
        Q_ARG(QString, machine), Q_ARG(QString, QStringLiteral("10.0.0.5")),
        Q_ARG(QVariant, data)));
}

QVariantList received(QObject* target)
{
    QVariantList list;
    // Stays empty when the call fails, so the size checks fail too.
    QMetaObject::invokeMethod(target, "received", Q_RETURN_ARG(QVariantList, list));
    return list;
}

int callCount(QObject* plugin, const char* method)
{
    // Stays -1 when the method is missing, which no real count can be.
    int count = -1;
    QMetaObject::invokeMethod(plugin, method, Q_RETURN_ARG(int, count));
    return count;
}

// Where text stands in the log, -1 when missing.
int position(const QString& log, const QString& text)
{
    return log.indexOf(text);
}

} // namespace

class TestCore : public QObject
{
    Q_OBJECT

    QtMessageHandler testHandler = nullptr;

private slots:
    void initTestCase()
    {
        // Installing null sets the default handler and returns the current one, which is installed
        // again at once.
        testHandler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(testHandler);
    }

    // Core removes its handler when destroyed; the test's own comes back.
    void cleanup() { qInstallMessageHandler(testHandler); }

    void datasetRunsThroughChainOnce()
    {
        Fixture f;
        const QString source = f.addPlugin("fakesource");
        const QString target = f.addPlugin("faketarget");
        // Only the dataset and mapper categories print debug lines, and the order check below
        // needs exactly those.
        f.writeConfig(
            "[core]\nlog=\"*.debug=false;dataset.debug=true;opcuatolwmapper.debug=true\"\n");
        auto core = f.start();

        StateV1 state;
        state.state = 3;
        emitDataset(instanceOf(source), "M7", QVariant::fromValue(state));

        // One emitted dataset gives exactly one received entry, a list of timestamp, machine,
        // source and data.
        const QVariantList got = received(instanceOf(target));
        QCOMPARE(got.size(), 1);
        const QVariantList dataset = got.first().toList();
        QCOMPARE(dataset.at(0).toDateTime(), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
        QCOMPARE(dataset.at(1).toString(), QStringLiteral("M7"));
        QCOMPARE(dataset.at(2).toString(), QStringLiteral("10.0.0.5"));
        QCOMPARE(dataset.at(3).value<StateV1>().state, 3);

        const QString log = f.log();
        // capturedStart() is -1 when the mapper's line is missing, so the check below fails then
        // too.
        const int mapper =
            QRegularExpression(QStringLiteral(R"(DEBUG opcuatolwmapper: QDateTime\([^\n]*\) )"
                                              R"x("M7" "10.0.0.5" QVariant\(StateV1, \))x"))
                .match(log)
                .capturedStart();
        const int datasetLog =
            position(log, "DEBUG dataset: \"Source: 10.0.0.5 Maschine: M7 Dataset: "
                          "StateV1\"");
        // The mapper's debug line must come before the dataset line; the whole log is printed on
        // failure.
        QVERIFY2(mapper >= 0 && datasetLog > mapper, qPrintable(log));

        // The OPC UA records end at the mapper; what it builds in their place goes on.
        emitDataset(instanceOf(source), "M7", QVariant::fromValue(WwState()));
        const QVariantList after = received(instanceOf(target));
        QCOMPARE(after.size(), 2);
        // The count rises by one, so the mapper turned the WwState record into a single StateV1,
        // here with state 1.
        QCOMPARE(after.last().toList().at(3).value<StateV1>().state, 1);
    }

    void noProcessorOrTargetWarnings()
    {
        Fixture f;
        // Only the logfile section, so no plug-in is loaded and both warnings appear.
        f.writeConfig("");
        auto core = f.start();
        const QString log = f.log();
        QVERIFY(log.contains("WARNING core: \"At least one datasource plugin has to be used.\""));
        QVERIFY(log.contains("WARNING core: \"At least one target plugin has to be used.\""));
    }

    void disabledPluginsTakeNoPart_data()
    {
        QTest::addColumn<QByteArray>("disabled");
        QTest::addColumn<bool>("targetTakesPart");
        QTest::addColumn<bool>("sourceTakesPart");
        // Names match as written: "fakeTarget" disables the target, a comma list disables both,
        // and "faketarget" matches neither, so both still take part.
        QTest::newRow("target") << QByteArray("fakeTarget") << false << true;
        QTest::newRow("datasource") << QByteArray("fakeSource") << true << false;
        QTest::newRow("both, as a list") << QByteArray("fakeSource,fakeTarget") << false << false;
        QTest::newRow("letter case differs") << QByteArray("faketarget") << true << true;
    }

    void disabledPluginsTakeNoPart()
    {
        QFETCH(QByteArray, disabled);
        QFETCH(bool, targetTakesPart);
        QFETCH(bool, sourceTakesPart);
        Fixture f;
        const QString source = f.addPlugin("fakesource");
        const QString target = f.addPlugin("faketarget");
        f.writeConfig("[core]\nlog=\"*.debug=false;core.debug=true\"\ndisabledPlugins=" + disabled +
                      "\n");
        auto core = f.start();

        emitDataset(instanceOf(source), "M7", validState());
        // A dataset arrives only when both ends take part.
        const bool delivered = targetTakesPart && sourceTakesPart;
        QCOMPARE(received(instanceOf(target)).size(), delivered ? 1 : 0);
        // A disabled plug-in is neither initialised nor started.
        QCOMPARE(callCount(instanceOf(target), "initCount"), targetTakesPart ? 1 : 0);
        QCOMPARE(callCount(instanceOf(source), "initCount"), sourceTakesPart ? 1 : 0);
        QCOMPARE(callCount(instanceOf(source), "startCount"), sourceTakesPart ? 1 : 0);

        const QString log = f.log();
        QCOMPARE(
            log.contains(
                "INFO core: \"Ignoring target fakeTarget, because it's disabled in the config.\""),
            !targetTakesPart);
        QCOMPARE(log.contains("Initializing target fakeTarget"), targetTakesPart);
        QCOMPARE(log.contains("INFO core: \"Ignoring datasource fakeSource, because it's disabled "
                              "in the config.\""),
                 !sourceTakesPart);
        // Disabled plug-ins still count as loaded.
        QVERIFY(!log.contains("has to be used"));
    }

    void initialisesProcessorsThenTargetsThenDatasources()
    {
        Fixture f;
        f.addPlugin("fakerequestsource");
        const QString source = f.addPlugin("fakesource");
        const QString target = f.addPlugin("faketarget");
        f.writeConfig("[core]\nlog=\"*.debug=false;core.debug=true\"\n");
        auto core = f.start();

        const QString log = f.log();
        const int mapper = position(log, "INFO opcuatolwmapper: OpcUaToLWMapper::init");
        const int link =
            position(log, "\"Connect fakeTarget machineRequest to fakeRequestSource\"");
        const int targetInit = position(log, "INFO fakeplugin: fakeTarget init");
        const int requestInit = position(log, "INFO fakeplugin: fakeRequestSource init");
        const int sourceInit = position(log, "INFO fakeplugin: fakeSource init");
        const int sourceStart = position(log, "INFO fakeplugin: fakeSource start");
        // The positions in the log show this order: mapper init, then the link from the target's
        // machineRequest to the request source, then target init, then the datasources' inits,
        // with a start after its init.
        QVERIFY2(mapper >= 0 && link > mapper && targetInit > link && requestInit > targetInit &&
                     sourceInit > targetInit && sourceStart > sourceInit,
                 qPrintable(log));
        // Only the datasource with the slot is linked.
        QVERIFY(!log.contains("Connect fakeTarget machineRequest to fakeSource"));

        // The target's request goes through the connection Core made and lands in the request
        // source's list.
        QVERIFY(QMetaObject::invokeMethod(instanceOf(target), "requestMachine",
                                          Q_ARG(QString, QStringLiteral("lists")),
                                          Q_ARG(QVariant, QVariant(QStringLiteral("M7")))));
        QStringList requests;
        // The request source's path was not kept when it was added, so it is built from the
        // plug-in folder.
        QMetaObject::invokeMethod(instanceOf(f.pluginDir() + "/libfakerequestsource.so"),
                                  "requests", Q_RETURN_ARG(QStringList, requests));
        QCOMPARE(requests, QStringList{QStringLiteral("lists")});
    }

    void failedInitDropsAndDisconnectsAtOnce()
    {
        Fixture f;
        const QString source = f.addPlugin("fakesource");
        const QString failSource = f.addPlugin("fakefailsource");
        const QString target = f.addPlugin("faketarget");
        const QString failTarget = f.addPlugin("fakefailtarget");
        f.writeConfig("");
        auto core = f.start();

        // A QPointer becomes null when its object is deleted, so the later checks never touch a
        // freed object.
        QPointer<QObject> droppedSource = instanceOf(failSource);
        QPointer<QObject> droppedTarget = instanceOf(failTarget);
        // Still alive until the event loop runs, but wired to nothing.
        emitDataset(droppedSource, "M1", validState());
        // The failed source's dataset reaches no target.
        QCOMPARE(received(instanceOf(target)).size(), 0);
        emitDataset(instanceOf(source), "M2", validState());
        QCOMPARE(received(instanceOf(target)).size(), 1);
        QCOMPARE(received(droppedTarget).size(), 0);
        // A datasource whose init failed is never started.
        QCOMPARE(callCount(droppedSource, "startCount"), 0);

        const QString log = f.log();
        QVERIFY(log.contains("WARNING core: \"Disabling target fakeFailTarget\""));
        QVERIFY(log.contains("WARNING core: \"Disabling datasource fakeFailSource\""));
        CORVANE_TRY_VERIFY(droppedSource.isNull() && droppedTarget.isNull());
    }

    // One library per kind of bad plug-in, each reported with its path; the valid target in a
    // nested folder still loads and initialises.
    void badPluginsAreReported()
    {
        Fixture f;
        const QString wrongCase = f.addPlugin("fakewrongcase");
        const QString noType = f.addPlugin("fakenotype");
        const QString qualified = f.addPlugin("fakequalified");
        const QString plain = f.addPlugin("fakeplain");
        // The same library under an upper-case name is examined like the lower-case one, so the
        // suffix match ignores letter case.
        const QString upperCase =
            f.addPlugin("fakeplain", QString(), QStringLiteral("LIBPLAIN.SO"));
        // A name ending in .so.1 is not taken as a plug-in and appears nowhere in the log.
        f.addPlugin("fakesource", QString(), QStringLiteral("libversioned.so.1"));
        const QString mismatch = f.addPlugin("fakemismatch");
        const QString missingDependency = f.addPlugin("fakemissingdependency");
        const QString nested = f.addPlugin("faketarget", QStringLiteral("nested/deeper"));
        // A folder named like a library is examined too and reported with an empty type.
        const QString folder = f.pluginDir() + QStringLiteral("/x.so");
        QDir().mkpath(folder);
        f.writeConfig("[core]\nlog=\"*.debug=false;core.debug=true\"\n");
        auto core = f.start();

        const QString log = f.log();
        QVERIFY2(
            log.contains(
                QStringLiteral("WARNING core: \"PluginType \\\"datasource\\\" not valid for %1\"")
                    .arg(wrongCase)),
            qPrintable(log));
        for (const QString& path : {noType, plain, upperCase, folder})
            QVERIFY2(log.contains(
                         QStringLiteral("WARNING core: \"PluginType \\\"\\\" not valid for %1\"")
                             .arg(path)),
                     qPrintable(path));
        QVERIFY(!log.contains("libversioned"));
        // A library whose declared type does not fit its interface is refused before init.
        QVERIFY(log.contains(QStringLiteral("WARNING core: \"%1 is no target\"").arg(mismatch)));
        QVERIFY(!log.contains("fakeMismatch init"));
        // Only the start of the line is compared, since the loader's error text follows it.
        QVERIFY2(log.contains(QStringLiteral("WARNING core: \"Can't get instance of %1. Error: ")
                                  .arg(missingDependency)),
                 qPrintable(log));
        QVERIFY(
            log.contains(QStringLiteral("DEBUG core: \"Successfully loaded: %1\"").arg(nested)));
        QVERIFY(log.contains("Initializing target fakeTarget"));
        // The type named with its class is a type like any other.
        QVERIFY(
            log.contains(QStringLiteral("DEBUG core: \"Successfully loaded: %1\"").arg(qualified)));
        QCOMPARE(callCount(instanceOf(qualified), "initCount"), 1);
    }

    // The same library, linked twice with the second link in a subfolder, is initialised once and
    // delivers one dataset; the second path is logged as already loaded.
    void samePluginTwiceIsLoadedOnce()
    {
        Fixture f;
        const QString source = f.addPlugin("fakesource");
        const QString target = f.addPlugin("faketarget");
        const QString again = f.addPlugin("faketarget", QStringLiteral("again"));
        f.writeConfig("");
        auto core = f.start();

        QCOMPARE(callCount(instanceOf(target), "initCount"), 1);
        emitDataset(instanceOf(source), "M7", validState());
        QCOMPARE(received(instanceOf(target)).size(), 1);
        QVERIFY(f.log().contains("is already loaded"));
    }

    void writeConfigLandsInFileForOwnerOnly()
    {
        Fixture f;
        const QString target = f.addPlugin("faketarget");
        f.writeConfig("[core]\nlog=\"*.debug=false\"\n");
        // Made readable by others first, so the permission check below shows that writing removed
        // that.
        QFile::setPermissions(f.configFile(),
                              QFile::permissions(f.configFile()) | QFile::ReadOther);
        auto core = f.start();

        QVERIFY(QMetaObject::invokeMethod(instanceOf(target), "requestWriteConfig",
                                          Q_ARG(QString, QStringLiteral("ostrel/key")),
                                          Q_ARG(QVariant, QVariant(QStringLiteral("k-123")))));
        QSettings written(f.configFile(), QSettings::IniFormat);
        QCOMPARE(written.value("ostrel/key").toString(), QStringLiteral("k-123"));
        QCOMPARE(written.value("core/log").toString(), QStringLiteral("*.debug=false"));
        const QFile::Permissions others = QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFile::permissions(f.configFile()) & others, QFile::Permissions());
    }

    void writeConfigFailureIsReported()
    {
        Fixture f;
        const QString target = f.addPlugin("faketarget");
        f.writeConfig("");
        const QString folder = f.dir.filePath("conf");
        QDir().mkpath(folder);
        QFile::rename(f.configFile(), folder + "/corvane.ini");
        // Core is built here by hand because the configuration lies in a subfolder, not where
        // start() would look.
        qputenv("CORVANE_PLUGINPATH", f.pluginDir().toUtf8());
        auto core = std::make_unique<Core>(nullptr, folder + "/corvane.ini");
        core->run();

        // The configuration's folder turns into a file, so the write cannot succeed.
        QVERIFY(QDir(folder).removeRecursively());
        // An empty file takes the folder's name, so the folder and the configuration file inside
        // it cannot be created.
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(QMetaObject::invokeMethod(instanceOf(target), "requestWriteConfig",
                                          Q_ARG(QString, QStringLiteral("ostrel/key")),
                                          Q_ARG(QVariant, QVariant(QStringLiteral("k-123")))));
        QVERIFY2(f.log().contains(
                     QStringLiteral("WARNING core: \"Writing ostrel/key to %1/corvane.ini failed\"")
                         .arg(folder)),
                 qPrintable(f.log()));
    }

    void startLinesAndMaskedDump()
    {
        Fixture f;
        // The dump must show the proxy host but none of the three secret values: the proxy
        // password, the key in section ostrel and a password in another section.
        f.writeConfig("[core]\nlog=\"*.debug=false;core.debug=true\"\n"
                      "[proxy]\nhost=proxy.example\npassword=proxy-secret\n"
                      "[ostrel]\nkey=cloud-secret\n"
                      "[dqp]\nuser=u\npassword=dqp-secret\n");
        auto core = f.start();
        // Core is destroyed before the log is read, so the shutdown line can be checked.
        core.reset();

        const QString log = f.log();
        QVERIFY(log.contains("INFO core: \"starting Corvane dev as normal process\""));
        QVERIFY(log.contains("DEBUG core: read configfile:  QMap("));
        QVERIFY(log.contains("proxy.example"));
        for (const char* secret : {"proxy-secret", "cloud-secret", "dqp-secret"})
            QVERIFY2(!log.contains(QLatin1String(secret)), secret);
        QVERIFY(log.contains("INFO core: Shutting down"));
        // "Using configfile" comes before the file is open.
        QVERIFY(!log.contains("Using configfile"));
    }

    // A configuration file with a broken line still gives what could be read, and the log says
    // why other settings may seem ignored; a sound file is not reported.
    void configProblemsAreTold_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("told");
        QTest::newRow("sound") << QByteArray("[core]\nlog=\"*.debug=false\"\n") << false;
        // A section header without its closing bracket makes the file partly unreadable as INI.
        QTest::newRow("an unclosed section") << QByteArray("[core\nlog=x\n") << true;
    }

    void configProblemsAreTold()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, told);
        Fixture f;
        f.writeConfig(config);
        auto core = f.start();
        const QString log = f.log();
        QVERIFY2(log.contains("starting Corvane"), qPrintable(log));
        // Core starts either way; only the broken file gets the note.
        QCOMPARE(log.contains("holds lines that are not INI"), told);
    }

    void debugLinesFollowTheRules_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("debugShown");
        QTest::newRow("default rules") << QByteArray() << false;
        QTest::newRow("core.debug=true")
            << QByteArray("[core]\nlog=\"*.debug=false;core.debug=true\"\n") << true;
        // Keys with a slash hide the plain keys of their section.
        QTest::newRow("section with sub-groups")
            << QByteArray("[core]\nlog=\"core.debug=true\"\nfoo/bar=1\n") << false;
    }

    void debugLinesFollowTheRules()
    {
        QFETCH(QByteArray, config);
        QFETCH(bool, debugShown);
        Fixture f;
        f.writeConfig(config);
        auto core = f.start();
        // The debug line about loading plug-ins shows whether core.debug was in effect. In the
        // last row the section has sub-groups, so its log key is not read and the default rules
        // apply.
        QCOMPARE(f.log().contains("DEBUG core: \"Loading plugins from"), debugShown);
    }

    void emptyPluginPathUsesBuiltInFolder()
    {
        qputenv("CORVANE_PLUGINPATH", "");
        // An empty value gives the built-in folder; any other value is used as it stands.
        QVERIFY(Core::pluginDirectory().endsWith(QLatin1String("/lib/corvane/plugins")));
        qputenv("CORVANE_PLUGINPATH", "/somewhere");
        QCOMPARE(Core::pluginDirectory(), QStringLiteral("/somewhere"));
    }

    void destructionDeletesPlugins()
    {
        Fixture f;
        const QString source = f.addPlugin("fakesource");
        f.writeConfig("");
        auto core = f.start();
        QPointer<QObject> instance = instanceOf(source);
        QVERIFY(instance);
        // Destroying Core deletes the loaded plug-in's root object, which the QPointer then shows
        // as null.
        core.reset();
        QVERIFY(instance.isNull());
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestCore)
#include "tst_core.moc"
