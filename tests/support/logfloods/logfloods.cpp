/*
 * Builds the fixed table of places, draws random flood cases from a seed, and plays them through
 * FloodPlayer. `check` plays a case in full, then plays one of its categories alone and compares
 * that category's lines and their times. `shrink` repeatedly calls `check` on smaller copies of a
 * failing case, and `describe` turns a case into readable text. Every choice in a case comes from
 * one QRandomGenerator seeded with the case's seed, so a seed always yields the same case.
 */
#include "logfloods.h"

#include "floodplayer.h"

#include <QRandomGenerator>
#include <QStringList>

#include <cmath>

namespace LogFloods {

namespace {

// Lines of one case at most, so that thousands of cases take seconds.
constexpr double c_maxLines = 3000;
// Places of one category that flood side by side, beyond the table's own.
constexpr int c_manyPlaces = 20;
// The PLCs a case may name.
constexpr int c_fleet = 200;

// The appended places must stay last, after the table rows: `generate` treats the last
// c_manyPlaces entries as the many-places block and keeps its random picks below them.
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
        {Input::DqpDevices, "lwdqp", w, "plugins/lwdqp/lwdqp.cpp", 314, true,
         "Received data from a device without known serialno: %1"},
        // What the parsers warn of, each at its own place: a dataset dropped, or a value of it.
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/lwdqpmachinedata.cpp", 75, true,
         "%1: Status value is missing."},
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/lwdqpmachinedata.cpp", 71, false,
         "%1: Serial is missing from state."},
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/lwdqpmachinedata.cpp", 81, false,
         "%1: Invalid STATUS value."},
        {Input::DqpDevices, "lwdqp", i, "plugins/lwdqp/lwdqp.cpp", 150, true,
         "connected to DQP communicator"},
        {Input::DqpDevices, "lwdqp", w, "plugins/lwdqp/lwdqp.cpp", 158, true,
         "disconnected from DQP communicator"},
        {Input::DqpDevices, "lwdqp", w, "plugins/lwdqp/lwdqptiles.cpp", 194, true,
         "%1: Workpiece holds more than 10000 items; 12 left out"},
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/lwdqpwwstate.cpp", 26, false,
         "\"invalid \" \"CurrentState\" \": \" %1"},
        // The count of a kind's warnings beyond an event's share, at the place of the kind: an
        // account line of its own place, apart from the warnings (which are not).
        {Input::DqpEvents, "lwdqp", w, "plugins/lwdqp/lwdqpwoodworking.cpp", 179, true,
         "%1: 40 more warnings 'Unknown element at line %1: %2' of the same event were not "
         "logged"},
        // A PLC's lines, written by LwS7 at the place in its poller, for the PLC.
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/s7machine.cpp", 320, false,
         "Couldn't read state from DB100 with offset 0 and size 2: %1", true},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/s7machine.cpp", 440, false,
         "No translation for %1. Falling back to \"DE\".", true},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/s7machine.cpp", 256, true,
         "Couldn't connect. Error: %1", true},
        {Input::PlcErrors, "lwS7", i, "plugins/lws7/s7machine.cpp", 277, true,
         "The PLC answers after 3 failed connects", true},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/s7machine.cpp", 325, true,
         "State failed 3 reads in a row: %1. It is tried again less often", true},
        {Input::PlcErrors, "lwS7", w, "plugins/lws7/s7machine.cpp", 325, true,
         "State is read again after 3 failed reads.", true},
    };
    // Many places of one category, each flooding under its own burst, for the category's bound.
    for (int n = 0; n < c_manyPlaces; ++n)
        table.push_back({Input::LwJsonMessages, "lwjs", w, "plugins/lwjson/connection.cpp", 400 + n,
                         false, "Closing the connection from %1: one of many faults"});
    // Indices into this vector are what Source::place holds, so reordering rows changes what every
    // seed generates.
    return table;
}

// Uniform on a log scale, so each factor of ten gets the same share of draws. For 1/60 to 400,
// half the draws fall below sqrt(400/60), about 2.6. Both bounds must be positive for std::log.
double logUniform(QRandomGenerator& random, double low, double high)
{
    return std::exp(std::log(low) + random.generateDouble() * (std::log(high) - std::log(low)));
}

} // namespace

