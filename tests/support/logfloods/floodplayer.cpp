/*
 * Replays a generated log flood through the host's MessageHandler on a simulated clock and checks
 * how its flood guard treats each line. play() lays out every source's lines as due times,
 * advances m_nowMs to each, runs the once-a-second burst closing, and hands each line to offer().
 * offer() learns through the installed callback whether the guard wrote the line or held it.
 * take() judges the outcome: written lines count against kind and category windows, held lines
 * need a flood, and each summary must name exactly the lines left out.
 */
#include "floodplayer.h"

#include "host/messagehandler.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"
#include "pluginapi/logplace.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <memory>

namespace LogFloods {

namespace {

// A line a plug-in writes at the stop, with its place; offered only when the flood has a source of
// that input.
struct StopLine
{
    Input input;
    const char* category;
    const char* file;
    int line;
    const char* text;
};

// The stop's accounting of each input.
const StopLine c_stopLines[] = {
    {Input::LwJsonMessages, "lwjs", "plugins/lwjson/lwjs.cpp", 467,
     "Closed 3 connections that still waited for a place; 9840 whole messages they had read were "
     "handed on"},
    {Input::CloudAnswers, "ostrel", "plugins/ostrel/ostrel.cpp", 127,
     "Stopping with 416 rows not uploaded yet (64 of them in transfer) and 0 datasets still "
     "waiting for their machine's permission; they are lost"},
    {Input::DqpDevices, "lwdqp", "plugins/lwdqp/lwdqp.cpp", 91,
     "Dropped 1821 received DQP records at the stop"},
};

quint64 mix(quint64 x)
{
    // splitmix64: the word of each line from its case, source and number, the same whichever
    // sources are played beside it.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The value modulo 8 gives a length of 3 to 10, the rest the letters in base 26; e.g. 10 gives
// length 5, then 1 yields "baaaa".
QString letters(quint64 value)
{
    QString text;
    const int length = 3 + int(value % 8);
    value /= 8;
    for (int n = 0; n < length; ++n, value /= 26)
        text.append(QChar('a' + int(value % 26)));
    return text;
}

// The lines of a source: its pattern with one of a pool of up to 400 quoted outside words,
// picked by the line's number, the same whichever sources are played beside it.
class Lines
{
public:
    // The pool size, 1 to 400, is fixed by seed and source; every slot starts null and is built on
    // first use.
    Lines(const Case& flood, int source)
        : m_flood(flood), m_source(source),
          m_pattern(
              QString::fromLatin1(places()[size_t(flood.sources[size_t(source)].place)].pattern)),
          m_lines(size_t(1 + mix(flood.seed * 31 + quint64(source)) % 400))
    {
    }

    const QString& line(int number)
    {
        // The same number always lands in the same slot, so a line is built once and reused; with
        // a pool of 1 every line of the source is the same text.
        const quint64 pick =
            mix(mix(m_flood.seed) ^ (quint64(m_source) << 32) ^ quint64(number)) % m_lines.size();
        QString& line = m_lines[size_t(pick)];
        if (line.isNull())
            line = m_pattern.contains(QLatin1String("%1")) ? m_pattern.arg(word(pick)) : m_pattern;
        return line;
    }

private:
    // The word is derived from the slot alone, e.g. Digits in slot 2 gives "SN-4725" before
    // boundedOutside.
    QString word(quint64 pick) const
    {
        switch (m_flood.sources[size_t(m_source)].words) {
        case Words::Letters:
            return boundedOutside(letters(mix(pick + 17)));
        case Words::Digits:
            return boundedOutside(QStringLiteral("SN-%1").arg(pick * 7 + 4711));
        case Words::Page:
            return boundedOutside(QStringLiteral("<html><body><h1>Service Unavailable</h1><p>The "
                                                 "server is %1</p></body></html>")
                                      .arg(letters(mix(pick))));
        }
        return QString();
    }

    const Case& m_flood;
    int m_source;
    QString m_pattern;
    std::vector<QString> m_lines;
};

// The peer of a source's line, picked by the line's number, the same whichever sources are
// played beside it.
int peerOf(const Case& flood, int source, int number)
{
    const Source& s = flood.sources[size_t(source)];
    // -1 for places not written per peer; otherwise firstPeer to firstPeer + peers - 1, e.g.
    // firstPeer 3 and peers 4 give 3 to 6.
    if (!places()[size_t(s.place)].perPeer)
        return -1;
    return s.firstPeer + int(mix(mix(flood.seed + 7) ^ (quint64(source) << 32) ^ quint64(number)) %
                             quint64(s.peers));
}

QString peerName(int peer)
{
    return QStringLiteral("press-%1").arg(peer);
}

// What LwS7 writes for a PLC's line: the PLC's name, then the line.
QString peerText(int peer, const QString& line)
{
    return QStringLiteral("%1: %2").arg(peerName(peer), line);
}

// The message of a text streamed as one text value. Printable ASCII, as the generated lines
// are, is quoted here the way the stream does it, for speed; anything else by the stream itself.
QString streamed(const QString& text)
{
    // Control characters and anything outside ASCII take the QDebug path below.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7f;
    });
    QString message;
    if (plain) {
        message.reserve(text.size() + 16);
        message.append(QLatin1Char('"'));
        for (const QChar c : text) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
                message.append(QLatin1Char('\\'));
            message.append(c);
        }
        message.append(QLatin1Char('"'));
        return message;
    }
    QDebug(&message) << text;
    // QDebug puts a space after each streamed value; chopping it gives both paths the same form.
    if (message.endsWith(QLatin1Char(' ')))
        message.chop(1);
    return message;
}

