/*
 * Drives one run of the e2e program inside a temporary folder. Setters gather configuration
 * values, extra or verbatim text, environment and an open-files limit; start() then writes the
 * configuration file and launches the process. The wait methods poll standard output or the log
 * file in short steps against a deadline. Each read appends standard output and error to m_output
 * and m_errorOutput, so output() returns everything seen since the start. stop() and the
 * destructor end the process with SIGTERM and, only past the deadline, with a kill.
 */
#include "corvanerun.h"

#include "tests/support/testdeadline.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

QString buildDir()
{
    // When CORVANE_BUILD_DIR is unset, the paths built from this start at the root, e.g.
    // "/bin/corvane-e2e".
    return QString::fromLocal8Bit(qgetenv("CORVANE_BUILD_DIR"));
}

} // namespace

CorvaneRun::CorvaneRun()
{
    // Standard error stays apart, so waitForOutput() matches standard output only and
    // errorOutput() reads its own channel.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
}

CorvaneRun::~CorvaneRun()
{
    // Ends a program still running before the members are destroyed, the temporary folder among
    // them.
    stop();
}

QString CorvaneRun::testPluginDir()
{
    return buildDir() + QStringLiteral("/test-plugins");
}

QString CorvaneRun::pluginDir()
{
    return buildDir() + QStringLiteral("/plugins");
}

QString CorvaneRun::program()
{
    return buildDir() + QStringLiteral("/bin/corvane-e2e");
}

QString CorvaneRun::linkPlugins(const QStringList& pluginFiles)
{
    // mkpath also succeeds when the folder exists, so a second call adds links to the same folder.
    const QString folder = m_dir.filePath(QStringLiteral("plugins"));
    QDir().mkpath(folder);
    for (const QString& file : pluginFiles)
        QFile::link(file, folder + QLatin1Char('/') + QFileInfo(file).fileName());
    return folder;
}

QString CorvaneRun::dir() const
{
    return m_dir.path();
}

QString CorvaneRun::configFile() const
{
    return m_dir.filePath(QStringLiteral("corvane.ini"));
}

QString CorvaneRun::logFile() const
{
    // Follows a test's own logfile/filename when set, else the same default writeConfig() writes,
    // so logText() reads the file the program was told to use.
    return m_values.value(QStringLiteral("logfile/filename"),
                          m_dir.filePath(QStringLiteral("log/corvane.log")));
}

void CorvaneRun::setValue(const QString& key, const QString& value)
{
    m_values.insert(key, value);
}

void CorvaneRun::appendConfigText(const QString& text)
{
    m_extraText += text;
}

void CorvaneRun::setConfigText(const QString& text)
{
    m_configText = text;
    // Nothing resets this, so from here on writeConfig() ignores m_values and m_extraText for the
    // rest of the object's life.
    m_verbatim = true;
}

void CorvaneRun::setEnvironment(const QString& name, const QString& value)
{
    m_environment.insert(name, value);
}

void CorvaneRun::setOpenFilesLimit(quint64 soft, quint64 hard)
{
    // Kept on the process object so that setupChildProcess() reads them in the child; a hard limit
    // of 0 leaves the inherited limit untouched.
    m_process.softLimit = soft;
    m_process.hardLimit = hard;
}

void CorvaneRun::Process::setupChildProcess()
{
    // Only async-signal-safe calls between fork and exec.
    if (hardLimit == 0)
        return;
    const rlimit limit{rlim_t(softLimit), rlim_t(hardLimit)};
    // Ending the child here keeps the program from running under a limit other than the one asked
    // for.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(126);
}

void CorvaneRun::writeConfig()
{
    // Verbatim text is written as it stands: no log file defaults and no appended text.
    if (m_verbatim) {
        QFile file(configFile());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(m_configText.toUtf8());
        return;
    }
    // A copy, so the defaults added below never enter m_values; logFile() works out the same
    // default by itself.
    QMap<QString, QString> values = m_values;
    if (!values.contains(QStringLiteral("logfile/filename")))
        values.insert(QStringLiteral("logfile/filename"),
                      m_dir.filePath(QStringLiteral("log/corvane.log")));
    if (!values.contains(QStringLiteral("logfile/oldcopy")))
        values.insert(QStringLiteral("logfile/oldcopy"),
                      m_dir.filePath(QStringLiteral("log/corvane.lastlog")));

    // Written by hand, in the layout an administrator would use; values are quoted so that ";"
    // and "," stay part of them.
    QMap<QString, QStringList> sections;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // For a key without '/', slash is -1, left(-1) yields the whole key as section and mid(0)
        // the whole key as name, e.g. "port" gives "port=..." under "[port]".
        const int slash = it.key().indexOf(QLatin1Char('/'));
        QString value = it.value();
        // Backslashes are doubled before quotes are escaped, so the backslash put before a quote
        // is not doubled again; e.g. say "hi" becomes say \"hi\".
        value.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('"'), QLatin1String("\\\""));
        // QMap iterates keys in order, so sections and the keys inside them come out sorted and
        // the file is the same for the same values.
        sections[it.key().left(slash)].append(it.key().mid(slash + 1) + QStringLiteral("=\"") +
                                              value + QLatin1Char('"'));
    }
    QString text;
    // Both log keys are always present, so there is at least a [logfile] section, and each section
    // ends with a blank line before the appended text.
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        text += QLatin1Char('[') + it.key() + QStringLiteral("]\n") +
                it.value().join(QLatin1Char('\n')) + QStringLiteral("\n\n");
    text += m_extraText;

    QFile file(configFile());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text.toUtf8());
}

