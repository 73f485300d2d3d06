#include "plugins/lws7/s7connectbackoff.h"

#include <QtTest>

namespace {

const QString c_refused = QStringLiteral("Connection refused");

// Plays failed connects (C) or connections the PLC ended before an answer (E) that ended at the
// given milliseconds after the given time ("C5000+3000": ended at 5000, took 3000), each told as
// the PLC's when its line is, a connection ended so that was told as a part's failed read (P),
// answers (A) and connects after a failure (K) at the given milliseconds; returns the lines.
QStringList play(S7ConnectBackOff* backOff, const QString& events)
{
    QStringList lines;
    for (const QString& event : events.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList times = event.mid(1).split(QLatin1Char('+'));
        const qint64 at = times.value(0).toLongLong();
        const qint64 took = times.value(1).toLongLong();
        if (event.at(0) == QLatin1Char('A'))
            lines += backOff->answered(at);
        else if (event.at(0) == QLatin1Char('K'))
            backOff->connecting(at);
        else
            lines += backOff->failed(at, took, c_refused, event.at(0) != QLatin1Char('C'),
                                     event.at(0) != QLatin1Char('P') &&
                                         backOff->tellsFailure(c_refused, at).has_value());
    }
    return lines;
}

} // namespace

class TestS7ConnectBackOff : public QObject
{
    Q_OBJECT

private slots:
    void wait_data()
    {
        QTest::addColumn<qint64>("failures");
        QTest::addColumn<qint64>("wait");

        QTest::newRow("none") << qint64(0) << qint64(0);
        QTest::newRow("one may be a passing fault") << qint64(1) << qint64(0);
        QTest::newRow("two") << qint64(2) << qint64(1000);
        QTest::newRow("three") << qint64(3) << qint64(2000);
        QTest::newRow("three seconds at most") << qint64(4) << qint64(3000);
        QTest::newRow("for ever") << qint64(1000000) << qint64(3000);
    }

    void wait()
    {
        QFETCH(qint64, failures);
        QFETCH(qint64, wait);
        QCOMPARE(S7ConnectBackOff::waitMs(failures), wait);
    }

    void mayConnect_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("may");

