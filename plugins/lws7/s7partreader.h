#pragma once

// How the poller of one PLC reads its parts: which part is due, when a connection is set up, how
// long a read waits, what a read that failed says about the part and about the PLC, and which
// lines tell it. It decides through S7PartSchedule, S7ConnectBackOff and S7ReadTimeout and talks
// to the PLC through an S7Link, so the program and the simulation that proves it in virtual time
// run the same code.

#include "plugins/lws7/s7connectbackoff.h"
#include "plugins/lws7/s7partschedule.h"
#include "plugins/lws7/s7readtimeout.h"

#include "pluginapi/logplace.h"

#include <QByteArray>
#include <QString>

#include <functional>

class S7Link;

class S7PartReader
{
public:
    // Log type codes, as the poller's sendLog takes them.
    enum LogType
    {
        E_Debug = 0,
        E_Warning = 1,
        E_Info = 4,
        // Added to a type: an account line (the PLC or a part lost or back).
        E_Account = 0x100
    };
    // place: where in the reader the line was made, so that it is written as that place's line.
    using Log = std::function<void(int type, const QString& message, const LogPlace& place)>;
    // A monotonic clock in milliseconds.
    using Clock = std::function<qint64()>;

    S7PartReader(S7Link* link, Clock clock, Log log);

    void setClock(Clock clock) { m_clock = std::move(clock); }
    qint64 clockMs() const { return m_clock(); }
    S7PartSchedule& schedule() { return m_schedule; }
    const S7PartSchedule& schedule() const { return m_schedule; }
    const S7ConnectBackOff& connectBackOff() const { return m_backOff; }

    // Sets up a connection unless one is up; false when that failed (and was told) or a stop
    // ended it.
    bool connect();
    // Connects if need be and may, logs reading and reads size bytes of db from offset for the
    // part. On failure logs failure (its last placeholder takes the link's error text) and
    // disconnects. Returns true when buffer holds the part's bytes; a part of no bytes is never
    // read, and a part that finds no connection waits for the next connect as it stands due.
    bool read(int part, int db, int offset, int size, const QString& reading,
              const QString& failure, QByteArray* buffer);
    // Reads the parts that are due, the one due first first, each through readPart (which
    // calls read()), one round of the parts at most so that a stop is not kept waiting. Returns
    // the milliseconds until the next part is due (0: at once), or -1 when none is read or a stop
    // was asked for.
    qint64 readDue(const std::function<void(int part)>& readPart);
    // The milliseconds from nowMs until the next part is due and may be read, -1 when none is.
    qint64 msUntilDue(qint64 nowMs) const;

private:
    void log(int type, const QString& message, LogPlace place = LogPlace::here()) const
    {
        m_log(type, message, place);
    }
    // Logs the lines of the schedule or the back-off as account lines.
    void tell(const QStringList& warnings, LogPlace place = LogPlace::here()) const;
    // How long a read of the part begun at nowMs waits for its answer.
    int readTimeoutMs(int part, qint64 nowMs) const;

    S7Link* m_link;
    Clock m_clock;
    Log m_log;
    S7PartSchedule m_schedule;
    S7ConnectBackOff m_backOff;
    S7ReadTimeout m_timeout;
    // Whether the PLC answered a read on the connection that is up.
    bool m_answeredHere = false;
    // Whether the last read was good: a connection that ended since then was the PLC's to end,
    // and a new one is set up at its pace rather than at the pace of connects after failures.
    bool m_servedLast = false;
    // The type of the next "Connecting" line: an info line when a warning told why the last
    // connection ended, a debug line when connecting anew is routine or was told otherwise.
    int m_connectLine = E_Info;
};
