#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// The real program under load: the test build that takes its configuration path from
// CORVANE_E2E_CONFIGFILE, run in a temporary folder with the given plug-ins and settings. While
// it runs, a sampler reads its open descriptors and resident memory from /proc every 200 ms.
class LoadRun
{
public:
    struct Sample
    {
        int64_t ns = 0; // WallClock
        long residentKb = 0;
        int descriptors = 0;
    };

    LoadRun() = default;
    ~LoadRun();
    LoadRun(const LoadRun&) = delete;
    LoadRun& operator=(const LoadRun&) = delete;

    // "section/key" -> value; the log file keys are set to the folder.
    void setValue(const QString& key, const QString& value) { m_values.insert(key, value); }
    // Starts the program and waits until its log holds `ready` (up to 20 s).
    bool start(const QString& program, const QStringList& plugins, const QString& ready,
               QString* error);
    // Starts the program with LwJson on a port of the system's choice and Ostrel against the
    // cloud at `cloudBaseUrl` with the connector key `key`, once LwJson listens; LwJson's port,
    // or 0 with the reason in `error`.
    quint16 startLwJsonAndOstrel(const QString& program, const QString& lwjson,
                                 const QString& ostrel, const QString& cloudBaseUrl,
                                 const QByteArray& key, QString* error);
    // SIGTERM, then waits for the end (killed after 20 s); the sampler stops with it.
    void stop();

    QString dir() const { return m_dir.path(); }
    // The running program's process id; 0 before the start.
    qint64 pid() const { return m_pid; }
    void keepFiles() { m_dir.setAutoRemove(false); }
    QString logText() const;
    // Log lines with " WARNING " or " CRITICAL ".
    QStringList warningLines() const;
    // Whether the log holds `text` now.
    bool logHas(const QString& text) const;

    // CPU seconds the program has used so far, user and kernel together.
    double cpuSeconds() const;
    // Waits until the program has used less than 5 % of a processor for two seconds (it has
    // done all the work it was given), at most `timeoutMs`; false when it never came to rest.
    bool waitForRest(int timeoutMs) const;

    long peakResidentKb() const { return m_peakKb.load(); }
    int mostDescriptors() const { return m_mostDescriptors.load(); }
    std::vector<Sample> samples() const;

private:
    void sample();
    long statusKb(const char* field) const;

    QTemporaryDir m_dir;
    QProcess m_process;
    qint64 m_pid = 0;
    QMap<QString, QString> m_values;
    std::thread m_sampler;
    std::atomic<bool> m_sampling{false};
    std::atomic<long> m_peakKb{0};
    std::atomic<int> m_mostDescriptors{0};
    mutable std::mutex m_mutex;
    std::vector<Sample> m_samples;
};
