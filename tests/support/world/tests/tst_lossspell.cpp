#include "tests/support/world/lossspell.h"

#include <QtTest>

class TestLossSpell : public QObject
{
    Q_OBJECT

private slots:
    // A spell at random loses its share of the messages sent within it, none outside, and holds
    // none.
    void atRandom()
    {
        WorldRandom random(7);
        const LossSpell spell = LossSpell::atRandom(1000, 101000, 0.05);
        int lost = 0;
        for (qint64 at = 1000; at < 101000; at += 10)
            lost += spell.lost(at, &random) ? 1 : 0;
        QVERIFY2(lost > 400 && lost < 600, qPrintable(QString::number(lost)));
        for (qint64 at = 0; at < 1000; ++at)
            QVERIFY(!spell.lost(at, &random) && !spell.lost(101000 + at, &random));
        QCOMPARE(spell.throughAtMs(5000), qint64(5000));
    }

    // Bursts and flapping hold what is sent while the link is down until it is up, and are down
    // for their share of the spell.
    void downStretches_data()
    {
        QTest::addColumn<bool>("bursts");

        QTest::newRow("bursts") << true;
        QTest::newRow("flapping") << false;
    }

    void downStretches()
    {
        QFETCH(bool, bursts);
        WorldRandom random(11);
        const LossSpell spell = bursts ? LossSpell::bursts(0, 600000, 0.2, 1000, &random)
                                       : LossSpell::flapping(0, 600000, 3000, 5000);
        QVERIFY(!spell.downs().empty());
        qint64 down = 0;
        qint64 last = -1;
        for (const auto& [from, to] : spell.downs()) {
            QVERIFY(from > last && to > from && to <= 600000);
            QCOMPARE(spell.throughAtMs(from), to);
            QCOMPARE(spell.throughAtMs((from + to) / 2), to);
            QCOMPARE(spell.throughAtMs(to), to);
            down += to - from;
            last = to;
        }
        const double share = double(down) / 600000;
        QVERIFY2(std::abs(share - spell.share()) < 0.05, qPrintable(QString::number(share)));
        QVERIFY(!spell.lost(spell.downs().front().first, &random));
        QCOMPARE(spell.throughAtMs(spell.lastUpMs() + 1), spell.lastUpMs() + 1);
        // Cut short, it keeps the stretches before the cut.
        const LossSpell cut = spell.cutAt(300000);
        QVERIFY(cut.lastUpMs() <= 300000);
        QCOMPARE(cut.throughAtMs(spell.downs().front().first), spell.downs().front().second);
    }
};

QTEST_GUILESS_MAIN(TestLossSpell)
#include "tst_lossspell.moc"
