#include "plugins/lws7/s7episodelines.h"

#include <QtTest>

class TestS7EpisodeLines : public QObject
{
    Q_OBJECT

private slots:
    // Failures at the given seconds: a first after good ones (f), another of the same reason (s),
    // or one whose reason changed (r). Which are told, and with what count.
    void failures_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("told");

        const QString more = QStringLiteral("; %1 more reads failed since its last such line");
        QTest::newRow("the first") << "f0" << QStringList{""};
        QTest::newRow("not the next of a burst") << "f0 s1 s2" << QStringList{""};
        QTest::newRow("nor the first of the next burst within a minute")
            << "f0 f30" << QStringList{""};
        QTest::newRow("a minute later, with the count")
            << "f0 f30 s31 f60" << QStringList{"", more.arg(2)};
        QTest::newRow("a new reason") << "f0 s1 r2" << QStringList{"", more.arg(1)};
        // A PLC that picks a new reason for every failure.
        QTest::newRow("three new reasons a minute")
            << "f0 r1 r2 r3 r4 r5 r61" << QStringList{"", "", "", "", more.arg(2)};
    }

    void failures()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, told);
        S7FailureLines lines;
        QStringList said;
        for (const QString& event : events.split(QLatin1Char(' '))) {
            const bool first = event.at(0) == QLatin1Char('f');
            const bool newReason = event.at(0) == QLatin1Char('r');
            const qint64 at = 1000 * event.mid(1).toLongLong();
            const std::optional<QString> tells =
                lines.tells(first, newReason, at, QStringLiteral("reads"));
            if (tells)
                said.append(*tells);
            lines.failed(first, newReason, at);
        }
        QCOMPARE(said, told);
    }

    // Episodes that begin (b), go on (l) and end (e) at the given seconds, and good reads (g)
    // between them: the beginnings told (with the count of those not told before), the ends
    // told, and the counts told at a good read.
    void episodes_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("told");

        QTest::newRow("one") << "b0 l5 e10 g11" << QStringList{"b0", "e"};
        QTest::newRow("the next within a minute is counted")
            << "b0 e10 b20 e30 g40" << QStringList{"b0", "e"};
        QTest::newRow("and told with the next a minute later")
            << "b0 e10 b20 e30 b70 e80" << QStringList{"b0", "e", "b1", "e"};
        QTest::newRow("or at a good read a minute after the last line")
            << "b0 e10 b20 e30 g59 g60 g61" << QStringList{"b0", "e", "g1"};
        QTest::newRow("one that lasts is told once the minute is over")
            << "b0 e10 b20 l50 l65 l70 e80" << QStringList{"b0", "e", "l0", "e"};
        // A PLC away every few seconds: three lines a minute at most.
        QTest::newRow("flapping") << "b0 e1 b2 e3 b4 e5 b6 e7 b8 e9 g10 g60 b61 e62 g63 b121 e122"
                                  << QStringList{"b0", "e", "g4", "b1", "e"};
    }

    void episodes()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, told);
        S7EpisodeLines lines;
        QStringList said;
        for (const QString& event : events.split(QLatin1Char(' '))) {
            const qint64 at = 1000 * event.mid(1).toLongLong();
            std::optional<qint64> count;
            switch (event.at(0).toLatin1()) {
            case 'b':
                count = lines.begins(at);
                break;
            case 'l':
                count = lines.lasts(at);
                break;
            case 'e':
                if (lines.ends())
                    said.append(QStringLiteral("e"));
                break;
            default:
                count = lines.due(at);
                break;
            }
            if (count)
                said.append(QStringLiteral("%1%2").arg(event.at(0)).arg(*count));
        }
        QCOMPARE(said, told);
    }
};

QTEST_GUILESS_MAIN(TestS7EpisodeLines)
#include "tst_s7episodelines.moc"
