#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <csignal>

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool ProgramRun::start(const QString& program, const QString& plugin, QString* error)
{
    const QString pluginDir = m_dir.filePath(QStringLiteral("plugins"));
    QDir().mkpath(pluginDir);
    if (!QFile::link(plugin, QDir(pluginDir).filePath(QFileInfo(plugin).fileName()))) {
        *error = QStringLiteral("plug-in %1 is missing").arg(plugin);
        return false;
    }
    QMap<QString, QMap<QString, QString>> sections;
    QMap<QString, QString> values = m_values;
    values.insert(QStringLiteral("logfile/filename"), m_dir.filePath(QStringLiteral("c.log")));
    values.insert(QStringLiteral("logfile/oldcopy"), m_dir.filePath(QStringLiteral("c.lastlog")));
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        sections[it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
    }
    QFile config(m_dir.filePath(QStringLiteral("corvane.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot write %1").arg(config.fileName());
        return false;
    }
    QTextStream out(&config);
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        out << "[" << section.key() << "]\n";
        for (auto it = section->cbegin(); it != section->cend(); ++it)
            out << it.key() << "=" << it.value() << "\n";
        out << "\n";
    }
    out.flush();
    config.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVANE_E2E_CONFIGFILE"), config.fileName());
    environment.insert(QStringLiteral("CORVANE_PLUGINPATH"), pluginDir);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("stdout.txt")));
    m_process.setStandardErrorFile(m_dir.filePath(QStringLiteral("stderr.txt")));
    m_process.start(program, QStringList());
    if (!m_process.waitForStarted(10000)) {
        *error = m_process.errorString();
        return false;
    }
    return true;
}

qint64 ProgramRun::terminate(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return clock.elapsed();
}

QString ProgramRun::logText() const
{
    QFile log(m_dir.filePath(QStringLiteral("c.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}
