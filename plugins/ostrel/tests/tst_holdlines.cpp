/*
 * Runs each script against a HoldLines whose clock is the local now and whose hold check reads the
 * local set held. Before each event, runUntil steps the clock through the due times, calling
 * tellDue at each. Every new message LogCapture sees on "ostrel" is stamped with the clock. Ten
 * more minutes at the end flush what is still due. Each told line must then match its expected
 * time and contain its expected text.
 */
#include "holdlines.h"

#include "tests/support/logcapture.h"

#include <QtTest>

// The lines about holds on a clock of the test's own: each script of events (at a time in ms)
// gives exactly the lines expected, each at its time.
class tst_HoldLines : public QObject
{
    Q_OBJECT

private slots:
    void linesAreGathered_data();
    void linesAreGathered();
};

void tst_HoldLines::linesAreGathered_data()
{
    // Events: "<ms> queue held|released", "<ms> machine held|released <name>", "<ms> longest
    // <name>". Lines: "<ms> <a part of the line told then>".
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("an outage and its end")
        << QStringList{"0 queue held", "5000 queue released"}
        << QStringList{"0 No connection to the cloud (test), holding rows to upload them later",
                       "5000 The cloud answers again, the held rows follow"};

    // Holding and answering again every second: at most one line of each kind a minute, the
    // rest gathered into the next line, which is told once the minute is over.
    QStringList flapping;
    // Holds start at 0, 2000, … 48000 and each is released 1000 later: 25 outages of 1 s. The
    // first pair is told at 0 and 1000. The other 24 go into the line a minute after 1000, at
    // 61000.
    for (int second = 0; second < 50; second += 2) {
        flapping << QStringLiteral("%1 queue held").arg(second * 1000)
                 << QStringLiteral("%1 queue released").arg(second * 1000 + 1000);
    }
    QTest::newRow("a flapping queue")
        << flapping
        << QStringList{"0 holding rows to upload them later",
                       "1000 The cloud answers again, the held rows follow",
                       "61000 The cloud answers again, the held rows follow (24 holds of the "
                       "whole queue since the last line about it, 24 s in all)"};

    // The hold at 2000 comes within a minute of the held line at 0, so it waits and is told at
    // 60000, still holding.
    QTest::newRow("a hold held back is told when still true")
        << QStringList{"0 queue held", "1000 queue released", "2000 queue held"}
        << QStringList{"0 holding rows to upload them later", "1000 The cloud answers again",
                       "60000 holding rows to upload them later"};
    // The held-back hold ends at 3000, so no held line comes at 60000. The hold at 90000, over a
    // minute after the last held line, is told at once.
    QTest::newRow("a hold held back and over is told by the next line")
        << QStringList{"0 queue held", "1000 queue released", "2000 queue held",
                       "3000 queue released", "90000 queue held"}
        << QStringList{"0 holding rows", "1000 The cloud answers again",
                       "61000 The cloud answers again, the held rows follow (1 holds of the "
                       "whole queue since the last line about it, 1 s in all)",
                       "90000 holding rows to upload them later"};

    // Machine lines are gathered for 1 s after an event: the holds at 0 and 300 appear at 1000,
    // and the releases at 21000.
    QTest::newRow("machines held together, one line")
        << QStringList{"0 machine held Saw", "300 machine held Edger", "20000 machine released Saw",
                       "20500 machine released Edger"}
        << QStringList{"1000 The cloud keeps refusing the rows of 2 machines' tables, holding "
                       "those rows while the other rows go on: Saw (test), Edger (test)",
                       "21000 The cloud takes the rows of 2 machines' tables again, their held "
                       "rows follow: Saw, Edger"};
    // Edger waits until 61000, a minute after the line at 1000. Planer is left out because held no
    // longer contains it.
    QTest::newRow("a machine held later waits for the interval, and is told only when still held")
        << QStringList{"0 machine held Saw", "5000 machine held Edger", "5000 machine held Planer",
                       "6000 machine released Planer"}
        << QStringList{"1000 rows of 1 machines", "7000 The cloud takes the rows of 1 machines",
                       "61000 rows of 1 machines' tables, holding those rows while the other "
                       "rows go on: Edger (test)"};
    QStringList many;
    for (int i = 0; i < 10; ++i)
        many << QStringLiteral("0 machine held M%1").arg(i);
    QTest::newRow("many machines: three named, the rest counted")
        << many
        << QStringList{"1000 rows of 10 machines' tables, holding those rows while the other "
                       "rows go on: M0 (test), M1 (test), M2 (test) and 7 others"};

    // Three rows of two names fall in the first second and are told at 1000. Planer at 2000 waits
    // 300 s to 301000, and its report at 400000 waits to 601000.
    QTest::newRow("rows at the longest back-off")
        << QStringList{"0 longest Saw", "500 longest Saw", "900 longest Edger",
                       "2000 longest Planer", "400000 longest Planer"}
        << QStringList{"1000 Rows still failing after their back-off reached its longest, 300 s: "
                       "3, of Saw, Edger; each is tried again every 300 s",
                       "301000 Rows still failing after their back-off reached its longest, 300 s: "
                       "1, of Planer",
                       "601000 1, of Planer"};
}