const std::vector<Place>& places()
{
    // Built once on first use; a function-local static is initialised exactly once, even across
    // threads.
    static const std::vector<Place> table = makePlaces();
    return table;
}

// The draws happen in a fixed order. Adding, removing or reordering a draw changes every later
// value and so every case a seed produced before.
Case generate(quint32 seed)
{
    QRandomGenerator random(seed);
    Case flood;
    flood.seed = seed;
    // Excludes the appended many-places entries, so ordinary sources and events only pick rows of
    // the written table.
    const int tablePlaces = int(places().size()) - c_manyPlaces;
    // One PLC, or many at once: up to 100 of a fleet of 200.
    const auto pickPeers = [&random](Source* source) {
        // Places not written per peer keep the defaults: peer 0, one peer.
        if (!places()[size_t(source->place)].perPeer)
            return;
        source->firstPeer = int(random.bounded(c_fleet));
        // Half the time one PLC. Otherwise 1 to 100 PLCs from firstPeer on, with firstPeer from 0
        // to 199.
        source->peers = random.bounded(2) == 0 ? 1 : 1 + int(random.bounded(c_fleet / 2));
    };
    // With `account` set, redraws until it hits an account place. The table has such rows, so the
    // loop ends, but it consumes a varying number of draws.
    const auto randomPlace = [&random, tablePlaces](bool account) {
        int place = 0;
        do
            place = int(random.bounded(tablePlaces));
        while (account && !places()[size_t(place)].account);
        return place;
    };
    const int sources = 1 + int(random.bounded(12));
    for (int s = 0; s < sources; ++s) {
        Source source;
        source.place = randomPlace(false);
        // 0, 1 and 2 map to Letters, Digits and Page in their declaration order.
        source.words = Words(random.bounded(3));
        // From one line a minute to 400 a second.
        source.perSecond = logUniform(random, 1.0 / 60, 400);
        source.startMs = qint64(random.bounded(60000));
        // 200 ms to 60 s, log-uniform, so short bursts are as common per decade as long runs.
        source.durationMs = qint64(logUniform(random, 200, 60000));
        pickPeers(&source);
        flood.sources.push_back(source);
    }
    // Lost and back, holds beginning and ending, rows dropped: now and then, all along.
    const int events = int(random.bounded(5));
    for (int e = 0; e < events; ++e) {
        Source source{randomPlace(true), Words(random.bounded(3)), logUniform(random, 0.02, 1),
                      qint64(random.bounded(30000)), 90000};
        pickPeers(&source);
        flood.sources.push_back(source);
    }
    // One PLC floods a place of account lines (a part failing again and again) while others
    // are lost and back at the same place, now and then.
    if (random.bounded(4) == 0) {
        int place = 0;
        do
            place = randomPlace(true);
        while (!places()[size_t(place)].perPeer);
        Source flooding{place, Words(random.bounded(3)), logUniform(random, 15, 300),
                        qint64(random.bounded(20000)), qint64(logUniform(random, 5000, 60000))};
        // `flooding` keeps peers = 1: a single PLC at 15 to 300 lines per second.
        flooding.firstPeer = int(random.bounded(c_fleet));
        flood.sources.push_back(flooding);
        Source others{place, Words(random.bounded(3)), logUniform(random, 0.05, 5),
                      qint64(random.bounded(30000)), 90000};
        others.firstPeer = int(random.bounded(c_fleet));
        // 1 to 80 PLCs, from a separately drawn firstPeer, writing at the same place slowly.
        others.peers = 1 + int(random.bounded(80));
        flood.sources.push_back(others);
    }
    // Many places of one category at once, each under its burst.
    if (random.bounded(4) == 0) {
        // 8 to 20 places, from tablePlaces + 0 to tablePlaces + 19, which stays within the 20
        // appended rows.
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
    // Example: an estimate of 6,000 lines scales every duration by 3000/6000, halving it. The 200
    // ms floor can leave the total above 3,000.
    if (lines > c_maxLines) {
        for (Source& s : flood.sources)
            s.durationMs = qMax<qint64>(200, qint64(double(s.durationMs) * c_maxLines / lines));
    }
    // 5 s to just under 100 s, so the stop may come before some sources start or while they still
    // run.
    flood.stopMs = 5000 + qint64(random.bounded(95000));
    // One case in three ends by the deadline instead of a clean stop.
    flood.deadline = random.bounded(3) == 0;
    return flood;
}

Result run(const Case& flood, const QByteArray& onlyCategory)
{
    // A fresh player per call, so no state carries over between runs.
    return FloodPlayer(flood, onlyCategory).play();
}

Result check(const Case& flood)
{
    FloodPlayer all(flood, QByteArray());
    Result result = all.play();
    // A failure of the full play is reported as is; a case without sources has no category to
    // compare.
    if (!result.failure.isEmpty() || flood.sources.empty())
        return result;
    // One category alone writes what it wrote beside the others.
    const QByteArray category =
        places()[size_t(flood.sources[size_t(flood.seed % flood.sources.size())].place)].category;
    FloodPlayer alone(flood, category);
    // Its counts are dropped; the returned counts are those of the full play.
    const Result aloneResult = alone.play();
    if (!aloneResult.failure.isEmpty()) {
        result.failure = aloneResult.failure;
    } else if (alone.lines(category) != all.lines(category)) {
        const auto& a = all.lines(category);
        const auto& b = alone.lines(category);
        size_t n = 0;
        // n ends at the first differing entry, or at the shorter list's length when one is a
        // prefix of the other.
        while (n < a.size() && n < b.size() && a[n] == b[n])
            ++n;
        const auto shown = [n](const std::vector<std::pair<qint64, QString>>& lines) {
            // Past the end of a list, "nothing" is shown, telling which play stopped writing
            // first.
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

// Greedy: it drops the first source whose removal still fails, then starts over. Only when no
// single removal fails does it halve stopMs. Any failure counts, not only the original message. It
// ends because sources or stopMs shrink each round; for example, 40000 halves to 20000, 10000,
// 5000, 2500, 1250, 625, then stops.
Case shrink(const Case& flood)
{
    Case smallest = flood;
    bool smaller = true;
    while (smaller) {
        smaller = false;
        // Keeps at least one source, since check needs one to pick a category.
        for (size_t s = 0; s < smallest.sources.size() && smallest.sources.size() > 1; ++s) {
            Case candidate = smallest;
            // The cast gives the signed offset the iterator arithmetic takes.
            candidate.sources.erase(candidate.sources.begin() + long(s));
            if (!check(candidate).failure.isEmpty()) {
                smallest = candidate;
                smaller = true;
                break;
            }
        }
        // Shortening is tried only after no removal helps, so fewer sources are preferred over a
        // shorter run.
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
    // Indexed by the Words value, so this order must follow the enum's.
    static const char* const words[] = {"letters", "digits", "page"};
    QStringList text;
    text << QStringLiteral("seed %1, stop at %2 ms%3")
                .arg(flood.seed)
                .arg(flood.stopMs)
                .arg(flood.deadline ? QStringLiteral(" by the deadline") : QString());
    for (const Source& s : flood.sources) {
        const Place& place = places()[size_t(s.place)];
        // One line per source, rate with two decimals. PLCs are shown as the inclusive range
        // firstPeer to firstPeer + peers - 1.
        text << QStringLiteral("  %1 %2:%3%4, %5, %6/s from %7 ms for %8 ms%9")
                    .arg(QString::fromLatin1(place.category), QString::fromLatin1(place.file))
                    .arg(place.line)
                    .arg(place.account ? QStringLiteral(" (account)") : QString())
                    .arg(QLatin1String(words[int(s.words)]))
                    .arg(s.perSecond, 0, 'f', 2)
                    .arg(s.startMs)
                    .arg(s.durationMs)
                    .arg(place.perPeer ? QStringLiteral(", PLCs %1 to %2")
                                             .arg(s.firstPeer)
                                             .arg(s.firstPeer + s.peers - 1)
                                       : QString());
    }
    return text.join(QLatin1Char('\n'));
}

} // namespace LogFloods
