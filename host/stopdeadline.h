#pragma once

#include "pluginapi/pendingrows.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

// Makes sure that an orderly stop ends. The first stop signal starts a watch thread's count;
// if the process is still ending c_deadlineMs later, whatever holds it (a plug-in whose
// deletion waits, a call on the main thread that never returns to the event loop, a library's
// clean-up at exit), the thread writes what the stop knows and ends the process with
// c_exitStatus: the rows not uploaded of every target that has not told them itself, every count
// the log guard still holds, and last one line naming what is still ending. The watch runs apart
// from the main thread, so it also ends a process whose main thread never sees the signal. One
// instance per process; it lives until the process ends, so the end of the program is watched
// too.
class StopDeadline
{
public:
    static constexpr int c_deadlineMs = 10000;
    // As timeout(1) reports a command that ran out of time.
    static constexpr int c_exitStatus = 124;

    // endProcess, for tests, is called with the exit status instead of ending the process.
    explicit StopDeadline(int deadlineMs = c_deadlineMs, std::function<void(int)> endProcess = {});
    // The stop ended in time: ends the watch.
    ~StopDeadline();
    StopDeadline(const StopDeadline&) = delete;
    StopDeadline& operator=(const StopDeadline&) = delete;

    // False when the watch could not be set up (logged); a stop then has no deadline.
    bool isInstalled() const { return m_readFd >= 0; }

    // The stop has begun, by the signal with this number: only the first call counts. Only
    // async-signal-safe calls, so a signal handler may call it.
    static void begin(int signalNumber) noexcept;
    // Names what the stop is doing now, for the line at the deadline ("deleting target ostrel").
    static void setStage(const QString& stage);
    // A target taking part, with its count of rows not uploaded (null for one that keeps none),
    // until forgetTarget(): the deadline tells what it still holds.
    static void watchTarget(const QString& name, std::shared_ptr<const PendingRows> rows);
    static void forgetTarget(const QString& name);
    // A datasource taking part, until forgetDatasource(): the deadline tells that what it
    // received and had not handed on yet is lost, since it had no stop of its own to tell it.
    static void watchDatasource(const QString& name);
    static void forgetDatasource(const QString& name);

    // The line written last at the deadline.
    static QString deadlineLine(int signalNumber, int deadlineMs, const QString& stage);
    // The lines of what the datasources and targets still hold, written before it.
    static QStringList targetLines();

private:
    void watch();
    void expire(int signalNumber);

    int m_deadlineMs;
    std::function<void(int)> m_endProcess;
    int m_readFd = -1;
    int m_writeFd = -1;
    std::thread m_thread;
};
