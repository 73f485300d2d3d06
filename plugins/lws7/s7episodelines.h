#pragma once

// What an installer is told of failures that come again and again, so that a flapping PLC, a part
// that fails now and then or a PLC that picks a new reason for every failure costs a few lines a
// minute, and nothing goes untold for good.
//
// S7FailureLines: single failures (a failed read of a part, a failed connect). The first after
// good ones is told at most once a minute, a failure whose reason changed at most three times a
// minute; the others go to the debug log and are counted into the next that is told.
//
// S7EpisodeLines: something that begins and ends (a part's run of failed or slow reads, a PLC
// away). Its beginning is told at most once a minute, at once or, while it lasts, once the minute
// is over; its end when its beginning was. Those not told are counted, and the count goes with
// the next beginning told or, a minute after the last line, with the next good read.

#include <QString>

#include <limits>
#include <optional>

class S7FailureLines
{
public:
    static constexpr qint64 c_firstEveryMs = 60000;
    static constexpr int c_newReasonsAMinute = 3;

    // Whether a failure at nowMs is told: the first after good ones (first), or one whose reason
    // differs from the last failure's (newReason). When it is: the text to append to its line,
    // the count of those not told since the last that was ("; 4 more <what> failed since its
    // last such line"), or nothing.
    std::optional<QString> tells(bool first, bool newReason, qint64 nowMs,
                                 const QString& what) const;
    // The failure happened, told or not.
    void failed(bool first, bool newReason, qint64 nowMs);
    // Another line told the failures so far at nowMs, as the line of a run of them does.
    void toldBy(qint64 nowMs);

private:
    bool toldAsFirst(bool first, qint64 nowMs) const;
    bool told(bool first, bool newReason, qint64 nowMs) const;

    qint64 m_toldAtMs = std::numeric_limits<qint64>::min() / 2;
    qint64 m_untold = 0;
    // The minute of the reasons told, and how many.
    qint64 m_reasonsFromMs = std::numeric_limits<qint64>::min() / 2;
    int m_reasons = 0;
};

class S7EpisodeLines
{
public:
    static constexpr qint64 c_toldEveryMs = 60000;

    // An episode begins at nowMs, or (lasts) goes on. When its beginning is told now: the number
    // of the episodes before it that were not told since the last line (0 for none).
    std::optional<qint64> begins(qint64 nowMs);
    std::optional<qint64> lasts(qint64 nowMs);
    // The episode ends: whether its end is told, as its beginning was.
    bool ends();
    // Outside an episode at nowMs: the number of episodes not told since the last line, to tell
    // now that a minute has passed since it.
    std::optional<qint64> due(qint64 nowMs);

private:
    qint64 m_toldAtMs = std::numeric_limits<qint64>::min() / 2;
    // The episodes not told since the last line, the one going on included.
    qint64 m_untold = 0;
    bool m_going = false;
    bool m_told = false;
};
