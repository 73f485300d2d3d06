/*
 * Runs the program under test in a temporary folder and watches it from outside. start() launches
 * it with log keys that point into that folder, starts a thread that reads its /proc entries every
 * 200 ms, and waits for a ready line in the log. stop() sends SIGTERM, kills only after 20 s, and
 * then ends that thread. The sampler writes the peak figures and, under m_mutex, the sample list
 * that samples() copies; the log file is read whole each time a caller asks.
 */
#include "loadrun.h"

#include "programstart.h"
#include "wallclock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

LoadRun::~LoadRun()
{
    // stop() joins the sampler; destroying a std::thread that is still joinable would terminate
    // the process.
    stop();
}

bool LoadRun::start(const QString& program, const QStringList& plugins, const QString& ready,
                    QString* error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // The log file keys go first, so a value set for them wins.
    QMap<QString, QString> values{
        {QStringLiteral("logfile/filename"), m_dir.filePath(QStringLiteral("corvane.log"))},
        {QStringLiteral("logfile/oldcopy"), m_dir.filePath(QStringLiteral("corvane.lastlog"))}};
    values.insert(m_values);
    m_process.setWorkingDirectory(m_dir.path());
    if (!startProgram(&m_process, program, m_dir.path(), plugins, values,
                      QStringLiteral("console.txt"), error))
        return false;
    m_pid = m_process.processId();
    m_sampling = true;
    // Sampling starts before the wait for readiness, so the memory and descriptors of start-up
    // count in the peaks.
    m_sampler = std::thread([this] {
        while (m_sampling) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    QElapsedTimer waited;
    waited.start();
    // The log is polled every 20 ms for up to 20 s; a program that ends early fails at once
    // instead of after the full wait.
    while (waited.elapsed() < 20000) {
        if (m_process.state() != QProcess::Running) {
            *error = QStringLiteral("the program ended at start; see %1").arg(m_dir.path());
            return false;
        }
        if (logHas(ready))
            return true;
        QThread::msleep(20);
    }
    *error = QStringLiteral("\"%1\" not logged within 20 s; see %2").arg(ready, m_dir.path());
    return false;
}

quint16 LoadRun::startLwJsonAndOstrel(const QString& program, const QString& lwjson,
                                      const QString& ostrel, const QString& cloudBaseUrl,
                                      const QByteArray& key, QString* error)
{
    setValue(QStringLiteral("lwjson/port"), QStringLiteral("0"));
    setValue(QStringLiteral("ostrel/baseurl"), cloudBaseUrl);
    setValue(QStringLiteral("ostrel/key"), QString::fromLatin1(key));
    setValue(QStringLiteral("proxy/useSystemProvided"), QStringLiteral("false"));
    if (!start(program, {lwjson, ostrel}, QStringLiteral("server listens on"), error))
        return 0;
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("server listens on: 127\\.0\\.0\\.1:(\\d+)"))
            .match(logText());
    const quint16 port = quint16(listening.captured(1).toUInt());
    // No match gives an empty capture and toUInt 0, so callers take 0 as the failure.
    if (port == 0)
        *error = QStringLiteral("no listening port in the log; see %1").arg(dir());
    return port;
}

void LoadRun::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_pid), SIGTERM);
        if (!m_process.waitForFinished(20000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // The sampler stops only after the program has ended, so its last samples cover the stop.
    m_sampling = false;
    if (m_sampler.joinable())
        m_sampler.join();
}

void LoadRun::sample()
{
    Sample s;
    s.ns = nowNs();
    s.residentKb = statusKb("VmRSS");
    const long peak = statusKb("VmHWM");
    // A VmHWM of 0 means the status file could not be read or lacked the field, and the sample is
    // dropped.
    if (peak == 0)
        return;
    const QByteArray fdDir = QStringLiteral("/proc/%1/fd").arg(m_pid).toLocal8Bit();
    if (DIR* dir = ::opendir(fdDir.constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Entries starting with a dot are skipped; every other entry of /proc/<pid>/fd is one
            // open descriptor.
            if (entry->d_name[0] != '.')
                ++s.descriptors;
        }
        ::closedir(dir);
    }
    if (peak > m_peakKb)
        m_peakKb = peak;
    if (s.descriptors > m_mostDescriptors)
        m_mostDescriptors = s.descriptors;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_samples.push_back(s);
}

std::vector<LoadRun::Sample> LoadRun::samples() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
}

double LoadRun::cpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold blanks: utime is field 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Past ")" and its blank, field 3 is index 0, so utime, 14, is index 11 and stime, 15, index
    // 12; fewer than 13 fields gives 0.
    if (fields.size() < 13)
        return 0;
    // Clock ticks become seconds: at 100 ticks a second, 250 + 50 ticks are 3 s.
    return (fields[11].toDouble() + fields[12].toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

bool LoadRun::waitForRest(int timeoutMs) const
{
    const int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    double before = cpuSeconds();
    while (nowNs() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double now = cpuSeconds();
        // At rest means less than 0.1 s of CPU in a 2 s pause, under 5 % of one core; the first
        // pause is already checked.
        if (now - before < 0.1)
            return true;
        before = now;
    }
    return false;
}

long LoadRun::statusKb(const char* field) const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

QString LoadRun::logText() const
{
    QFile log(m_dir.filePath(QStringLiteral("corvane.log")));
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    // Before the program writes its log there is no file and the text is empty, so logHas() stays
    // false and start() keeps polling.
    return QString::fromUtf8(log.readAll());
}

bool LoadRun::logHas(const QString& text) const
{
    return logText().contains(text);
}

QStringList LoadRun::warningLines() const
{
    QStringList lines;
    for (const QString& line : logText().split(QLatin1Char('\n'))) {
        // The level words are matched with a blank on each side, as the log writes them between
        // other fields.
        if (line.contains(QLatin1String(" WARNING ")) || line.contains(QLatin1String(" CRITICAL ")))
            lines << line;
    }
    return lines;
}
