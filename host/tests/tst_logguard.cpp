// The log guard's rules one by one: a kind is the place that wrote a line, whatever its text; a
// kind writes 100 lines in 10 s and tells the rest in a summary of its own; a category writes
// 1,000 lines in 10 s, summaries included, but never holds an account line back; at most 1,000
// kinds are remembered. The generated floods of every input are tst_logguardsimulation's.
#include "pluginapi/accountlines.h"
#include "host/logguard.h"

#include <QTest>

#include <vector>

namespace {

// A place in the code that writes lines.
struct Place
{
    const char* category;
    const char* file;
    int line;
    bool account = false;

    QMessageLogContext context() const
    {
        return QMessageLogContext(file, line, account ? AccountLines::c_mark : "function",
                                  category);
    }
};

class Guard
{
public:
    bool admit(const Place& place, const QString& message, qint64 ms, QtMsgType type = QtWarningMsg)
    {
        return guard.admit(type, place.context(), message, ms, &due);
    }
    // Lines offered at one moment; how many were written.
    int admit(const Place& place, int lines, qint64 ms, QtMsgType type = QtWarningMsg)
    {
        int written = 0;
        for (int n = 0; n < lines; ++n)
            written += admit(place, QStringLiteral("line %1").arg(n), ms, type) ? 1 : 0;
        return written;
    }
    QVector<LogGuard::Summary> take()
    {
        QVector<LogGuard::Summary> taken;
        taken.swap(due);
        return taken;
    }

    LogGuard guard;
    QVector<LogGuard::Summary> due;
};

} // namespace

class TestLogGuard : public QObject
{
    Q_OBJECT

private slots:
    // What a peer puts into a line makes no kind: the 400 names of machines, with digits or
    // without, quoted or not, are one kind at one place; the same text at two places is two.
    void kindIsThePlaceNotTheText_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("samePlace");
        QTest::addColumn<int>("expectedWritten");

