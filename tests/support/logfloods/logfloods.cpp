#include "logfloods.h"

#include "datasets/outsidetext.h"
#include "host/accountlines.h"
#include "host/messagehandler.h"

#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

namespace LogFloods {

namespace {

// The figures the guard promises, written out: a kind writes 100 lines in 10 s, a category
// 1,000 lines of other kinds.
constexpr int c_burst = 100;
constexpr qint64 c_windowMs = 10000;
constexpr int c_categoryBurst = 1000;
// Lines of one case at most, so that thousands of cases take seconds.
constexpr double c_maxLines = 3000;
// Places of one category that flood side by side, beyond the table's own.
constexpr int c_manyPlaces = 20;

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

std::vector<Place> makePlaces()
{
    const QtMsgType w = QtWarningMsg;
    const QtMsgType i = QtInfoMsg;
    std::vector<Place> table = {
        {Input::LwJsonMessages, "lwJson", w, "plugins/lwjson/lwjson.cpp", 135, true,
         "QHostAddress(\"127.0.0.1\") :  \"Received lwJson with unknown table value: %1\""},
        {Input::LwJsonMessages, "lwjs", w, "plugins/lwjson/jsonparser.cpp", 101, true,
         "lwJson parsing error: unterminated object at 2: %1"},
        {Input::LwJsonMessages, "lwjs", w, "plugins/lwjson/charcountstreamsplitter.cpp", 95, true,
         "Message exceeds 2097152 bytes, discarding it"},
        {Input::LwJsonMessages, "lwjs", w, "plugins/lwjson/connection.cpp", 169, true,
         "Closing the connection from 127.0.0.1: its message is not complete 10000 ms after its "
         "first byte"},
        {Input::LwJsonMessages, "ostrel", i, "plugins/ostrel/ostrel.cpp", 314, false,
         "Asking the cloud whether data of %1 may be uploaded"},
        {Input::LwJsonMessages, "ostrel", i, "plugins/ostrel/ostrel.cpp", 330, false,
         "Key for %1 is enabled"},
        {Input::LwJsonMessages, "validator", w, "host/processors/validator.cpp", 100, true,
         "Dataset StateV1 from %1(\"127.0.0.1\") is invalid: state 9. Dropping it."},
        {Input::CloudAnswers, "ostrel", w, "plugins/ostrel/uploadqueue.cpp", 207, true,
         "Upload tmpstatus for %1 failed. Server returned 400"},
        {Input::CloudAnswers, "ostrel", w, "plugins/ostrel/holdlines.cpp", 145, true,
         "The cloud keeps refusing the rows of 1 machines' tables, holding those rows while the "
         "other rows go on: %1"},
        {Input::CloudAnswers, "ostrel", w, "plugins/ostrel/holdlines.cpp", 150, true,
         "The cloud takes the rows of 1 machines' tables again, their held rows follow: %1"},
        {Input::CloudAnswers, "ostrel", w, "plugins/ostrel/holdlines.cpp", 76, true,
         "The cloud refuses the rows of several machines, holding rows to upload them later"},
        {Input::CloudAnswers, "ostrel", w, "plugins/ostrel/holdlines.cpp", 80, true,
         "The cloud answers again, the held rows follow"},
        {Input::CloudAnswers, "ostrel", w, "plugins/ostrel/uploadschedule.cpp", 487, true,
         "Upload queue full with 10000 rows, dropping the oldest rows until there is room again"},
        {Input::CloudErrorPages, "ostrel", w, "plugins/ostrel/cloudrequest.cpp", 103, false,
         "Checking key failed. Server returned code 503: %1"},
        {Input::CloudErrorPages, "ostrel", w, "plugins/ostrel/cloudrequest.cpp", 123, false,
         "Checking key failed. Parsing error: illegal value"},
        {Input::DqpDevices, "lwdqp", w, "plugins/lwdqp/lwdqp.cpp", 392, false,
         "Received data from a device without known serialno: %1"},
        {Input::DqpDevices, "lwdqp", i, "plugins/lwdqp/lwdqp.cpp", 150, true,
         "connected to DQP communicator"},
        {Input::DqpDevices, "lwdqp", w, "plugins/lwdqp/lwdqp.cpp", 158, true,
         "disconnected from DQP communicator"},
        {Input::DqpDevices, "lwdqp", w, "plugins/lwdqp/lwdqptiles.cpp", 194, true,
         "%1: Workpiece holds more than 10000 items; 12 left out"},
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/lwdqpwwstate.cpp", 26, false,
         "\"invalid \" \"CurrentState\" \": \" %1"},
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/warningshare.cpp", 25, true,
         "%1: 40 more warnings 'Unknown element at line %1: %2' of the same event were not "
         "logged"},
        // LwS7 forwards its pollers' lines from two places: its account lines and the others.
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/lws7.cpp", 163, false,
         "%1: Couldn't read state from DB100 with offset 0 and size 2: ISO : An error occurred "
         "during recv TCP"},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/lws7.cpp", 163, false,
         "%1: No translation for \"Spindel\". Falling back to \"DE\"."},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/lws7.cpp", 161, true,
         "%1: State failed 3 reads in a row: TCP : Connection timed out. It is tried again less "
         "often"},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/lws7.cpp", 161, true,
         "%1: State is read again after 3 failed reads."},
    };
    // Many places of one category, each flooding under its own burst, for the category's bound.
    for (int n = 0; n < c_manyPlaces; ++n)
        table.push_back({Input::LwJsonMessages, "lwjs", w, "plugins/lwjson/connection.cpp", 400 + n,
                         false, "Closing the connection from %1: one of many faults"});
    return table;
}

