// The log guard over floods of every shape: one kind, many kinds, kinds interleaved, bursts that
// end and come again, more kinds than the guard remembers, numbers and quoted outside text that
// vary, outside text that breaks the quoting, kinds whose words a sender picks, and generated
// shapes. Whatever the shape, no line is lost untold, no kind and no category's new kinds write
// more than the burst per window, no category more than its own bound, an honest kind passes
// untouched, and the guard remembers a bounded number of kinds.
#include "host/logguard.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

namespace {

constexpr int c_burst = LogGuard::c_burst;
constexpr qint64 c_windowMs = LogGuard::c_windowMs;

// How the lines of one source differ from each other.
enum class Vary
{
    Nothing,
    Numbers,
    // Outside text that the message quotes, escaped by the stream: \"...\".
    QuotedOutside,
    // A text value streamed as an item of its own: "...".
    StreamedText,
    SingleQuoted,
    // Text past the characters that decide the kind.
    Tail,
    // Outside text the message does not quote: every line is a kind of its own.
    Bare,
    // Outside text holding quotes itself, so that some of it stands outside them: every line is
    // a kind of its own.
    BrokenQuotes,
    // A word the sender picks among Source::kinds, bare and without digits: a kind each, which a
    // sender can keep under the burst, or rotate so that each comes back as a new kind.
    Picked,
};

bool eachLineIsAKind(Vary vary)
{
    return vary == Vary::Bare || vary == Vary::BrokenQuotes;
}

struct Source
{
    QByteArray category;
    // Sources with the same template and variation make lines of one kind.
    int templateId;
    Vary vary;
    double perSecond;
    qint64 startMs;
    qint64 durationMs;
    // Each of its lines must be written.
    bool honest = false;
    // Vary::Picked: the words picked among, and, when not 0, how long one set of them lasts
    // before the next of three takes over.
    int kinds = 1;
    qint64 rotateMs = 0;
};

using Flood = std::vector<Source>;

struct Line
{
    qint64 ms;
    int source;
};

QString letters(int id)
{
    QString text;
    do {
        text.prepend(QChar('a' + id % 26));
        id /= 26;
    } while (id > 0);
    return text;
}

QString randomText(QRandomGenerator& random, int length, const QString& alphabet)
{
    QString text;
    for (int i = 0; i < length; ++i)
        text.append(alphabet.at(int(random.bounded(alphabet.size()))));
    return text;
}

// Built by Qt's debug stream, as the code's lines are.
QString streamed(const std::function<void(QDebug&)>& items)
{
    QString message;
    {
        QDebug debug(&message);
        items(debug);
    }
    return message.trimmed();
}

QString message(const Source& source, qint64 ms, QRandomGenerator& random)
{
    const QString name = QStringLiteral("source %1").arg(letters(source.templateId));
    // Outside text: letters, digits, blanks, backslashes, apostrophes, line feeds, umlauts.
    const QString outside =
        randomText(random, 1 + int(random.bounded(30)), QStringLiteral("abcXYZ 0189\\'\n\tüß"));
    const QString bare = randomText(random, 12, QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
    switch (source.vary) {
    case Vary::Nothing:
        return streamed([&](QDebug& d) { d << QStringLiteral("%1 holds the same").arg(name); });
    case Vary::Numbers:
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: closing the connection from 10.0.%2.%3: not complete %4 ms "
                                "after 0x%5")
                     .arg(name, QString::number(random.bounded(256)),
                          QString::number(random.bounded(256)),
                          QString::number(random.bounded(100000)),
                          QString::number(random.bounded(1 << 30), 16));
        });
    case Vary::QuotedOutside:
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: unknown table \"%2\" at %3")
                     .arg(name, outside, QString::number(random.bounded(1000)));
        });
    case Vary::StreamedText:
        return streamed([&](QDebug& d) {
            d << name.toUtf8().constData() << ": " << QString(outside + QStringLiteral("\"q\""));
        });
    case Vary::SingleQuoted:
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: unexpected response from '%2'")
                     .arg(name, QString(outside).remove(QLatin1Char('\'')));
        });
    case Vary::Tail:
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: %2 then %3")
                     .arg(name, QString(LogGuard::c_kindCharacters, QLatin1Char('x')), bare);
        });
    case Vary::Bare:
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: asking whether data of %2 may be uploaded").arg(name, bare);
        });
    case Vary::BrokenQuotes:
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: duplicate key \"%2\" at 5")
                     .arg(name, QStringLiteral("k\" %1 \"").arg(bare));
        });
    case Vary::Picked: {
        const qint64 set = source.rotateMs > 0 ? ms / source.rotateMs % 3 : 0;
        const QString word = letters(int(set) * source.kinds + int(random.bounded(source.kinds)));
        return streamed([&](QDebug& d) {
            d << QStringLiteral("%1: parsing error: unterminated object at 2: {%2 }")
                     .arg(name, word);
        });
    }
    }
    return QString();
}

