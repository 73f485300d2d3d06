#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// Runs the real program end to end inside a temporary folder: its configuration file, its
// log file and the copy of the previous log all lie in the folder, so a test never touches the
// machine's /etc or /var/log. The program is the test build "corvane-e2e" (the same sources as
// "corvane"; only its configuration path comes from CORVANE_E2E_CONFIGFILE).
//
//     CorvaneRun run;
//     run.setValue("core/log", "*.debug=false;core.debug=true");
//     QVERIFY(run.start(CorvaneRun::testPluginDir()));
//     QVERIFY(run.waitForOutput("fakeTarget received"));
//
// The destructor stops the program. Every time-out below is scaled by CorvaneTest::timeScale().
class CorvaneRun
{
public:
    CorvaneRun();
    ~CorvaneRun();
    CorvaneRun(const CorvaneRun&) = delete;
    CorvaneRun& operator=(const CorvaneRun&) = delete;

    // The fake plug-ins and the real ones, as built.
    static QString testPluginDir();
    static QString pluginDir();
    static QString program();

    // A plug-in folder inside the temporary folder with links to the given plug-in files (for
    // example a real datasource from pluginDir() and the fake target from testPluginDir());
    // returns its path, for start().
    QString linkPlugins(const QStringList& pluginFiles);

    QString dir() const;
    QString configFile() const;
    QString logFile() const;

    // A configuration value ("section/key"), written into the file before the start. The log
    // file keys point into the folder unless a test sets them.
    void setValue(const QString& key, const QString& value);
    // Text appended to the configuration file as it stands (for quoting and layout tests).
    void appendConfigText(const QString& text);
    // The whole configuration file, used verbatim instead of the values above.
    void setConfigText(const QString& text);
    void setEnvironment(const QString& name, const QString& value);
    // The open-files limit the program starts with, as a service manager would set it.
    void setOpenFilesLimit(quint64 soft, quint64 hard);

    // Starts the program with CORVANE_PLUGINPATH set to pluginDir; true once it runs.
    bool start(const QString& pluginDir, const QStringList& arguments = {});
    // Waits until the standard output holds text; false after timeoutMs.
    bool waitForOutput(const QString& text, int timeoutMs = 30000);
    // Waits until the standard output so far satisfies `holds`; false after timeoutMs. The
    // output grows as it is read, so a wait on it belongs here, not in a CORVANE_TRY_* macro.
    bool waitForOutput(const std::function<bool(const QString&)>& holds, int timeoutMs = 30000);
    // Waits until the log file holds text; false after timeoutMs.
    bool waitForLog(const QString& text, int timeoutMs = 30000);
    // Waits for the JSON datasource's "server listens on: 127.0.0.1:<port>" line (set
    // "lwjson/port" to "0" for a free port); the port, or 0 when none came within timeoutMs.
    quint16 waitForListeningPort(int timeoutMs = 30000);

    QString output();
    QString errorOutput();
    QString logText() const;
    QString configText() const;

    // Waits for the program to end by itself; its exit code, or -1 after a crash or timeout.
    int waitForFinished(int timeoutMs = 30000);

    // Terminates the program and waits for its end.
    void stop();

    // Sends the signal (SIGTERM, SIGINT, ...) to the running program; false when none runs.
    bool sendSignal(int signalNumber);
    // Sends SIGTERM and waits for the end: the exit code as waitForFinished() gives it, and in
    // *elapsedMs the time from the signal to the end.
    int terminateTimed(qint64* elapsedMs, int timeoutMs = 60000);
    bool isRunning() const;
    // The running program's process id, for reading its figures from /proc; 0 when none runs.
    qint64 processId() const { return m_process.processId(); }
    // How the program ended: by itself, or by a signal it did not handle.
    QProcess::ExitStatus exitStatus() const;

    // Runs the program to its end (for options such as "-l") and returns its standard output.
    static QByteArray runToEnd(const QStringList& arguments, int* exitCode, int timeoutMs = 30000);

private:
    // Sets the open-files limit in the child, between fork and exec.
    class Process : public QProcess
    {
    public:
        quint64 softLimit = 0;
        quint64 hardLimit = 0;

    protected:
        void setupChildProcess() override;
    };

    void writeConfig();

    QTemporaryDir m_dir;
    Process m_process;
    QMap<QString, QString> m_values;
    QString m_extraText;
    QString m_configText;
    bool m_verbatim = false;
    QMap<QString, QString> m_environment;
    QByteArray m_output;
    QByteArray m_errorOutput;
};