void tst_HoldLines::linesAreGathered()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, lines);
    LogCapture log("ostrel");
    qint64 now = 0;
    QSet<QString> held;
    HoldLines holdLines([&now] { return now; },
                        [&held](const QString& machine) { return held.contains(machine); });
    QStringList told;
    // A negative due means nothing is pending. E.g. at now 0 with due 1000 and until 5000, tellDue
    // runs at 1000, then the clock rests at 5000.
    const auto runUntil = [&](qint64 until) {
        while (true) {
            const qint64 due = holdLines.msUntilDue();
            if (due < 0 || now + due > until)
                break;
            now += due;
            const int before = log.entries().size();
            holdLines.tellDue();
            for (const LogCapture::Entry& entry : log.entries().mid(before))
                told << QStringLiteral("%1 %2").arg(now).arg(entry.message);
        }
        now = until;
    };
    for (const QString& event : events) {
        const QStringList parts = event.split(' ');
        runUntil(parts.at(0).toLongLong());
        const int before = log.entries().size();
        if (parts.at(1) == QLatin1String("queue") && parts.at(2) == QLatin1String("held")) {
            holdLines.queueHeld(QStringLiteral("No connection to the cloud (test)"));
        } else if (parts.at(1) == QLatin1String("queue")) {
            holdLines.queueReleased();
        } else if (parts.at(1) == QLatin1String("machine") &&
                   parts.at(2) == QLatin1String("held")) {
            // held changes before HoldLines is called, so its check already sees the new state.
            held.insert(parts.at(3));
            holdLines.machineHeld(parts.at(3), QStringLiteral("test"));
        } else if (parts.at(1) == QLatin1String("machine")) {
            held.remove(parts.at(3));
            holdLines.machineReleased(parts.at(3));
        } else {
            // A "longest" event: the name is parts[2], and the longest back-off is 300 s.
            holdLines.rowAtLongestBackoff(parts.at(2), 300 * 1000);
        }
        for (const LogCapture::Entry& entry : log.entries().mid(before))
            told << QStringLiteral("%1 %2").arg(now).arg(entry.message);
    }
    runUntil(now + 10 * 60 * 1000);

    QCOMPARE(told.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i) {
        // Only the time must match exactly; the text need only contain the expected part.
        const QString at = lines.at(i).section(' ', 0, 0);
        const QString part = lines.at(i).section(' ', 1);
        QVERIFY2(
            told.at(i).section(' ', 0, 0) == at && told.at(i).contains(part),
            qPrintable(
                QStringLiteral("expected at %1: %2\ntold: %3").arg(at, part, told.join('\n'))));
    }
}

QTEST_GUILESS_MAIN(tst_HoldLines)
#include "tst_holdlines.moc"
