#include "s7simulationrecord.h"

#include <QMap>

#include <algorithm>
#include <optional>

namespace S7PartSimulation {

namespace {

// A part's lines are told once a minute at most, the others counted into the next.
constexpr qint64 c_linesEveryMs = 60000;

} // namespace

// What matters is told: a part read at less than two fifths of its refresh for half a minute
// and more while the PLC served its other parts (held for its failures, failing, or waiting for
// slow reads) by a line that names it, the PLC's late parts or the PLC's own trouble, from a
// minute before it fell behind (its lines may be held back for a minute) to 40 s after
// (lateness is measured over stretches of 10 s and more), until it is read at four fifths of its
// refresh again; and the PLC said to answer again only after a line said it was away.
void checkTold(Record* record)
{
    const S7PlcCase& c = record->plc;
    constexpr qint64 c_binMs = 10000;
    constexpr int c_lateBins = 3;
    // Lines about the part or the whole PLC that tell it read less: of a state that begins and
    // ends (1 begins, -1 ends, for a family of such lines), or of a failure (0).
    struct Told
    {
        QString family;
        int state;
    };
    const auto classify = [](const ToldLine& l, const QString& part) -> std::optional<Told> {
        const QString& t = l.text;
        if (t.contains(QLatin1String("read less often than half their refresh")))
            return Told{QStringLiteral("late"), t.contains(QLatin1String(" were read ")) ? -1 : 1};
        if (t.contains(QLatin1String("parts are read at their refresh again")))
            return Told{QStringLiteral("late"), -1};
        if (t.startsWith(QLatin1String("The PLC leaves reads")))
            return Told{QStringLiteral("link"), 1};
        if (t.startsWith(QLatin1String("The PLC's link")))
            return Told{QStringLiteral("link"), -1};
        if (t.startsWith(QLatin1String("The PLC could not")) ||
            t.startsWith(QLatin1String("The PLC ended")))
            return Told{QStringLiteral("away"), 1};
        if (t.startsWith(QLatin1String("The PLC answers again")) ||
            t.startsWith(QLatin1String("The PLC was away")))
            return Told{QStringLiteral("away"), -1};
        if (t.startsWith(QLatin1String("Couldn't connect")))
            return Told{QStringLiteral("away"), 0};
        // A part answered slowly keeps the others waiting: told for them too.
        const int took = t.indexOf(QLatin1String(" took "));
        if (took > 0 && t.contains(QLatin1String("other parts wait while it is read")))
            return Told{QStringLiteral("slow ") + t.left(took), 1};
        if (t.contains(QLatin1String(" answers within ")) && t.contains(QLatin1String(" s again")))
            return Told{QStringLiteral("slow ") + t.left(t.indexOf(QLatin1Char(' '), 5)), -1};
        if (!t.contains(part + QLatin1Char(' ')) && !t.contains(part + QLatin1Char(':')))
            return std::nullopt;
        if (t.startsWith(part + QLatin1String(" failed ")) ||
            t.startsWith(part + QLatin1String(" is read less often than its refresh")))
            return Told{QStringLiteral("run"), 1};
        if (t.contains(QLatin1String("is read again")))
            return Told{QStringLiteral("run"), -1};
        return Told{QStringLiteral("failure"), 0};
    };
    // Told within the minute before the part fell behind and the minute after, or by a line of a
    // state that still stood then.
    const auto toldAbout = [&](const QString& part, qint64 lateFromMs) {
        QMap<QString, int> standing;
        for (const ToldLine& l : record->lines) {
            if (l.atMs > lateFromMs + c_linesEveryMs)
                break;
            const std::optional<Told> told = classify(l, part);
            if (!told)
                continue;
            if (l.atMs >= lateFromMs - c_linesEveryMs)
                return true;
            if (told->state != 0)
                standing[told->family] = told->state;
        }
        return std::any_of(standing.cbegin(), standing.cend(), [](int state) { return state > 0; });
    };
    const qint64 bins = record->runMs / c_binMs;
    for (int part = 0; part < c.refreshes.size(); ++part) {
        const qint64 refresh = c.refreshes.at(part);
        if (refresh <= 0 || refresh > 5000)
            continue;
        const QString name = QStringLiteral("Part %1").arg(part);
        qint64 lateBins = 0;
        qint64 firstLate = -1;
        const auto episodeEnds = [&]() {
            const qint64 lateFrom = firstLate * c_binMs;
            if (lateBins >= c_lateBins && !toldAbout(name, lateFrom))
                record->fail(lateFrom, QStringLiteral("part %1 (refresh %2 ms) was read less "
                                                      "than two fifths of its refresh for %3 s "
                                                      "while the PLC served its other parts, and "
                                                      "no line told it")
                                           .arg(part)
                                           .arg(refresh)
                                           .arg(lateBins * c_binMs / 1000));
            lateBins = 0;
            firstLate = -1;
        };
        for (qint64 bin = 0; bin < bins; ++bin) {
            const qint64 from = bin * c_binMs;
            qint64 others = 0;
            for (int other = 0; other < c.refreshes.size(); ++other)
                others +=
                    other == part ? 0 : goodReads(record->reads.at(other), from, from + c_binMs);
            // The PLC away: it tells that on its own, and the stretch goes on.
            if (others == 0)
                continue;
            const qint64 mine = goodReads(record->reads.at(part), from, from + c_binMs);
            if (10 * mine * refresh < 4 * c_binMs) {
                ++lateBins;
                firstLate = firstLate < 0 ? bin : firstLate;
            } else if (10 * mine * refresh >= 8 * c_binMs) {
                episodeEnds();
            }
        }
        episodeEnds();
    }

    bool away = false;
    for (const ToldLine& line : record->lines) {
        if (line.text.startsWith(QLatin1String("Couldn't connect")) ||
            line.text.startsWith(QLatin1String("The PLC could not be connected")) ||
            line.text.startsWith(QLatin1String("The PLC ended ")))
            away = true;
        if (line.text.startsWith(QLatin1String("The PLC answers again"))) {
            if (!away)
                record->fail(line.atMs, QStringLiteral("told the PLC answers again, though no "
                                                       "line said it was away"));
            away = false;
        }
    }
}

} // namespace S7PartSimulation
