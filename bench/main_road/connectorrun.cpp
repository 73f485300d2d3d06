/*
 * Runs the program under test as a child process, configured entirely from a private temporary
 * folder, and watches it from outside. start writes an ini file and links the given plug-ins into
 * a new plug-in folder. It passes both paths to the program through environment variables, then
 * polls the log until the listen line appears. The pid taken at start is later used to read CPU
 * time and memory from /proc, and logLines searches the log. stop asks the process to end and
 * forces it if it does not.
 */
#include "connectorrun.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

ConnectorRun::~ConnectorRun()
{
    stop();
}

QString ConnectorRun::logFile() const
{
    return m_dir.filePath(QStringLiteral("corvane.log"));
}

bool ConnectorRun::start(const QString& program, const QStringList& plugins, quint16 lwjsonPort,
                         const QString& cloudBaseUrl, const QString& key, const QString& caFile,
                         QString* error)
{
    // The temporary folder could not be created.
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // Only the two plug-ins of the main road, so nothing else runs beside them.
    const QString pluginDir = m_dir.filePath(QStringLiteral("plugins"));
    QDir().mkpath(pluginDir);
    // The plug-ins are linked, not copied, so the built files run as they are. A missing file, or
    // a link that cannot be made, such as two plug-ins with the same file name, makes start fail.
    for (const QString& plugin : plugins) {
        const QString link = QDir(pluginDir).filePath(QFileInfo(plugin).fileName());
        if (!QFileInfo::exists(plugin) || !QFile::link(plugin, link)) {
            *error = QStringLiteral("plug-in %1 is missing").arg(plugin);
            return false;
        }
    }

    // Default log rules ("*.debug=false"): the dataset log line is off, as in production.
    QFile config(m_dir.filePath(QStringLiteral("corvane.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot write %1").arg(config.fileName());
        return false;
    }
    QTextStream(&config) << "[logfile]\n"
                         << "filename=" << logFile() << "\n"
                         << "oldcopy=" << m_dir.filePath(QStringLiteral("corvane.lastlog"))
                         << "\n\n[lwjson]\ninterface=127.0.0.1\nport=" << lwjsonPort << "\n\n"
                         << "[ostrel]\nbaseurl=" << cloudBaseUrl << "\nkey=" << key << "\n";
    if (!caFile.isEmpty())
        QTextStream(&config) << "cafile=" << caFile << "\n";
    config.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVANE_E2E_CONFIGFILE"), config.fileName());
    environment.insert(QStringLiteral("CORVANE_PLUGINPATH"), pluginDir);
    m_process.setProcessEnvironment(environment);
    // Files, not pipes: a console nobody reads must never hold the program up.
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("console.txt")));
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.txt")));
    m_process.setWorkingDirectory(m_dir.path());
    // taskset runs the program in its own process: the pid is the program's.
    if (m_cpus.isEmpty())
        m_process.start(program, QStringList());
    else
        m_process.start(QStringLiteral("taskset"), {QStringLiteral("-c"), m_cpus, program});
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start: %2").arg(program, m_process.errorString());
        return false;
    }
    m_pid = m_process.processId();

    // Ready once LwJson says that it listens.
    QElapsedTimer waited;
    waited.start();
    // Reads the whole log every 20 ms for up to 15 s. If the process ends in the meantime, the
    // error names the log file.
    while (waited.elapsed() < 15000) {
        if (m_process.state() != QProcess::Running) {
            *error = QStringLiteral("the program ended at start; see %1").arg(logFile());
            return false;
        }
        QFile log(logFile());
        if (log.open(QIODevice::ReadOnly) && log.readAll().contains("server listens on"))
            return true;
        QThread::msleep(20);
    }
    *error = QStringLiteral("LwJson did not listen within 15 s; see %1").arg(logFile());
    return false;
}

void ConnectorRun::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // terminate sends SIGTERM. If the process has not ended after 10 s, kill sends SIGKILL,
    // followed by a wait of up to 5 s.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

ConnectorRun::CpuTimes ConnectorRun::cpuTimes() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return {};
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return {fields[11].toDouble() / ticks, fields[12].toDouble() / ticks};
}

long ConnectorRun::statusKb(const char* field) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // For a line such as "VmHWM:  12345 kB", the value is trimmed and its first word gives 12345.
    // A missing field or an unreadable file gives 0.
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

long ConnectorRun::peakResidentKb() const
{
    return statusKb("VmHWM");
}

long ConnectorRun::residentKb() const
{
    return statusKb("VmRSS");
}

QStringList ConnectorRun::logLines(const QString& level) const
{
    QStringList lines;
    QFile log(logFile());
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    // The level word must have a space on each side, so it only matches as a whole word.
    const QString marker = QLatin1Char(' ') + level + QLatin1Char(' ');
    QTextStream in(&log);
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.contains(marker))
            lines << line;
    }
    return lines;
}

quint16 freeLoopbackPort()
{
    // Binding to port 0 lets the kernel pick a port, which is then read back. The socket is closed
    // at once, so another process may take the port before the caller uses it. The result is 0
    // when bind or getsockname fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}
