#pragma once

#include "pluginapi/logplace.h"

#include <QString>

#include <vector>

// Bounds what one event or answer from a machine writes to the log: at most c_perKind warnings
// of one kind, then, once it has been handled, one line per kind with the count of the rest. A
// content of thousands of bad elements would otherwise write a line for each of them. A kind is
// the pattern its lines are made from.
//
// Lives on the stack of the thread that handles the event or answer while it is handled; outside
// of one every warning is written. Shares nest: the innermost counts.
class WarningShare
{
public:
    static constexpr int c_perKind = 10;

    // `source` names the sender in the line with the count, `what` the content ("event").
    WarningShare(const QString& source, const char* what);
    ~WarningShare();
    WarningShare(const WarningShare&) = delete;
    WarningShare& operator=(const WarningShare&) = delete;

    // Counts a warning of this kind, written at place; true while the kind has not had its
    // share. The line with the count of the rest stands at the place of the kind's first
    // warning, so the log guard counts it apart from other kinds' counts.
    static bool admit(const QString& kind, const LogPlace& place);

private:
    struct Kind
    {
        QString pattern;
        int count;
        LogPlace place;
    };

    QString m_source;
    const char* m_what;
    // In the order the kinds first came; an event has few kinds.
    std::vector<Kind> m_kinds;
    WarningShare* m_outer;
};