quint64 mix(quint64 x)
{
    // splitmix64: the word of each line from its case, source and number, the same whichever
    // sources are played beside it.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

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
    Lines(const Case& flood, int source)
        : m_flood(flood), m_source(source),
          m_pattern(
              QString::fromLatin1(places()[size_t(flood.sources[size_t(source)].place)].pattern)),
          m_lines(size_t(1 + mix(flood.seed * 31 + quint64(source)) % 400))
    {
    }

    const QString& line(int number)
    {
        const quint64 pick =
            mix(mix(m_flood.seed) ^ (quint64(m_source) << 32) ^ quint64(number)) % m_lines.size();
        QString& line = m_lines[size_t(pick)];
        if (line.isNull())
            line = m_pattern.contains(QLatin1String("%1")) ? m_pattern.arg(word(pick)) : m_pattern;
        return line;
    }

private:
    QString word(quint64 pick) const
    {
        switch (m_flood.sources[size_t(m_source)].words) {
        case Words::Letters:
            return quotedOutside(letters(mix(pick + 17)));
        case Words::Digits:
            return quotedOutside(QStringLiteral("SN-%1").arg(pick * 7 + 4711));
        case Words::Page:
            return quotedOutside(QStringLiteral("<html><body><h1>Service Unavailable</h1><p>The "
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

bool present(const Case& flood, Input input)
{
    return std::any_of(flood.sources.begin(), flood.sources.end(), [input](const Source& s) {
        return places()[size_t(s.place)].input == input;
    });
}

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
    bool account = false;
    CategoryState* category = nullptr;
    Window offered{2 * c_windowMs};
    Window written;
    Window summaries;
    qint64 untold = 0;
    QString firstUntold;
};

QString kindKey(QtMsgType type, const char* category, const char* file, int line)
{
    return QStringLiteral("%1 %2 %3:%4")
        .arg(MessageHandler::levelWord(type), QString::fromLatin1(category),
             QString::fromLatin1(file), QString::number(line));
}

// A line the handler wrote that is not the one offered: a summary, or a line of the deadline.
struct Entry
{
    QtMsgType type;
    QByteArray category;
    QByteArray file;
    int line;
    QString message;
};

// Plays one case and judges every line as it goes.
class Player
{
public:
    Player(const Case& flood, const QByteArray& onlyCategory) : m_flood(flood), m_only(onlyCategory)
    {
    }

    Result play();
    const std::vector<std::pair<qint64, QString>>& lines(const QByteArray& category)
    {
        return m_categories[category].lines;
    }

private:
    KindState& kind(const Place& place);
    void offer(const Place& place, KindState& kind, const QString& message);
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
    // The stop or its deadline is telling what is left.
    bool m_stopping = false;
    std::vector<Entry> m_entries;
    std::map<QString, KindState> m_kinds;
    std::map<QByteArray, CategoryState> m_categories;
    Result m_result;
};

const QRegularExpression& summaryPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d+) lines of one kind left out \\(more than (100|1000 lines of the "
                       "category) in 10 s\\), the first: (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

KindState& Player::kind(const Place& place)
{
    const QString key = kindKey(place.type, place.category, place.file, place.line);
    KindState& kind = m_kinds[key];
    kind.key = key;
    kind.account = place.account;
    kind.category = &m_categories[place.category];
    return kind;
}

void Player::judgeSummary(const Entry& entry)
{
    const QRegularExpressionMatch match = summaryPattern().match(entry.message);
    if (!match.hasMatch())
        return fail(QStringLiteral("not a summary: %1").arg(entry.message));
    const QString key =
        kindKey(entry.type, entry.category.constData(), entry.file.constData(), entry.line);
    const auto found = m_kinds.find(key);
    if (found == m_kinds.end())
        return fail(QStringLiteral("a summary of a kind that wrote nothing: %1").arg(key));
    KindState& kind = found->second;
    ++m_result.summaries;
    const qint64 count = match.captured(1).toLongLong();
    if (count != kind.untold || match.captured(3) != kind.firstUntold) {
        return fail(QStringLiteral("%1 told %2 lines, the first %3; it left out %4, the first %5")
                        .arg(key)
                        .arg(count)
                        .arg(match.captured(3))
                        .arg(kind.untold)
                        .arg(kind.firstUntold));
    }
    kind.untold = 0;
    kind.firstUntold.clear();
    // One summary a window; the stop tells what is left at once, besides.
    if (!m_stopping && kind.summaries.add(m_nowMs) > 2)
        fail(QStringLiteral("%1 told more than two summaries in 10 s").arg(key));
    kind.category->written.add(m_nowMs);
    kind.category->lines.emplace_back(m_nowMs, entry.message);
}

void Player::take(KindState* offered, const QString& message)
{
    for (const Entry& entry : m_entries) {
        // Else a line of the stop's deadline, written past the guard.
        if (!entry.file.isEmpty())
            judgeSummary(entry);
    }
    m_entries.clear();
    if (!offered)
        return;
    KindState& kind = *offered;
    CategoryState& category = *kind.category;
    if (m_offeredWritten) {
        ++m_result.written;
        if (kind.written.add(m_nowMs) > 2 * c_burst)
            fail(QStringLiteral("%1 wrote more than %2 lines in 10 s")
                     .arg(kind.key)
                     .arg(2 * c_burst));
        category.written.add(m_nowMs);
        if (!kind.account && category.others.add(m_nowMs) > 2 * c_categoryBurst)
            fail(QStringLiteral("%1: its category wrote more than %2 lines in 10 s")
                     .arg(kind.key)
                     .arg(2 * c_categoryBurst));
        category.lines.emplace_back(m_nowMs, message);
        return;
    }
    // Held: only for a flood of its own kind, or, but for an account line, of its category.
    const bool ownFlood = kind.offered.count(m_nowMs) > c_burst;
    const bool categoryFull = category.written.count(m_nowMs) >= c_categoryBurst;
    if (!ownFlood && (kind.account || !categoryFull)) {
        fail(QStringLiteral("%1 held %2 without a flood of its own%3")
                 .arg(kind.key, message,
                      kind.account ? QStringLiteral(" (an account line)")
                                   : QStringLiteral(" or its category's")));
    }
    if (kind.untold++ == 0)
        kind.firstUntold = message;
}

void Player::offer(const Place& place, KindState& kind, const QString& message)
{
    kind.offered.add(m_nowMs);
    ++m_result.offered;
    if (place.account)
        ++m_result.accountLines;
    const QMessageLogContext context(
        place.file, place.line, place.account ? AccountLines::c_mark : "play()", place.category);
    m_offeredFile = place.file;
    m_offeredWritten = false;
    MessageHandler::handle(place.type, context, message);
    m_offeredFile = nullptr;
    take(&kind, message);
}

Result Player::play()
{
    struct Due
    {
        qint64 ms;
        int source;
        int line;
    };
    std::vector<Due> due;
    std::vector<KindState*> kinds(m_flood.sources.size(), nullptr);
    std::vector<Lines> lines;
    for (int s = 0; s < int(m_flood.sources.size()); ++s) {
        const Source& source = m_flood.sources[size_t(s)];
        lines.emplace_back(m_flood, s);
        if (!m_only.isEmpty() && m_only != places()[size_t(source.place)].category)
            continue;
        kinds[size_t(s)] = &kind(places()[size_t(source.place)]);
        const double periodMs = 1000.0 / source.perSecond;
        for (int n = 0; n * periodMs < double(source.durationMs); ++n) {
            const qint64 ms = source.startMs + qint64(n * periodMs);
            if (ms >= m_flood.stopMs)
                break;
            due.push_back({ms, s, n});
        }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Due& a, const Due& b) { return a.ms < b.ms; });

    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    MessageHandler::setClock([this] { return m_nowMs; });
    MessageHandler::install(
        [this](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (m_offeredFile && context.file == m_offeredFile) {
                m_offeredWritten = true;
                return;
            }
            m_entries.push_back({type, QByteArray(context.category),
                                 QByteArray(context.file ? context.file : ""),
                                 context.file ? context.line : 0, message});
        });
    // The handler is called here directly; the test's own messages keep their way.
    qInstallMessageHandler(previous);

    qint64 nextTick = 1000;
    const auto tickUntil = [&](qint64 ms) {
        // Core's timer tells the ends of quiet bursts once a second.
        for (; nextTick <= ms; nextTick += 1000) {
            m_nowMs = nextTick;
            MessageHandler::closeEndedBursts();
            take(nullptr, QString());
        }
        m_nowMs = ms;
    };
    for (const Due& line : due) {
        if (!m_result.failure.isEmpty())
            break;
        tickUntil(line.ms);
        const Place& place = places()[size_t(m_flood.sources[size_t(line.source)].place)];
        offer(place, *kinds[size_t(line.source)], lines[size_t(line.source)].line(line.line));
    }
    tickUntil(m_flood.stopMs);
    for (const StopLine& stop : c_stopLines) {
        if (!present(m_flood, stop.input) || (!m_only.isEmpty() && m_only != stop.category))
            continue;
        const Place place{stop.input, stop.category, QtWarningMsg, stop.file,
                          stop.line,  true,          stop.text};
        offer(place, kind(place), QString::fromLatin1(stop.text));
    }
    // The stop, or its deadline, tells every line left out.
    m_stopping = true;
    if (m_flood.deadline) {
        const QVector<MessageHandler::Line> targets{
            {QtWarningMsg, "core",
             QStringLiteral("At the stop's deadline target ostrel still holds 600 rows not "
                            "uploaded yet (64 of them in transfer) and 0 datasets waiting to "
                            "become rows; they are lost")}};
        if (!MessageHandler::writeAtDeadline(
                targets, {QtCriticalMsg, "core", QStringLiteral("The stop has not ended")}, 1000))
            fail(QStringLiteral("the deadline could not write"));
        take(nullptr, QString());
        checkAllTold();
        // The process would end here; the handler's removal tells nothing more.
        MessageHandler::remove();
    } else {
        MessageHandler::remove();
        take(nullptr, QString());
        checkAllTold();
    }
    qInstallMessageHandler(previous);
    MessageHandler::setClock({});
    return m_result;
}

double logUniform(QRandomGenerator& random, double low, double high)
{
    return std::exp(std::log(low) + random.generateDouble() * (std::log(high) - std::log(low)));
}

} // namespace

const std::vector<Place>& places()
{
    static const std::vector<Place> table = makePlaces();
    return table;
}

Case generate(quint32 seed)
{
    QRandomGenerator random(seed);
    Case flood;
    flood.seed = seed;
    const int tablePlaces = int(places().size()) - c_manyPlaces;
    const int sources = 1 + int(random.bounded(12));
    for (int s = 0; s < sources; ++s) {
        Source source;
        source.place = int(random.bounded(tablePlaces));
        source.words = Words(random.bounded(3));
        // From one line a minute to 400 a second.
        source.perSecond = logUniform(random, 1.0 / 60, 400);
        source.startMs = qint64(random.bounded(60000));
        source.durationMs = qint64(logUniform(random, 200, 60000));
        flood.sources.push_back(source);
    }
    // Lost and back, holds beginning and ending, rows dropped: now and then, all along.
    const int events = int(random.bounded(5));
    for (int e = 0; e < events; ++e) {
        int place = 0;
        do
            place = int(random.bounded(tablePlaces));
        while (!places()[size_t(place)].account);
        flood.sources.push_back({place, Words(random.bounded(3)), logUniform(random, 0.02, 1),
                                 qint64(random.bounded(30000)), 90000});
    }
    // Many places of one category at once, each under its burst.
    if (random.bounded(4) == 0) {
        const int many = 8 + int(random.bounded(c_manyPlaces - 7));
        const double perSecond = logUniform(random, 3, 30);
        const qint64 startMs = qint64(random.bounded(30000));
        const qint64 durationMs = qint64(logUniform(random, 5000, 40000));
        for (int n = 0; n < many; ++n)
            flood.sources.push_back({tablePlaces + n, Words(random.bounded(3)), perSecond,
                                     startMs + n * 37, durationMs});
    }
    // Keep a case quick: shorten every source alike, never below a fifth of a second, so a
    // flood stays a flood.
    double lines = 0;
    for (const Source& s : flood.sources)
        lines += s.perSecond * double(s.durationMs) / 1000;
    if (lines > c_maxLines) {
        for (Source& s : flood.sources)
            s.durationMs = qMax<qint64>(200, qint64(double(s.durationMs) * c_maxLines / lines));
    }
    flood.stopMs = 5000 + qint64(random.bounded(95000));
    flood.deadline = random.bounded(3) == 0;
    return flood;
}

Result run(const Case& flood, const QByteArray& onlyCategory)
{
    return Player(flood, onlyCategory).play();
}

Result check(const Case& flood)
{
    Player all(flood, QByteArray());
    Result result = all.play();
    if (!result.failure.isEmpty() || flood.sources.empty())
        return result;
    // One category alone writes what it wrote beside the others.
    const QByteArray category =
        places()[size_t(flood.sources[size_t(flood.seed % flood.sources.size())].place)].category;
    Player alone(flood, category);
    const Result aloneResult = alone.play();
    if (!aloneResult.failure.isEmpty()) {
        result.failure = aloneResult.failure;
    } else if (alone.lines(category) != all.lines(category)) {
        const auto& a = all.lines(category);
        const auto& b = alone.lines(category);
        size_t n = 0;
        while (n < a.size() && n < b.size() && a[n] == b[n])
            ++n;
        const auto shown = [n](const std::vector<std::pair<qint64, QString>>& lines) {
            return n < lines.size()
                       ? QStringLiteral("%1 ms %2").arg(lines[n].first).arg(lines[n].second)
                       : QStringLiteral("nothing");
        };
        result.failure = QStringLiteral("category %1 wrote otherwise beside the others: %2 "
                                        "lines alike, then %3 beside them and %4 alone")
                             .arg(QString::fromLatin1(category))
                             .arg(n)
                             .arg(shown(a), shown(b));
    }
    return result;
}

Case shrink(const Case& flood)
{
    Case smallest = flood;
    bool smaller = true;
    while (smaller) {
        smaller = false;
        for (size_t s = 0; s < smallest.sources.size() && smallest.sources.size() > 1; ++s) {
            Case candidate = smallest;
            candidate.sources.erase(candidate.sources.begin() + long(s));
            if (!check(candidate).failure.isEmpty()) {
                smallest = candidate;
                smaller = true;
                break;
            }
        }
        if (!smaller && smallest.stopMs > 1000) {
            Case candidate = smallest;
            candidate.stopMs = smallest.stopMs / 2;
            if (!check(candidate).failure.isEmpty()) {
                smallest = candidate;
                smaller = true;
            }
        }
    }
    return smallest;
}

QString describe(const Case& flood)
{
    static const char* const words[] = {"letters", "digits", "page"};
    QStringList text;
    text << QStringLiteral("seed %1, stop at %2 ms%3")
                .arg(flood.seed)
                .arg(flood.stopMs)
                .arg(flood.deadline ? QStringLiteral(" by the deadline") : QString());
    for (const Source& s : flood.sources) {
        const Place& place = places()[size_t(s.place)];
        text << QStringLiteral("  %1 %2:%3%4, %5, %6/s from %7 ms for %8 ms")
                    .arg(QString::fromLatin1(place.category), QString::fromLatin1(place.file))
                    .arg(place.line)
                    .arg(place.account ? QStringLiteral(" (account)") : QString())
                    .arg(QLatin1String(words[int(s.words)]))
                    .arg(s.perSecond, 0, 'f', 2)
                    .arg(s.startMs)
                    .arg(s.durationMs);
    }
    return text.join(QLatin1Char('\n'));
}

} // namespace LogFloods
