#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The real program, run with its configuration, log files and plug-in folder in a temporary
// folder: the test build that takes its configuration path from CORVANE_E2E_CONFIGFILE, with
// the real LwJson and Ostrel plug-ins and nothing else.
class ConnectorRun
{
public:
    ConnectorRun() = default;
    ~ConnectorRun();
    ConnectorRun(const ConnectorRun&) = delete;
    ConnectorRun& operator=(const ConnectorRun&) = delete;

    // Writes the configuration, links the plug-ins and starts the program; true once LwJson
    // listens on lwjsonPort.
    bool start(const QString& program, const QStringList& plugins, quint16 lwjsonPort,
               const QString& cloudBaseUrl, const QString& key, const QString& caFile,
               QString* error);
    void stop();
    // Runs the program on these processors only (taskset's list); empty: on any.
    void setCpus(const QString& cpus) { m_cpus = cpus; }

    struct CpuTimes
    {
        double user = 0;
        double system = 0;
    };
    // CPU seconds the process has used so far, in user space and in the kernel.
    CpuTimes cpuTimes() const;
    // Peak and current resident memory, in kB.
    long peakResidentKb() const;
    long residentKb() const;

    QString dir() const { return m_dir.path(); }
    qint64 pid() const { return m_pid; }
    QString logFile() const;
    // Log lines of the given level word ("WARNING", "CRITICAL").
    QStringList logLines(const QString& level) const;
    void keepFiles() { m_dir.setAutoRemove(false); }

private:
    long statusKb(const char* field) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    qint64 m_pid = 0;
    QString m_cpus;
};

// A loopback port that is free now (taken and released at once).
quint16 freeLoopbackPort();
