/*
 * Catches the target's warnings of one simulated case, stamping each with the simulated clock, and
 * afterwards checks each kind of line against its minimum spacing. Construction installs a
 * process-wide Qt message handler and destruction puts the previous one back; the one instance
 * currently catching is held in a file-scope pointer, so only one instance can be catching at a
 * time, and destruction has to come in reverse order of construction.
 */
#include "simlines.h"

#include <QLoggingCategory>

namespace {

SimLines* s_catching = nullptr;
QtMessageHandler s_previous = nullptr;

} // namespace

SimLines::SimLines(Clock clock) : m_clock(std::move(clock))
{
    // Formatting the lines below warnings would cost most of the time.
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("ostrel.debug=false\nostrel.info=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    s_catching = this;
    s_previous = qInstallMessageHandler(catchLine);
}

SimLines::~SimLines()
{
    s_catching = nullptr;
    qInstallMessageHandler(s_previous);
}

void SimLines::catchLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Every message of that category is swallowed, but only warnings are kept; messages of other
    // categories go on to the handler that was there before.
    if (s_catching && context.category && qstrcmp(context.category, "ostrel") == 0) {
        if (type == QtWarningMsg)
            s_catching->m_lines.push_back(Line{s_catching->m_clock(), message});
        return;
    }
    if (s_previous)
        s_previous(type, context, message);
}

QStringList SimLines::tooClose() const
{
    static const char* const kinds[] = {"holding rows to upload them later",
                                        "The cloud answers again",
                                        "The cloud keeps refusing the rows of",
                                        "The cloud takes the rows of",
                                        "Checking key failed for",
                                        "Rows still failing after"};
    QStringList found;
    for (const char* kind : kinds) {
        // Starting a full interval back lets the first line of each kind through when it comes at
        // 0 ms or later.
        qint64 last = -c_intervalMs;
        for (const Line& line : m_lines) {
            if (!line.text.contains(QLatin1String(kind)))
                continue;
            if (line.at - last < c_intervalMs - 1) {
                found.append(QStringLiteral("at %1 ms: lines of a kind %2 ms apart: %3")
                                 .arg(line.at)
                                 .arg(line.at - last)
                                 .arg(line.text.left(200)));
            }
            last = line.at;
        }
    }
    return found;
}
