#pragma once

#include <QString>

#include <functional>
#include <thread>

// Makes sure that an orderly stop ends. The first stop signal starts a watch thread's count;
// if the process is still ending c_deadlineMs later, whatever holds it (a plug-in whose
// deletion waits, a call on the main thread that never returns to the event loop, a library's
// clean-up at exit), the thread writes one line naming what is still ending and ends the
// process with c_exitStatus. The watch runs apart from the main thread, so it also ends a
// process whose main thread never sees the signal. One instance per process; it lives until
// the process ends, so the end of the program is watched too.
class StopDeadline
{
public:
    static constexpr int c_deadlineMs = 10000;
    // As timeout(1) reports a command that ran out of time.
    static constexpr int c_exitStatus = 124;

    // atDeadline, for tests, is called with the line instead of writing it and ending the
    // process.
    explicit StopDeadline(int deadlineMs = c_deadlineMs,
                          std::function<void(const QString&)> atDeadline = {});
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

    // The line written at the deadline.
    static QString deadlineLine(int signalNumber, int deadlineMs, const QString& stage);

private:
    void watch();
    void expire(int signalNumber);

    int m_deadlineMs;
    std::function<void(const QString&)> m_atDeadline;
    int m_readFd = -1;
    int m_writeFd = -1;
    std::thread m_thread;
};