std::vector<Line> timeline(const Flood& flood)
{
    std::vector<Line> lines;
    for (int s = 0; s < int(flood.size()); ++s) {
        const Source& source = flood[size_t(s)];
        const double periodMs = 1000.0 / source.perSecond;
        for (int i = 0; i * periodMs < double(source.durationMs); ++i)
            lines.push_back({source.startMs + qint64(i * periodMs), s});
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.ms < b.ms; });
    return lines;
}

// Counts what falls into the last window: at most `bound` at any time.
class SlidingCount
{
public:
    bool add(qint64 ms, int bound)
    {
        times.push_back(ms);
        while (times.front() <= ms - c_windowMs)
            times.pop_front();
        return int(times.size()) <= bound;
    }

private:
    std::deque<qint64> times;
};

Source source(const QByteArray& category, int templateId, Vary vary, double perSecond,
              qint64 startMs, qint64 durationMs, bool honest = false)
{
    return {category, templateId, vary, perSecond, startMs, durationMs, honest};
}

Source picked(const QByteArray& category, int kinds, qint64 rotateMs, double perSecond,
              qint64 durationMs)
{
    Source s = source(category, 0, Vary::Picked, perSecond, 0, durationMs);
    s.kinds = kinds;
    s.rotateMs = rotateMs;
    return s;
}

// A shape nobody chose: sources of random variation, rate, start and length in a few
// categories, a few thousand lines in all.
Flood generated(quint32 seed)
{
    QRandomGenerator random(seed);
    const char* const categories[] = {"alpha", "beta", "gamma", "delta"};
    const int categoryCount = 1 + int(random.bounded(4));
    const int sources = 1 + int(random.bounded(random.bounded(2) ? 8 : 300));
    Flood flood;
    for (int s = 0; s < sources; ++s) {
        const auto vary = Vary(random.bounded(int(Vary::Picked) + 1));
        // From one line a minute to a thousand a second.
        const double perSecond = std::pow(10.0, random.bounded(5.0) - 1.8);
        const qint64 durationMs = 100 + qint64(random.bounded(60000));
        flood.push_back(source(categories[random.bounded(categoryCount)],
                               int(random.bounded(sources)), vary, perSecond,
                               qint64(random.bounded(60000)), durationMs));
        if (vary == Vary::Picked) {
            flood.back().kinds = 1 + int(random.bounded(400));
            flood.back().rotateMs = random.bounded(2) ? 5000 + qint64(random.bounded(10000)) : 0;
        }
    }
    // Keep a row quick: slow every source down alike until the row holds 40,000 lines at most.
    double lines = 0;
    for (const Source& s : flood)
        lines += s.perSecond * double(s.durationMs) / 1000;
    for (Source& s : flood)
        s.perSecond *= std::min(1.0, 40000 / lines);
    return flood;
}

} // namespace

Q_DECLARE_METATYPE(Flood)

class TestLogGuard : public QObject
{
    Q_OBJECT

private slots:
    void kinds_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("sameKind");