// The category object of a name, as the plug-ins declare theirs.
const QLoggingCategory& categoryObject(const char* name)
{
    // One object per name, made on first use and never freed, so the returned reference stays
    // valid for the whole process.
    static std::map<QByteArray, std::unique_ptr<QLoggingCategory>> categories;
    std::unique_ptr<QLoggingCategory>& category = categories[QByteArray(name)];
    if (!category)
        category = std::make_unique<QLoggingCategory>(name);
    return *category;
}

bool present(const Case& flood, Input input)
{
    return std::any_of(flood.sources.begin(), flood.sources.end(), [input](const Source& s) {
        return places()[size_t(s.place)].input == input;
    });
}

QString kindKey(QtMsgType type, const char* category, const char* file, int line,
                const QByteArray& function)
{
    // e.g. "<level> lwdqp plugins/lwdqp/lwdqp.cpp:91 play()"; a summary finds its kind by building
    // the same key from its own entry.
    return QStringLiteral("%1 %2 %3:%4 %5")
        .arg(MessageHandler::levelWord(type), QString::fromLatin1(category),
             QString::fromLatin1(file), QString::number(line), QString::fromUtf8(function));
}

const QRegularExpression& summaryPattern()
{
    // Capture 1 is the number left out, capture 3 the first such line; DotMatchesEverything lets
    // that line hold newlines.
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d+) lines of one kind left out \\(more than (100|1000 lines of the "
                       "category) in 10 s\\), the first: (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

} // namespace

QByteArray FloodPlayer::function(const Place& place, int peer) const
{
    // A per-peer place's function carries the peer, so each peer's lines form a kind apart.
    if (place.perPeer)
        return LogPlaces::peerFunction(peerName(peer), place.account);
    return place.account ? QByteArray(AccountLines::c_mark) : QByteArrayLiteral("play()");
}

FloodPlayer::KindState& FloodPlayer::kind(const Place& place, int peer)
{
    const QByteArray placeFunction = function(place, peer);
    const QString key = kindKey(place.type, place.category, place.file, place.line, placeFunction);
    KindState& kind = m_kinds[key];
    kind.key = key;
    kind.function = placeFunction;
    kind.account = place.account;
    // Every kind of one category points at the same CategoryState.
    kind.category = &m_categories[place.category];
    return kind;
}

void FloodPlayer::judgeSummary(const Entry& entry)
{
    const QRegularExpressionMatch match = summaryPattern().match(entry.message);
    // Every entry with a file is taken for a summary; one that does not read as one fails the
    // play.
    if (!match.hasMatch())
        return fail(QStringLiteral("not a summary: %1").arg(entry.message));
    const QString key = kindKey(entry.type, entry.category.constData(), entry.file.constData(),
                                entry.line, entry.function);
    const auto found = m_kinds.find(key);
    // A summary must come from the same place and function as lines the player offered.
    if (found == m_kinds.end())
        return fail(QStringLiteral("a summary of a kind that wrote nothing: %1").arg(key));
    KindState& kind = found->second;
    ++m_result.summaries;
    const qint64 count = match.captured(1).toLongLong();
    // Both count and first line must match what take() recorded as held since the last summary;
    // e.g. 5 held lines need "5 lines of one kind left out" naming the first of them.
    if (count != kind.untold || match.captured(3) != kind.firstUntold) {
        return fail(QStringLiteral("%1 told %2 lines, the first %3; it left out %4, the first %5")
                        .arg(key)
                        .arg(count)
                        .arg(match.captured(3))
                        .arg(kind.untold)
                        .arg(kind.firstUntold));
    }
    // Reset, so the next summary counts only lines held after this one.
    kind.untold = 0;
    kind.firstUntold.clear();
    // One summary a window; the stop tells what is left at once, besides.
    if (!m_stopping && kind.summaries.add(m_nowMs) > 2)
        fail(QStringLiteral("%1 told more than two summaries in 10 s").arg(key));
    // A summary counts as a written line of its category.
    kind.category->written.add(m_nowMs);
    kind.category->lines.emplace_back(m_nowMs, entry.message);
}

void FloodPlayer::take(KindState* offered, const QString& message)
{
    // Summaries written since the last call are judged before the offered line's own outcome.
    for (const Entry& entry : m_entries) {
        // Else a line of the stop's deadline, written past the guard.
        if (!entry.file.isEmpty())
            judgeSummary(entry);
    }
    m_entries.clear();
    // A null kind comes from a tick or the end, where only summaries are judged.
    if (!offered)
        return;
    KindState& kind = *offered;
    CategoryState& category = *kind.category;
    if (m_offeredWritten) {
        ++m_result.written;
        // The kind fails once its window holds more than twice c_burst written lines.
        if (kind.written.add(m_nowMs) > 2 * c_burst)
            fail(QStringLiteral("%1 wrote more than %2 lines in 10 s")
                     .arg(kind.key)
                     .arg(2 * c_burst));
        category.written.add(m_nowMs);
        // Account lines count toward the category's written total but not toward its limit on
        // other lines.
        if (!kind.account && category.others.add(m_nowMs) > 2 * c_categoryBurst)
            fail(QStringLiteral("%1: its category wrote more than %2 lines in 10 s")
                     .arg(kind.key)
                     .arg(2 * c_categoryBurst));
        category.lines.emplace_back(m_nowMs, message);
        return;
    }
    // Held: only for a flood of its own kind, or, but for an account line, of its category.
    const bool ownFlood = kind.offered.count(m_nowMs) > c_burst;
    // The category is full once c_categoryBurst lines were written in its window.
    const bool categoryFull = category.written.count(m_nowMs) >= c_categoryBurst;
    if (!ownFlood && (kind.account || !categoryFull)) {
        fail(QStringLiteral("%1 held %2 without a flood of its own%3")
                 .arg(kind.key, message,
                      kind.account ? QStringLiteral(" (an account line)")
                                   : QStringLiteral(" or its category's")));
    }
    // Held lines accumulate toward the next summary; the first is kept to check the summary's
    // first line.
    if (kind.untold++ == 0)
        kind.firstUntold = message;
}

void FloodPlayer::offer(const Place& place, int peer, KindState& kind, const QString& text)
{
    // Counted before the guard sees the line, so take() judges with this line included.
    kind.offered.add(m_nowMs);
    ++m_result.offered;
    if (place.account)
        ++m_result.accountLines;
    // The callback compares this pointer with context.file, pointers rather than text, so only a
    // line from this place is taken as the offered one.
    m_offeredFile = place.file;
    m_offeredWritten = false;
    QString message = text;
    if (place.perPeer) {
        // As LwS7 writes a poller's line: through Qt's logging, at the poller's place, for the
        // PLC; the handler is Qt's for this line only.
        const QString line = peerText(peer, text);
        const QtMessageHandler previous = qInstallMessageHandler(MessageHandler::handle);
        LogPlaces::write(place.type, categoryObject(place.category),
                         LogPlace{place.file, place.line}, kind.function.constData(), line);
        qInstallMessageHandler(previous);
        // The guard's message is compared with the streamed form of the line.
        message = streamed(line);
    } else {
        const QMessageLogContext context(place.file, place.line, kind.function.constData(),
                                         place.category);
        // Handed straight to the handler, past Qt's logging, with a context built from the place.
        MessageHandler::handle(place.type, context, message);
    }
    m_offeredFile = nullptr;
    // A written line must be the offered message unchanged.
    if (m_offeredWritten && m_offeredMessage != message)
        fail(QStringLiteral("%1 wrote %2 for %3").arg(kind.key, m_offeredMessage, message));
    take(&kind, message);
}

Result FloodPlayer::play()
{
    struct Due
    {
        qint64 ms;
        int source;
        int line;
    };
    std::vector<Due> due;
    std::vector<Lines> lines;
    // Sources skipped by m_only keep an empty kind list and get no due lines.
    m_sourceKinds.assign(m_flood.sources.size(), {});
    for (int s = 0; s < int(m_flood.sources.size()); ++s) {
        const Source& source = m_flood.sources[size_t(s)];
        const Place& place = places()[size_t(source.place)];
        // Each source gets its Lines, filtered or not, so the vector stays indexed by source
        // number.
        lines.emplace_back(m_flood, s);
        if (!m_only.isEmpty() && m_only != place.category)
            continue;
        for (int p = 0; p < (place.perPeer ? source.peers : 1); ++p)
            m_sourceKinds[size_t(s)].push_back(
                &kind(place, place.perPeer ? source.firstPeer + p : -1));
        // e.g. 4 per second gives 250 ms: lines at startMs, +250, +500 while n times 250 stays
        // below durationMs, and none at or past stopMs.
        const double periodMs = 1000.0 / source.perSecond;
        for (int n = 0; n * periodMs < double(source.durationMs); ++n) {
            const qint64 ms = source.startMs + qint64(n * periodMs);
            if (ms >= m_flood.stopMs)
                break;
            due.push_back({ms, s, n});
        }
    }
    // Ties keep source then line order, so a replay is repeatable.
    std::stable_sort(due.begin(), due.end(),
                     [](const Due& a, const Due& b) { return a.ms < b.ms; });

    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    // The guard reads time from m_nowMs, so the play runs in simulated, not wall, time.
    MessageHandler::setClock([this] { return m_nowMs; });
    MessageHandler::install(
        [this](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            // The offered line is captured, not stored; lines from other files, summaries among
            // them, go to m_entries for take().
            if (m_offeredFile && context.file == m_offeredFile) {
                m_offeredWritten = true;
                m_offeredMessage = message;
                return;
            }
            // A missing file becomes empty, which take() reads as a deadline line and skips.
            m_entries.push_back({type, QByteArray(context.category),
                                 QByteArray(context.file ? context.file : ""),
                                 context.file ? context.line : 0,
                                 QByteArray(context.function ? context.function : ""), message});
        });
    // The handler is called here directly; the test's own messages keep their way.
    qInstallMessageHandler(previous);

    qint64 nextTick = 1000;
    const auto tickUntil = [&](qint64 ms) {
        // Core's timer tells the ends of quiet bursts once a second.
        for (; nextTick <= ms; nextTick += 1000) {
            // e.g. a line due at 2500 ms after one at 800 ms runs the ticks at 1000 and 2000
            // first, then sets the clock to 2500.
            m_nowMs = nextTick;
            MessageHandler::closeEndedBursts();
            take(nullptr, QString());
        }
        m_nowMs = ms;
    };
    for (const Due& line : due) {
        // The first failure ends the play.
        if (!m_result.failure.isEmpty())
            break;
        tickUntil(line.ms);
        const Source& source = m_flood.sources[size_t(line.source)];
        const Place& place = places()[size_t(source.place)];
        const int peer = peerOf(m_flood, line.source, line.line);
        KindState* const lineKind =
            m_sourceKinds[size_t(line.source)][size_t(place.perPeer ? peer - source.firstPeer : 0)];
        offer(place, peer, *lineKind, lines[size_t(line.source)].line(line.line));
    }
    // The remaining ticks up to the stop run before the stop lines.
    tickUntil(m_flood.stopMs);
    for (const StopLine& stop : c_stopLines) {
        if (!present(m_flood, stop.input) || (!m_only.isEmpty() && m_only != stop.category))
            continue;
        const Place place{stop.input, stop.category, QtWarningMsg, stop.file,
                          stop.line,  true,          stop.text};
        offer(place, -1, kind(place), QString::fromLatin1(stop.text));
    }
    // The stop, or its deadline, tells every line left out.
    m_stopping = true;
    if (m_flood.deadline) {
        const QVector<MessageHandler::Line> targets{
            {QtWarningMsg, "core",
             QStringLiteral("At the stop's deadline target ostrel still holds 600 rows not "
                            "uploaded yet (64 of them in transfer) and 0 datasets waiting to "
                            "become rows; they are lost")}};
        // A non-empty result from writeAtDeadline fails the play; its lines carry no file, so
        // take() skips them.
        if (!MessageHandler::writeAtDeadline(
                 targets, {QtCriticalMsg, "core", QStringLiteral("The stop has not ended")}, 1000)
                 .isEmpty())
            fail(QStringLiteral("the deadline could not write"));
        take(nullptr, QString());
        checkAllTold();
        // The process would end here; the handler's removal tells nothing more.
        MessageHandler::remove();
    } else {
        // Without a deadline, the handler's removal tells what it still held, and take() judges
        // those summaries before checkAllTold().
        MessageHandler::remove();
        take(nullptr, QString());
        checkAllTold();
    }
    // Restores the handler from before play() and then clears the simulated clock.
    qInstallMessageHandler(previous);
    MessageHandler::setClock({});
    return m_result;
}

} // namespace LogFloods