        QTest::newRow("at first") << "" << qint64(0) << true;
        QTest::newRow("after one failed connect") << "C5000" << qint64(5000) << true;
        QTest::newRow("within a second of the second") << "C4000 C5000" << qint64(5999) << false;
        QTest::newRow("a second after it") << "C4000 C5000" << qint64(6000) << true;
        QTest::newRow("after two ended unanswered") << "E4000 E5000" << qint64(5500) << false;
        QTest::newRow("an answer between") << "C4000 A4500 C5000" << qint64(5000) << true;
        QTest::newRow("three seconds after many")
            << "C1 C2 C3 C4 C5 C6 C7" << qint64(3006) << false;
        QTest::newRow("and then") << "C1 C2 C3 C4 C5 C6 C7" << qint64(3007) << true;
        // A silent PLC's connects each take the time-out: the next may follow at once.
        QTest::newRow("from the start of a silent connect")
            << "C3000+3000 C6000+3000 C9000+3000 C12000+3000" << qint64(12000) << true;
        QTest::newRow("not before its wait")
            << "C3000+3000 C6000+3000 C9000+3000 C12000+500" << qint64(14499) << false;
        // Connects after failures: three at once, then one a second.
        QTest::newRow("two connects at once") << "K0 K0" << qint64(0) << true;
        QTest::newRow("not a fourth") << "K0 K0 K0" << qint64(999) << false;
        QTest::newRow("a second later") << "K0 K0 K0" << qint64(1000) << true;
        QTest::newRow("then one a second") << "K0 K0 K0 K1000" << qint64(1999) << false;
        QTest::newRow("and three again after a while")
            << "K0 K0 K0 K1000 K3000" << qint64(3000) << true;
    }

    void mayConnect()
    {
        QFETCH(QString, events);
        QFETCH(qint64, now);
        QFETCH(bool, may);
        S7ConnectBackOff backOff;
        play(&backOff, events);
        QCOMPARE(backOff.mayConnect(now), may);
    }

    // A connect after the PLC ended a connection that served it comes at the PLC's pace, not at
    // the pace of connects after failures; the waits after failed connects hold for it too.
    void connectAtThePlcsPace()
    {
        S7ConnectBackOff backOff;
        play(&backOff, "K0 K0 K0");
        QVERIFY(!backOff.mayConnect(0));
        QVERIFY(backOff.mayConnect(0, false));
        QCOMPARE(backOff.paceAllowsAtMs(), qint64(1000));
        play(&backOff, "C4000 C5000");
        QVERIFY(!backOff.mayConnect(5999, false));
        QVERIFY(backOff.mayConnect(6000, false));
    }

    // The PLC's loss is told once, at the third failed connection in a row, and its return once.
    void lines_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("lines");

        const QString lost = "The PLC could not be connected 3 times in a row: Connection refused. "
                             "It is tried again at least once every %1 s until it answers; none "
                             "of its parts is read meanwhile.";
        // Two: the first was told by its own line, so the return is told.
        QTest::newRow("two") << "C1000 C2000 A3000"
                             << QStringList{"The PLC answers again after 2 failed connections in "
                                            "2.0 s."};
        QTest::newRow("refused") << "C1000 C2000 C4000 C7000" << QStringList{lost.arg(3)};
        QTest::newRow("silent: each connect takes 3 s")
            << "C4000+3000 C7000+3000 C10000+3000" << QStringList{lost.arg(3)};
        QTest::newRow("silent: each connect takes 5 s")
            << "C5000+5000 C10000+5000 C15000+5000" << QStringList{lost.arg(5)};
        QTest::newRow("and back")
            << "C1000+1 C2000 C4000 C7000 A10000"
            << QStringList{lost.arg(3),
                           "The PLC answers again after 4 failed connections in 9.0 s."};
        QTest::newRow("ended after the setup")
            << "E1000 E2000 E4000"
            << QStringList{"The PLC ended 3 connections in a row after the setup, before "
                           "answering a read: Connection refused. It is connected again at least "
                           "once every 3 s until it answers; none of its parts is read "
                           "meanwhile."};
        // A connection ended at a part's read, told as that part's failure, told no loss of the
        // PLC: its next answer tells no return.
        QTest::newRow("ended at a part's read") << "P1000 A1500" << QStringList();
        QTest::newRow("then lost")
            << "P1000 C2000 C4000 A9000"
            << QStringList{lost.arg(3),
                           "The PLC answers again after 3 failed connections in 8.0 s."};
        // A single failed connect told is told back as well, once a minute at most.
        QTest::newRow("one failed connect")
            << "C1 A2" << QStringList{"The PLC answers again after 1 failed connections in 0.0 s."};
        QTest::newRow("and the next within the minute not")
            << "C1 A2 C3 A4"
            << QStringList{"The PLC answers again after 1 failed connections in 0.0 s."};
        // A PLC that flaps: its losses and returns are told a few times a minute, and every
        // loss is counted.
        const QString back = "The PLC answers again after 3 failed connections in 0.0 s.";
        QTest::newRow("a new loss within the minute counted")
            << "C1 C2 C3 A4 C5 C6 C7 A8" << QStringList{lost.arg(3), back};
        QTest::newRow("and told with the next a minute later")
            << "C1 C2 C3 A4 C5 C6 C7 A8 C70000 C70001 C70002 A70003"
            << QStringList{lost.arg(3), back,
                           lost.arg(3) + " It was away 1 more times since its last such line.",
                           back};
        QTest::newRow("or at an answer a minute after the last line")
            << "C1 C2 C3 A4 C5 C6 C7 A8 A60002 A60003"
            << QStringList{lost.arg(3), back,
                           "The PLC was away 1 more times since its last such line, and answers "
                           "again."};
        QTest::newRow("or, while it stays away, once the minute is over")
            << "C1 C2 C3 A4 C5 C6 C7 C60003"
            << QStringList{lost.arg(3), back, QString(lost.arg(3)).replace("3 times", "4 times")};
    }

    void lines()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, lines);
        S7ConnectBackOff backOff;
        QCOMPARE(play(&backOff, events), lines);
    }

    // The first failed connect of a run is told, at most once a minute, and one whose reason
    // changed; the next told gives the count of those that were not.
    void toldFailures()
    {
        const QString silent = QStringLiteral("No answer from the PLC within the time-out");
        S7ConnectBackOff backOff;
        QCOMPARE(backOff.tellsFailure(c_refused, 1000), std::optional<QString>(QString()));
        backOff.failed(1000, 1, c_refused, false, true);
        QCOMPARE(backOff.tellsFailure(c_refused, 2000), std::nullopt);
        QCOMPARE(backOff.tellsFailure(silent, 2000), std::optional<QString>(QString()));
        backOff.answered(2000);
        QCOMPARE(backOff.tellsFailure(c_refused, 3000), std::nullopt);
        backOff.failed(3000, 1, c_refused, false, false);
        backOff.answered(4000);
        QCOMPARE(backOff.tellsFailure(c_refused, 61000),
                 std::optional<QString>(
                     QStringLiteral("; 1 more connects failed since its last such line")));
    }
};

QTEST_GUILESS_MAIN(TestS7ConnectBackOff)
#include "tst_s7connectbackoff.moc"
