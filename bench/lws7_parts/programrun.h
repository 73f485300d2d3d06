#pragma once

#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The real program (the build that takes its configuration path from CORVANE_E2E_CONFIGFILE)
// with the LwS7 plug-in alone, its configuration, log files and plug-in folder in a temporary
// folder.
class ProgramRun
{
public:
    ProgramRun() = default;
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    QString dir() const { return m_dir.path(); }
    // "section/key" -> value, written into the configuration file at the start.
    void setValue(const QString& key, const QString& value) { m_values.insert(key, value); }
    // Starts the program with the LwS7 plug-in, those given by useFiles() or else the ones built
    // beside the benchmark.
    bool start(QString* error);
    // The program and plug-in every run starts, to compare two builds with the same benchmark.
    static void useFiles(const QString& program, const QString& plugin);
    // Sends SIGTERM and waits up to timeoutMs for the end; the milliseconds from the signal to
    // the end, or -1 when the program did not end by itself.
    qint64 terminate(int timeoutMs);
    int exitCode() const { return m_process.exitCode(); }
    // True once the program has ended, by itself or by a signal from elsewhere.
    bool hasEnded();
    QString logText() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QMap<QString, QString> m_values;
};