        QStringList names;
        QStringList numbered;
        QStringList pages;
        QStringList same;
        for (int n = 0; n < 400; ++n) {
            QString name;
            for (int k = n; name.size() < 6; k /= 26)
                name.append(QChar('a' + k % 26));
            names << QStringLiteral("Key for %1 is enabled").arg(name);
            numbered << QStringLiteral("Key for \"SN-%1\" is enabled").arg(n);
            pages << QStringLiteral("Server returned code 503: <html>down for %1</html>").arg(name);
            same << QStringLiteral("the same");
        }
        QTest::newRow("names without digits") << names << true << 100;
        QTest::newRow("names with digits") << numbered << true << 100;
        QTest::newRow("error pages that differ by one word") << pages << true << 100;
        QTest::newRow("one text at two places") << same << false << 200;
    }

    void kindIsThePlaceNotTheText()
    {
        QFETCH(QStringList, texts);
        QFETCH(bool, samePlace);
        QFETCH(int, expectedWritten);

        Guard guard;
        const Place first{"ostrel", "plugins/ostrel/ostrel.cpp", 330};
        const Place second{"ostrel", "plugins/ostrel/ostrel.cpp", 331};
        int written = 0;
        for (int n = 0; n < texts.size(); ++n)
            written += guard.admit(samePlace || n % 2 == 0 ? first : second, texts.at(n), n * 10);
        QCOMPARE(written, expectedWritten);
        QVERIFY(guard.take().isEmpty());
        QCOMPARE(guard.guard.kindCount(), samePlace ? 1 : 2);
    }

    void levelsAndCategoriesAreKindsOfTheirOwn()
    {
        Guard guard;
        const Place alpha{"alpha", "a.cpp", 1};
        const Place beta{"beta", "a.cpp", 1};
        int written = 0;
        for (int n = 0; n < 300; ++n) {
            written += guard.admit(alpha, QStringLiteral("x"), n, QtWarningMsg);
            written += guard.admit(alpha, QStringLiteral("x"), n, QtInfoMsg);
            written += guard.admit(beta, QStringLiteral("x"), n, QtWarningMsg);
            // The process ends right after a fatal message: it is never held.
            written += guard.admit(alpha, QStringLiteral("x"), n, QtFatalMsg);
        }
        QCOMPARE(written, 3 * 100 + 300);
    }

    // Lines without a place (Qt's own) are one kind per category and level.
    void linesWithoutAPlace()
    {
        Guard guard;
        int written = 0;
        for (int n = 0; n < 300; ++n) {
            const QMessageLogContext context(nullptr, 0, nullptr, "qt.network.ssl");
            written += guard.guard.admit(QtWarningMsg, context, QStringLiteral("peer %1").arg(n), n,
                                         &guard.due);
        }
        QCOMPARE(written, 100);
        guard.guard.closeAll(&guard.due);
        const QVector<LogGuard::Summary> summaries = guard.take();
        QCOMPARE(summaries.size(), 1);
        QVERIFY(summaries.first().file.isEmpty());
        QVERIFY(summaries.first().message.startsWith("200 lines of one kind left out"));
    }

    // The summary is a line of the kind's own: its category, level and place, the count of
    // what was left out and the first of it as it was.
    void summaryTellsTheFirstLineLeftOut()
    {
        Guard guard;
        const Place place{"lwJson", "plugins/lwjson/lwjson.cpp", 135, true};
        for (int n = 0; n <= 102; ++n)
            guard.admit(place, QStringLiteral("line %1 \"q\"").arg(n), 0);
        QVERIFY(guard.take().isEmpty());
        guard.guard.closeEnded(10000, &guard.due);
        const QVector<LogGuard::Summary> summaries = guard.take();
        QCOMPARE(summaries.size(), 1);
        const LogGuard::Summary& summary = summaries.first();
        QCOMPARE(summary.type, QtWarningMsg);
        QCOMPARE(summary.category, QByteArray("lwJson"));
        QCOMPARE(summary.file, QByteArray("plugins/lwjson/lwjson.cpp"));
        QCOMPARE(summary.line, 135);
        QVERIFY(summary.account);
        QCOMPARE(summary.message,
                 QStringLiteral("3 lines of one kind left out (more than 100 in 10 s), the first: "
                                "line 100 \"q\""));

        // A huge first line is cut, with its length.
        guard.guard.closeAll(&guard.due);
        guard.take();
        const QString huge(5000, QLatin1Char('h'));
        for (int n = 0; n <= 100; ++n)
            guard.admit(place, huge, 0);
        guard.guard.closeAll(&guard.due);
        const QVector<LogGuard::Summary> cut = guard.take();
        QCOMPARE(cut.size(), 1);
        QCOMPARE(
            cut.first().message,
            QStringLiteral("1 lines of one kind left out (more than 100 in 10 s), the first: ") +
                QString(2000, QLatin1Char('h')) + QStringLiteral("... (5000 characters)"));
    }

    // A flood stays held while it lasts, one summary per 10 s; a window under the burst frees
    // the kind again.
    void floodIsHeldWhileItLasts()
    {
        Guard guard;
        const Place place{"lwjs", "plugins/lwjson/jsonparser.cpp", 101};
        qint64 written = 0;
        qint64 leftOut = 0;
        // 2,000 lines a second for 50 s, the ends of bursts told by a tick each second.
        for (qint64 ms = 0; ms < 50000; ++ms) {
            if (ms % 1000 == 0)
                guard.guard.closeEnded(ms, &guard.due);
            for (int n = 0; n < 2; ++n)
                written += guard.admit(place, QStringLiteral("x"), ms) ? 1 : 0;
            for (const LogGuard::Summary& summary : guard.take())
                leftOut += summary.message.section(QLatin1Char(' '), 0, 0).toLongLong();
        }
        QCOMPARE(written, qint64(100));
        guard.guard.closeAll(&guard.due);
        const QVector<LogGuard::Summary> last = guard.take();
        QCOMPARE(last.size(), 1);
        leftOut += last.first().message.section(QLatin1Char(' '), 0, 0).toLongLong();
        QCOMPARE(written + leftOut, qint64(100000));

        // 10 s under the burst after a flood: the next 100 lines pass again.
        Guard again;
        QCOMPARE(again.admit(place, 150, 0), 100);
        QCOMPARE(again.admit(place, 50, 10000), 0);
        QCOMPARE(again.admit(place, 100, 20000), 100);
        QCOMPARE(again.take().size(), 2);
    }

    // A category writes 1,000 lines in 10 s, whatever their kinds; what its bound holds back a
    // kind tells in its own summary, and an account line is never held by it.
    void categoryBound()
    {
        Guard guard;
        std::vector<Place> places;
        for (int n = 0; n < 12; ++n)
            places.push_back({"lwjs", "plugins/lwjson/connection.cpp", 400 + n});
        int written = 0;
        for (const Place& place : places)
            written += guard.admit(place, 100, 0);
        QCOMPARE(written, 1000);
        const Place account{"lwjs", "plugins/lwjson/lwjs.cpp", 467, true};
        QCOMPARE(guard.admit(account, 100, 1), 100);
        // Another category is untouched.
        QCOMPARE(guard.admit(Place{"ostrel", "plugins/ostrel/ostrel.cpp", 127}, 100, 1), 100);

        guard.guard.closeEnded(10000, &guard.due);
        const QVector<LogGuard::Summary> summaries = guard.take();
        QCOMPARE(summaries.size(), 2);
        for (const LogGuard::Summary& summary : summaries) {
            QCOMPARE(summary.category, QByteArray("lwjs"));
            QVERIFY(summary.line == 410 || summary.line == 411);
            QCOMPARE(summary.message,
                     QStringLiteral("100 lines of one kind left out (more than 1000 lines of the "
                                    "category in 10 s), the first: line 0"));
        }
    }

    // The summaries of a window count against the category like any other line: with the
    // category at its bound less the summaries due, the next line of another kind is held.
    void summariesCountAgainstTheCategory()
    {
        Guard guard;
        // Five kinds flood in the first window and are told at its end.
        for (int n = 0; n < 5; ++n)
            QCOMPARE(guard.admit(Place{"lwjs", "a.cpp", n}, 101, 0), 100);
        guard.guard.closeEnded(10000, &guard.due);
        QCOMPARE(guard.take().size(), 5);
        // In the next window of the category, 995 lines of other kinds and the five summaries
        // fill its 1,000.
        int written = 0;
        for (int n = 0; n < 10; ++n)
            written += guard.admit(Place{"lwjs", "b.cpp", n}, n < 9 ? 100 : 95, 10001);
        QCOMPARE(written, 995);
        QVERIFY(!guard.admit(Place{"lwjs", "c.cpp", 1}, QStringLiteral("one more"), 10002));
    }

    // At most 1,000 kinds are remembered; the least recently seen goes first, with what it held
    // back told at once in its own summary.
    void thousandKindsAtMost()
    {
        Guard guard;
        QCOMPARE(guard.admit(Place{"first", "a.cpp", 0}, 101, 0), 100);
        for (int n = 1; n < 1000; ++n)
            guard.admit(Place{"many", "a.cpp", n}, QStringLiteral("x"), 1);
        QCOMPARE(guard.guard.kindCount(), 1000);
        QVERIFY(guard.take().isEmpty());

        QVERIFY(guard.admit(Place{"many", "a.cpp", 1000}, QStringLiteral("x"), 2));
        QCOMPARE(guard.guard.kindCount(), 1000);
        const QVector<LogGuard::Summary> told = guard.take();
        QCOMPARE(told.size(), 1);
        QCOMPARE(told.first().category, QByteArray("first"));
        QVERIFY(told.first().message.startsWith("1 lines of one kind left out"));
    }

    // Quiet kinds are forgotten after a window; held ones are kept until told.
    void quietKindsAreForgotten()
    {
        Guard guard;
        guard.admit(Place{"a", "a.cpp", 1}, QStringLiteral("x"), 0);
        guard.admit(Place{"a", "a.cpp", 2}, 101, 0);
        guard.guard.closeEnded(9999, &guard.due);
        QCOMPARE(guard.guard.kindCount(), 2);
        guard.guard.closeEnded(10000, &guard.due);
        // The first went quiet; the second flooded and stays held through the next window.
        QCOMPARE(guard.guard.kindCount(), 1);
        QCOMPARE(guard.take().size(), 1);
        guard.guard.closeEnded(30000, &guard.due);
        QCOMPARE(guard.guard.kindCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestLogGuard)
#include "tst_logguard.moc"