bool CorvaneRun::start(const QString& pluginDir, const QStringList& arguments)
{
    // When QTemporaryDir could not create its folder, nothing is written or started.
    if (!m_dir.isValid())
        return false;
    writeConfig();

    // Starts from the test's own environment; the two variables below and then the
    // setEnvironment() entries are inserted over it in that order, so a test can override
    // CORVANE_PLUGINPATH too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVANE_PLUGINPATH"), pluginDir);
    environment.insert(QStringLiteral("CORVANE_E2E_CONFIGFILE"), configFile());
    for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
        environment.insert(it.key(), it.value());
    m_process.setProcessEnvironment(environment);
    // Relative paths the program uses land in the temporary folder.
    m_process.setWorkingDirectory(m_dir.path());
    m_process.start(program(), arguments);
    // True once the process has started; whether it is ready is left to the wait methods.
    return m_process.waitForStarted(CorvaneTest::deadline());
}

QString CorvaneRun::output()
{
    // Reading empties QProcess's buffer, so the bytes are kept; decoding the whole buffer each
    // time keeps a UTF-8 sequence split between two reads whole.
    m_output += m_process.readAllStandardOutput();
    return QString::fromUtf8(m_output);
}

QString CorvaneRun::errorOutput()
{
    m_errorOutput += m_process.readAllStandardError();
    return QString::fromUtf8(m_errorOutput);
}

bool CorvaneRun::waitForOutput(const QString& text, int timeoutMs)
{
    return waitForOutput([&text](const QString& output) { return output.contains(text); },
                         timeoutMs);
}

bool CorvaneRun::waitForOutput(const std::function<bool(const QString&)>& holds, int timeoutMs)
{
    QDeadlineTimer deadline(CorvaneTest::deadline(timeoutMs));
    while (!holds(output())) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return holds(output());
        // At most 200 ms per wait, so the deadline and process state are rechecked that often even
        // when nothing is written; with 150 ms left it waits 150 ms.
        m_process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 200)));
    }
    return true;
}

quint16 CorvaneRun::waitForListeningPort(int timeoutMs)
{
    if (!waitForOutput(QStringLiteral("server listens on: 127.0.0.1:"), timeoutMs))
        return 0;
    // match() takes the first such line in the output so far.
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("server listens on: 127\\.0\\.0\\.1:(\\d+)"))
            .match(output());
    return listening.hasMatch() ? quint16(listening.captured(1).toUInt()) : 0;
}

bool CorvaneRun::waitForLog(const QString& text, int timeoutMs)
{
    QDeadlineTimer deadline(CorvaneTest::deadline(timeoutMs));
    // The log file is read whole on each round; a missing file reads as empty and the wait goes
    // on.
    while (!logText().contains(text)) {
        if (deadline.hasExpired())
            return false;
        // Read the output meanwhile, so the program never blocks on a full pipe.
        m_process.waitForReadyRead(50);
        output();
    }
    return true;
}

QString CorvaneRun::logText() const
{
    QFile file(logFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString CorvaneRun::configText() const
{
    QFile file(configFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

int CorvaneRun::waitForFinished(int timeoutMs)
{
    QDeadlineTimer deadline(CorvaneTest::deadline(timeoutMs));
    // Waits in steps of at most 200 ms and drains both channels between them, so no pipe fills
    // while the program runs.
    while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        m_process.waitForFinished(int(qMin<qint64>(deadline.remainingTime(), 200)));
        output();
        errorOutput();
    }
    // Still running at the deadline: -1, and the program is left for stop() or the destructor.
    if (m_process.state() != QProcess::NotRunning)
        return -1;
    output();
    errorOutput();
    // A crash or unhandled signal also gives -1; exitStatus() tells it from a timeout.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

void CorvaneRun::stop()
{
    // Returning early here makes a second stop(), as from the destructor, do nothing.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // SIGTERM first, for the program's own shutdown; the kill comes only if it has not ended by
    // the deadline.
    if (!m_process.waitForFinished(CorvaneTest::deadline())) {
        m_process.kill();
        m_process.waitForFinished(CorvaneTest::deadline());
    }
    // A last read of both channels, so output() and errorOutput() keep everything after the
    // process is gone.
    output();
    errorOutput();
}

bool CorvaneRun::sendSignal(int signalNumber)
{
    const qint64 pid = m_process.processId();
    // Only a running process gets the signal, e.g. a process still in QProcess::Starting gives
    // false.
    if (pid <= 0 || m_process.state() != QProcess::Running)
        return false;
    return ::kill(pid_t(pid), signalNumber) == 0;
}

int CorvaneRun::terminateTimed(qint64* elapsedMs, int timeoutMs)
{
    // Timed from before the signal, so the elapsed time covers sending as well as waiting.
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    // When no signal was sent, the result is -1 and *elapsedMs keeps its value.
    if (!sendSignal(SIGTERM))
        return -1;
    const int status = waitForFinished(timeoutMs);
    *elapsedMs = sinceSignal.elapsed();
    return status;
}

bool CorvaneRun::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

QProcess::ExitStatus CorvaneRun::exitStatus() const
{
    return m_process.exitStatus();
}

QByteArray CorvaneRun::runToEnd(const QStringList& arguments, int* exitCode, int timeoutMs)
{
    QProcess process;
    // A separate process with the test's environment and working directory: no temporary folder,
    // no CORVANE_E2E_CONFIGFILE, no open-files limit.
    process.start(program(), arguments);
    // On timeout the program is killed and -1 reported, with whatever standard output it wrote
    // until then.
    if (!process.waitForFinished(CorvaneTest::deadline(timeoutMs))) {
        process.kill();
        process.waitForFinished(CorvaneTest::deadline());
        *exitCode = -1;
        return process.readAllStandardOutput();
    }
    *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}
