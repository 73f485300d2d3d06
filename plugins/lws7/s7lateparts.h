#pragma once

// Which parts of one PLC are read less often than their refresh although their reads succeed,
// and the lines that tell it: a PLC that answers slowly, or a map that asks more reads than the
// PLC gives, leaves its parts waiting for each other's reads. Each part's good reads are counted
// over stretches of at least c_windowMs and three refreshes; a part read at less than half its
// refresh over one is late, at four fifths of it or more on time again. The PLC's first late part
// is told, and the end when none is left, each at most once a minute (see S7EpisodeLines).
// Failures have lines of their own: a part's stretch with a failed read of it in it is not
// counted, nor any stretch of the PLC's in which a connect failed.

#include "plugins/lws7/s7episodelines.h"

#include <QString>
#include <QStringList>

#include <vector>

class S7LateParts
{
public:
    static constexpr qint64 c_windowMs = 10000;
    static constexpr int c_latePercent = 50;
    static constexpr int c_onTimePercent = 80;

    void addPart(const QString& where, int refresh);
    // A read of the part began at startMs and was answered after tookMs. Returns the lines to
    // tell.
    QStringList readSucceeded(int part, qint64 startMs, qint64 tookMs);
    // A read of the part failed: its stretch begins anew.
    void failed(int part);
    // A connect failed: every stretch begins anew.
    void disturbed();
    bool late(int part) const { return m_parts.at(part).late; }

private:
    struct Part
    {
        QString where;
        int refresh = -1;
        // The stretch counted: from the read at fromMs (-1: none yet), the good reads since.
        qint64 fromMs = -1;
        qint64 reads = 0;
        bool late = false;
        int lastPercent = 100;
    };

    std::vector<Part> m_parts;
    // The PLC's mean time a read, smoothed over its last reads.
    double m_meanReadMs = 0;
    bool m_anyRead = false;
    S7EpisodeLines m_lines;
};
