/*
 * Runs the real program as a child process whose configuration, log and output lie in a temporary
 * folder owned by the run, with the values gathered by setValue. start adds the log file keys
 * last, so they always win; terminate times the stop by SIGTERM; the destructor kills whatever
 * still runs, so no program outlives its run. useFiles changes the program and plug-in for every
 * later start.
 */
#include "programrun.h"

#include "programstart.h"

#include <QFile>

#include <csignal>

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

namespace {

// Defaults are the paths built beside the benchmark; useFiles replaces them for every later run in
// the process.
QString s_program = QStringLiteral(LWS7_PARTS_PROGRAM);
QString s_plugin = QStringLiteral(LWS7_PARTS_PLUGIN);

} // namespace

void ProgramRun::useFiles(const QString& program, const QString& plugin)
{
    s_program = program;
    s_plugin = plugin;
}

bool ProgramRun::start(QString* error)
{
    // The log file keys go last: this run's log is always in its folder.
    QMap<QString, QString> values = m_values;
    values.insert(QStringLiteral("logfile/filename"), m_dir.filePath(QStringLiteral("c.log")));
    values.insert(QStringLiteral("logfile/oldcopy"), m_dir.filePath(QStringLiteral("c.lastlog")));
    return startProgram(&m_process, s_program, m_dir.path(), {s_plugin}, values,
                        QStringLiteral("stdout.txt"), error);
}

qint64 ProgramRun::terminate(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(m_process.processId()), SIGTERM);
    // A crash or an end by some other signal counts as not ending by itself, and gives -1 just as
    // a time-out does.
    if (!m_process.waitForFinished(timeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return clock.elapsed();
}

bool ProgramRun::hasEnded()
{
    // The benchmark runs no event loop, so state() alone may still say Running; waitForFinished(0)
    // lets QProcess notice an end that has already happened.
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(0);
}

QString ProgramRun::logText() const
{
    QFile log(m_dir.filePath(QStringLiteral("c.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}