        const auto row = [](const char* name, const QString& first, const QString& second,
                            bool sameKind) { QTest::newRow(name) << first << second << sameKind; };
        row("addresses and counts",
            "\"Closing the connection from 10.0.0.7: its message is not complete 61234 ms after "
            "its first byte\"",
            "\"Closing the connection from 192.168.20.1: its message is not complete 7 ms after "
            "its first byte\"",
            true);
        row("words with digits", "\"SN-4711: DB103 failed, code 0x1f\"",
            "\"SN-12: DB7 failed, code 0xabc4\"", true);
        row("outside text the message quotes",
            "\"Received lwJson with unknown table value: \\\"tmpstatus2\\\"\"",
            "\"Received lwJson with unknown table value: \\\"a \\\\ b\\n\\\"\"", true);
        row("text values streamed apart",
            "QHostAddress(\"127.0.0.1\") :  \"Unknown table \\\"x\\\"\"",
            "QHostAddress(\"::ffff:10.1.1.1\") :  \"no table at all\"", true);
        row("single quotes", "\"unexpected response from 'device:a/b'\"",
            "\"unexpected response from 'other'\"", true);
        row("text past the deciding characters",
            "\"" + QString(LogGuard::c_kindCharacters, 'x') + " first\"",
            "\"" + QString(LogGuard::c_kindCharacters, 'x') + " second\"", true);
        row("other templates", "\"Opening the log file /x failed: Too many open files\"",
            "\"Writing the log file /x failed: No space left on device\"", false);
        row("other categories' words", "\"Hobel: Couldn't connect\"", "\"Kante: Couldn't connect\"",
            false);
        // An apostrophe inside a word quotes nothing, so the words after it still count.
        row("apostrophes", "\"Can't get instance of /a. Error: none\"",
            "\"Can't open /a. Error: none\"", false);
        row("a streamed template and its value", "\"invalid \" \"state\" \": \" \"7x\"",
            "\"invalid \" \"mode\" \": \" \"y\"", true);
        row("plain and quoted", "Creating \"/var/log/a\" failed.", "Creating \"/tmp/b\" failed.",
            true);
    }

    void kinds()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, sameKind);
        QCOMPARE(LogGuard::kindText(first) == LogGuard::kindText(second), sameKind);
    }

    void levelsAndCategoriesAreKindsOfTheirOwn()
    {
        LogGuard guard;
        QVector<LogGuard::Summary> due;
        const QString text = QStringLiteral("the same");
        int written = 0;
        for (int i = 0; i < 3 * c_burst; ++i) {
            written += guard.admit(QtWarningMsg, "alpha", text, i, &due);
            written += guard.admit(QtInfoMsg, "alpha", text, i, &due);
            written += guard.admit(QtWarningMsg, "beta", text, i, &due);
            // The process ends right after a fatal message: it is never held.
            written += guard.admit(QtFatalMsg, "alpha", text, i, &due);
        }
        QCOMPARE(written, 3 * c_burst + 3 * c_burst);
    }

    void floods_data()
    {
        QTest::addColumn<Flood>("flood");
        // The source lines written in all, or -1 where the properties say enough.
        QTest::addColumn<int>("expectedWritten");

        QTest::newRow("one kind, 100,000 lines in 50 s")
            << Flood{source("lwJson", 0, Vary::Numbers, 2000, 0, 50000)} << c_burst;
        QTest::newRow("one kind, steadily under the burst")
            << Flood{source("lwS7", 0, Vary::Numbers, 9, 0, 120000, true)} << 9 * 120;
        QTest::newRow("a burst that ends and a new one")
            << Flood{source("lwjs", 0, Vary::Numbers, 100, 0, 1500),
                     source("lwjs", 0, Vary::Numbers, 100, 31000, 1500)}
            << 2 * c_burst;
        QTest::newRow("a burst just over, then one under")
            << Flood{source("lwjs", 0, Vary::Nothing, 101, 0, 1000),
                     source("lwjs", 0, Vary::Nothing, 50, 25000, 1000)}
            << c_burst + 50;
        QTest::newRow("a flood that slows under the burst")
            << Flood{source("lwjs", 0, Vary::Numbers, 1000, 0, 20000),
                     source("lwjs", 0, Vary::Numbers, 5, 20000, 60000)}
            << -1;
        {
            // 15 kinds in each of four categories, 750 lines of each category in 10 s.
            const char* const categories[] = {"ostrel", "lwjs", "lwS7", "core"};
            Flood manyKinds;
            for (int k = 0; k < 60; ++k)
                manyKinds.push_back(
                    source(categories[k % 4], k, Vary::Numbers, 5, k * 7, 60000, true));
            QTest::newRow("many kinds, each under the burst") << manyKinds << 60 * 5 * 60;
            // The same 60 kinds in one category: 3,000 lines in 10 s, held to the category's
            // bound.
            Flood inOneCategory;
            for (int k = 0; k < 60; ++k)
                inOneCategory.push_back(source("ostrel", k, Vary::Numbers, 5, k * 7, 60000));
            QTest::newRow("many kinds in one category, each under the burst")
                << inOneCategory << -1;
        }
        // A sender who picks the words of a line: 99 kinds at 100 lines each, a new set of
        // them every 10.5 s, so each set comes as new kinds; or 400 kinds kept alive, each
        // under the burst; or 200 kinds each over it, a summary each. Other categories pass
        // untouched, and so does a kind new to the flooded category while the flood brings no
        // new kinds (one line each 15 s, so it is new each time).
        QTest::newRow("kinds a sender picks, rotated")
            << Flood{picked("lwjs", 99, 10500, 943, 60000),
                     source("lwJson", 1, Vary::Numbers, 1, 0, 60000, true)}
            << -1;
        QTest::newRow("kinds a sender picks, each under the burst")
            << Flood{picked("lwjs", 90, 0, 600, 90000),
                     source("lwjs", 1, Vary::Numbers, 1.0 / 15, 30000, 60000, true)}
            << -1;
        QTest::newRow("more kinds a sender picks than new kinds pass")
            << Flood{picked("lwjs", 400, 0, 2400, 30000)} << -1;
        QTest::newRow("kinds a sender picks, each over the burst")
            << Flood{picked("lwjs", 200, 0, 2200, 40000)} << -1;
        QTest::newRow("kinds interleaved: one floods, others honest")
            << Flood{source("lwJson", 0, Vary::Numbers, 1000, 0, 30000),
                     source("lwJson", 1, Vary::QuotedOutside, 2, 0, 30000, true),
                     source("lwjs", 2, Vary::Numbers, 3, 100, 30000, true),
                     source("lwJson", 3, Vary::StreamedText, 700, 5000, 10000)}
            << -1;
        QTest::newRow("numbers and quoted text varying")
            << Flood{source("a", 0, Vary::Numbers, 500, 0, 20000),
                     source("a", 1, Vary::QuotedOutside, 500, 0, 20000),
                     source("a", 2, Vary::StreamedText, 500, 0, 20000),
                     source("a", 3, Vary::SingleQuoted, 500, 0, 20000),
                     source("a", 4, Vary::Tail, 500, 0, 20000)}
            << 5 * c_burst;
        QTest::newRow("a new kind with every line")
            << Flood{source("ostrel", 0, Vary::Numbers, 1, 0, 60000, true),
                     source("ostrel", 1, Vary::Bare, 1000, 3000, 40000),
                     source("core", 2, Vary::Numbers, 4, 0, 60000, true)}
            << -1;
        QTest::newRow("outside text that breaks the quoting")
            << Flood{source("lwjs", 0, Vary::BrokenQuotes, 2000, 0, 20000),
                     source("lwJson", 1, Vary::QuotedOutside, 1, 0, 20000, true)}
            << -1;
        {
            // More kinds than the guard remembers, each coming once in ten seconds.
            Flood beyondTheTable;
            for (int k = 0; k < 2 * LogGuard::c_maxKinds; ++k)
                beyondTheTable.push_back(source(QByteArray("category") + letters(k % 50).toLatin1(),
                                                k, Vary::Numbers, 0.1, k * 5, 60000, true));
            QTest::newRow("honest kinds beyond the table") << beyondTheTable << -1;
        }
        {
            // More flooding kinds than the guard remembers: the least recently seen are
            // forgotten with their counts told.
            Flood heldBeyondTheTable;
            for (int k = 0; k < LogGuard::c_maxKinds + 100; ++k)
                heldBeyondTheTable.push_back(
                    source(QByteArray("category") + letters(k % 20).toLatin1(), k, Vary::Nothing,
                           12, k * 10, 12000));
            QTest::newRow("flooding kinds beyond the table") << heldBeyondTheTable << -1;
        }
        QTest::newRow("new kinds beyond the table in many categories")
            << Flood{source("a", 0, Vary::Bare, 3000, 0, 12000),
                     source("b", 1, Vary::Bare, 3000, 0, 12000),
                     source("c", 2, Vary::BrokenQuotes, 3000, 0, 12000),
                     source("d", 3, Vary::Numbers, 1, 0, 12000, true)}
            << -1;

        for (quint32 seed = 1; seed <= 24; ++seed)
            QTest::addRow("generated shape %u", seed) << generated(seed) << -1;
    }

    void floods()
    {
        QFETCH(Flood, flood);
        QFETCH(int, expectedWritten);

        QRandomGenerator random(4711);
        LogGuard guard;
        QVector<LogGuard::Summary> due;
        std::vector<int> sent(flood.size(), 0);
        std::vector<int> written(flood.size(), 0);
        std::vector<SlidingCount> perKind(flood.size());
        std::map<QByteArray, SlidingCount> newKindLines;
        std::map<QByteArray, SlidingCount> summaryLines;
        std::map<QByteArray, int> kindsPerCategory;
        // Lines and summaries of each category.
        std::map<QByteArray, SlidingCount> categoryLines;
        const int categoryBound = 2 * (LogGuard::c_categoryBurst + c_burst + 2);
        // Sources of one template make one kind: the first such source stands for it.
        std::vector<size_t> kindOf(flood.size());
        std::map<std::tuple<QByteArray, int, Vary>, size_t> firstOfKind;
        for (size_t s = 0; s < flood.size(); ++s) {
            kindsPerCategory[flood[s].category] +=
                flood[s].vary == Vary::Picked ? 3 * flood[s].kinds : 1;
            const auto key = std::make_tuple(flood[s].category, flood[s].templateId, flood[s].vary);
            kindOf[s] = firstOfKind.emplace(key, s).first->second;
        }
        qint64 leftOut = 0;
        const QRegularExpression count(
            QStringLiteral("^(\\d+) lines of (one kind|new kinds|many kinds) left out \\(more "
                           "than (100|100 new kinds|1000 lines of the category) in 10 s\\), the "
                           "first: "));

        const auto takeSummaries = [&](qint64 ms) {
            for (const LogGuard::Summary& summary : qAsConst(due)) {
                const QRegularExpressionMatch match = count.match(summary.message);
                QVERIFY2(match.hasMatch(), qPrintable(summary.message));
                leftOut += match.captured(1).toLongLong();
                QVERIFY2(summaryLines[summary.category].add(
                             ms, 2 * (kindsPerCategory[summary.category] + 2)),
                         "more than one summary per kind and window");
                QVERIFY2(categoryLines[summary.category].add(ms, categoryBound),
                         "a category wrote more than its bound in a window");
            }
            due.clear();
        };

        qint64 nextTick = 0;
        for (const Line& line : timeline(flood)) {
            // The host's timer closes the bursts of kinds that went quiet once a second.
            for (; nextTick <= line.ms; nextTick += 1000) {
                guard.closeEnded(nextTick, &due);
                takeSummaries(nextTick);
            }
            const Source& s = flood[size_t(line.source)];
            ++sent[size_t(line.source)];
            const bool admitted = guard.admit(QtWarningMsg, s.category.constData(),
                                              message(s, line.ms, random), line.ms, &due);
            takeSummaries(line.ms);
            QVERIFY2(guard.kindCount() <= LogGuard::c_maxKinds,
                     qPrintable(QString::number(guard.kindCount())));
            if (!admitted)
                continue;
            ++written[size_t(line.source)];
            QVERIFY2(categoryLines[s.category].add(line.ms, categoryBound),
                     "a category wrote more than its bound in a window");
            if (s.vary == Vary::Picked)
                continue;
            if (eachLineIsAKind(s.vary)) {
                QVERIFY2(newKindLines[s.category].add(line.ms, 2 * c_burst),
                         "a category wrote more new kinds than the burst in a window");
            } else {
                QVERIFY2(perKind[kindOf[size_t(line.source)]].add(line.ms, 2 * c_burst),
                         "a kind wrote more than the burst in a window");
            }
        }
        for (qint64 end = nextTick + 3 * c_windowMs; nextTick <= end; nextTick += 1000) {
            guard.closeEnded(nextTick, &due);
            takeSummaries(nextTick);
        }
        guard.closeAll(&due);
        takeSummaries(nextTick);
        QCOMPARE(guard.kindCount(), 0);

        qint64 allSent = 0;
        qint64 allWritten = 0;
        for (size_t s = 0; s < flood.size(); ++s) {
            allSent += sent[s];
            allWritten += written[s];
            if (flood[s].honest)
                QVERIFY2(written[s] == sent[s],
                         qPrintable(QStringLiteral("honest source %1: %2 of %3 written")
                                        .arg(s)
                                        .arg(written[s])
                                        .arg(sent[s])));
        }
        // No line is lost untold.
        QCOMPARE(allWritten + leftOut, allSent);
        if (expectedWritten >= 0)
            QCOMPARE(allWritten, qint64(expectedWritten));
    }

    // Many held kinds in one category: their summaries are lines of the category too, so they
    // are counted in its own summary rather than written one each.
    void summariesOfManyHeldKindsKeepTheCategoryBound()
    {
        LogGuard guard;
        QVector<LogGuard::Summary> due;
        const auto line = [](int kind) {
            return QStringLiteral("parsing error at 2: {%1 }").arg(letters(kind));
        };
        // As many as the category's bound lets come twice a window, so none is forgotten.
        const int kinds = LogGuard::c_categoryBurst / 2 - c_burst;
        qint64 now = 0;
        for (int known = 0; known < kinds; now += c_windowMs) {
            const int before = known;
            known = qMin(kinds, known + c_burst);
            // New kinds come in at the bound on them.
            for (int k = before; k < known; ++k)
                guard.admit(QtWarningMsg, "lwjs", line(k), now, &due);
            for (const qint64 later : {c_windowMs / 4, 3 * c_windowMs / 4}) {
                for (int k = 0; k < known; ++k)
                    guard.admit(QtWarningMsg, "lwjs", line(k), now + later, &due);
            }
            QVERIFY(due.isEmpty());
        }

        // Then every one goes over its burst.
        qint64 sent = 0;
        qint64 written = 0;
        for (int round = 0; round <= c_burst; ++round) {
            for (int k = 0; k < kinds; ++k, ++sent)
                written += guard.admit(QtWarningMsg, "lwjs", line(k), now, &due);
        }
        QVERIFY2(written <= LogGuard::c_categoryBurst, qPrintable(QString::number(written)));
        guard.closeEnded(now + 2 * c_windowMs, &due);
        QVERIFY2(due.size() <= 2, qPrintable(QStringLiteral("%1 summaries").arg(due.size())));
        qint64 leftOut = 0;
        guard.closeAll(&due);
        for (const LogGuard::Summary& summary : qAsConst(due))
            leftOut += summary.message.section(QLatin1Char(' '), 0, 0).toLongLong();
        QCOMPARE(written + leftOut, sent);
    }

    void summaryTellsTheFirstLineLeftOut()
    {
        LogGuard guard;
        QVector<LogGuard::Summary> due;
        for (int i = 0; i <= c_burst + 2; ++i)
            guard.admit(QtWarningMsg, "lwJson", QStringLiteral("line %1").arg(i), 0, &due);
        QVERIFY(due.isEmpty());
        guard.closeEnded(c_windowMs, &due);
        QCOMPARE(due.size(), 1);
        QCOMPARE(due.first().type, QtWarningMsg);
        QCOMPARE(due.first().category, QByteArray("lwJson"));
        QCOMPARE(due.first().message,
                 QStringLiteral("3 lines of one kind left out (more than 100 in 10 s), the first: "
                                "line 100"));
        // The quote of a huge first line is cut, as every quote of outside text is.
        guard.closeAll(&due);
        due.clear();
        const QString huge(5000, QLatin1Char('h'));
        for (int i = 0; i <= c_burst; ++i)
            guard.admit(QtWarningMsg, "lwJson", huge, 0, &due);
        guard.closeAll(&due);
        QCOMPARE(due.size(), 1);
        QVERIFY2(due.first().message.endsWith(QStringLiteral("... (5000 characters)")),
                 qPrintable(due.first().message.right(40)));
    }
};

QTEST_GUILESS_MAIN(TestLogGuard)
#include "tst_logguard.moc"
