#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A field of a process's /proc status in KiB, the field named with its colon ("VmHWM:"); -1 when
// the file cannot be read or holds no such field. Header only: the benchmarks that read it share
// no library.
inline long statusKbOf(const QString& statusFile, const char* field)
{
    QFile status(statusFile);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Of this process.
inline long statusKb(const char* field)
{
    return statusKbOf(QStringLiteral("/proc/self/status"), field);
}

// Of another process.
inline long statusKb(qint64 pid, const char* field)
{
    return statusKbOf(QStringLiteral("/proc/%1/status").arg(pid), field);
}

// From here on the process's peak resident memory (VmHWM) counts anew; false when the kernel
// did not take it (Linux: "5" resets the high-water mark).
inline bool resetPeakOf(const QString& clearRefsFile)
{
    QFile clear(clearRefsFile);
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

inline bool resetPeak()
{
    return resetPeakOf(QStringLiteral("/proc/self/clear_refs"));
}

inline bool resetPeak(qint64 pid)
{
    return resetPeakOf(QStringLiteral("/proc/%1/clear_refs").arg(pid));
}
