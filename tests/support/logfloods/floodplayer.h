#pragma once

#include "logfloods.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace LogFloods {

// Plays one case through the real message handler and its guard in virtual time (the handler's
// clock seam, a sink in place of the file) and judges every line as it goes, by the promises
// logfloods.h names.
class FloodPlayer
{
public:
    FloodPlayer(const Case& flood, const QByteArray& onlyCategory)
        : m_flood(flood), m_only(onlyCategory)
    {
    }

    Result play();
    // What the category wrote, lines and summaries, in order, with the time.
    const std::vector<std::pair<qint64, QString>>& lines(const QByteArray& category)
    {
        return m_categories[category].lines;
    }

private:
    // The figures the guard promises, written out: a kind writes 100 lines in 10 s, a category
    // 1,000 lines of other kinds.
    static constexpr int c_burst = 100;
    static constexpr qint64 c_windowMs = 10000;
    static constexpr int c_categoryBurst = 1000;

    // Counts what falls into the last span of time.
    class Window
    {
    public:
        explicit Window(qint64 spanMs = c_windowMs) : m_spanMs(spanMs) {}
        int add(qint64 ms)
        {
            m_times.push_back(ms);
            return count(ms);
        }
        int count(qint64 ms)
        {
            while (!m_times.empty() && m_times.front() <= ms - m_spanMs)
                m_times.pop_front();
            return int(m_times.size());
        }

    private:
        qint64 m_spanMs;
        std::deque<qint64> m_times;
    };

    struct CategoryState
    {
        // Lines and summaries, as the guard counts them.
        Window written;
        // Lines not marked as account lines.
        Window others;
        // What it wrote, in order, with the time.
        std::vector<std::pair<qint64, QString>> lines;
    };

    struct KindState
    {
        QString key;
        // Its lines' message context's function.
        QByteArray function;
        bool account = false;
        CategoryState* category = nullptr;
        Window offered{2 * c_windowMs};
        Window written;
        Window summaries;
        qint64 untold = 0;
        QString firstUntold;
    };

    // A line the handler wrote that is not the one offered: a summary, or a line of the deadline.
    struct Entry
    {
        QtMsgType type;
        QByteArray category;
        QByteArray file;
        int line;
        QByteArray function;
        QString message;
    };

    // The kind of the place's lines, of the peer's for a place written per peer.
    KindState& kind(const Place& place, int peer = -1);
    // The message context's function of the place's lines (of the peer's).
    QByteArray function(const Place& place, int peer) const;
    void offer(const Place& place, int peer, KindState& kind, const QString& text);
    // Judges what the handler wrote since the last look; `offered` is the line offered, if any.
    void take(KindState* offered, const QString& message);
    void judgeSummary(const Entry& entry);
    void checkAllTold()
    {
        for (const auto& kind : m_kinds) {
            if (kind.second.untold > 0)
                fail(
                    QStringLiteral("%1: %2 lines left out were never told by the %3, the first %4")
                        .arg(kind.first)
                        .arg(kind.second.untold)
                        .arg(m_flood.deadline ? QStringLiteral("deadline") : QStringLiteral("stop"))
                        .arg(kind.second.firstUntold));
        }
    }
    void fail(const QString& what)
    {
        if (m_result.failure.isEmpty())
            m_result.failure = QStringLiteral("at %1 ms: %2").arg(m_nowMs).arg(what);
    }

    const Case& m_flood;
    QByteArray m_only;
    qint64 m_nowMs = 0;
    // The file of the line offered now: a line written with it is that line.
    const char* m_offeredFile = nullptr;
    bool m_offeredWritten = false;
    QString m_offeredMessage;
    // The stop or its deadline is telling what is left.
    bool m_stopping = false;
    std::vector<Entry> m_entries;
    std::map<QString, KindState> m_kinds;
    // The kinds of each source's lines: of the place, or of each of its peers.
    std::vector<std::vector<KindState*>> m_sourceKinds;
    std::map<QByteArray, CategoryState> m_categories;
    Result m_result;
};

} // namespace LogFloods
