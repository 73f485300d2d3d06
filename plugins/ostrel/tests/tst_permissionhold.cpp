#include "permissionhold.h"

#include "tests/support/logcapture.h"

#include <QtTest>

namespace {
const QDateTime c_start(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
}

// The datasets whose machine's permission is unknown, on a clock of the test's own.
class tst_PermissionHold : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void boundsDropTheOldest_data();
    void boundsDropTheOldest();
    void droppingIsWarnedAboutOnceWithItsCount();
    void releasedDatasetsKeepOrderAndArrivalTime();

private:
    QDateTime m_now;
    std::unique_ptr<PermissionHold> m_hold;
};

void tst_PermissionHold::init()
{
    m_now = c_start;
    m_hold = std::make_unique<PermissionHold>([this] { return m_now; });
}

void tst_PermissionHold::boundsDropTheOldest_data()
{
    QTest::addColumn<int>("perMachine");
    QTest::addColumn<int>("total");
    // Machine names, one letter per dataset, in the order they come; each carries its index.
    QTest::addColumn<QString>("arrivals");
    // Per machine, the indexes of the datasets still held.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("emptied");

    QTest::newRow("within the limits") << 3 << 10 << "AABA"
                                       << "A:0,1,3 B:2"
                                       << "";
    QTest::newRow("machine at its limit") << 2 << 10 << "AAAB"
                                          << "A:1,2 B:3"
                                          << "";
    QTest::newRow("all at the limit, oldest of all goes") << 10 << 3 << "ABAB"
                                                          << "A:2 B:1,3"
                                                          << "";
    QTest::newRow("all at the limit, new machine with nothing held") << 10 << 3 << "AAAB"
                                                                     << "A:1,2 B:3"
                                                                     << "";
    QTest::newRow("all at the limit, a machine loses its last") << 10 << 2 << "ABC"
                                                                << "B:1 C:2"
                                                                << "A:2";
    // The oldest of all, not the first machine by name nor another machine than the newcomer.
    QTest::newRow("all at the limit, oldest not first by name") << 10 << 2 << "BAC"
                                                                << "A:1 C:2"
                                                                << "B:2";
    QTest::newRow("all at the limit, the newcomer's own is oldest") << 10 << 2 << "ABA"
                                                                    << "A:2 B:1"
                                                                    << "";
}

void tst_PermissionHold::boundsDropTheOldest()
{
    QFETCH(int, perMachine);
    QFETCH(int, total);
    QFETCH(QString, arrivals);
    QFETCH(QString, expected);

    // Per machine whose datasets were all dropped, the index of the arrival that dropped them.
    QFETCH(QString, emptied);

    LogCapture log;
    m_hold->setLimits(perMachine, total);
    QStringList told;
    for (int i = 0; i < arrivals.size(); ++i) {
        const QString gone = m_hold->hold(arrivals.at(i), i);
        if (!gone.isEmpty())
            told.append(QStringLiteral("%1:%2").arg(gone).arg(i));
    }
    QCOMPARE(told.join(' '), emptied);

    QStringList kept;
    int count = 0;
    for (const QString machine : {"A", "B", "C"}) {
        QStringList indexes;
        for (const HeldDataset& held : m_hold->release(machine))
            indexes.append(held.data.toString());
        count += indexes.size();
        if (!indexes.isEmpty())
            kept.append(machine + ':' + indexes.join(','));
    }
    QCOMPARE(kept.join(' '), expected);
    QCOMPARE(m_hold->total(), 0);
    QVERIFY(count <= total);
}

void tst_PermissionHold::droppingIsWarnedAboutOnceWithItsCount()
{
    LogCapture log;
    m_hold->setLimits(2, 10);
    for (int i = 0; i < 300; ++i)
        m_hold->hold("Saw", i);
    m_hold->hold("Planer", 0);
    QCOMPARE(log.count(QtWarningMsg, QString()), 1);
    QCOMPARE(log.count(QtWarningMsg, "dropping the oldest"), 1);
    // Answers about other machines, one with nothing held, leave Saw at its limit: the
    // dropping goes on, and is not told about again.
    m_hold->release("Planer");
    m_hold->release("Edger");
    m_hold->hold("Saw", 300);
    QCOMPARE(log.count(QtWarningMsg, QString()), 1);
    m_hold->release("Saw");
    QCOMPARE(log.count(QtWarningMsg, "Dropped 299 datasets that waited"), 1);
    // A new round of drops is told about again.
    for (int i = 301; i <= 303; ++i)
        m_hold->hold("Saw", i);
    QCOMPARE(m_hold->endDropping(), 1);
    QCOMPARE(log.count(QtWarningMsg, "dropping the oldest"), 2);
    QCOMPARE(log.count(QtWarningMsg, "Dropped 1 datasets that waited"), 1);
    QCOMPARE(m_hold->endDropping(), 0);
    QCOMPARE(log.count(QtWarningMsg, QString()), 4);
}

void tst_PermissionHold::releasedDatasetsKeepOrderAndArrivalTime()
{
    for (int i = 0; i < 5; ++i) {
        m_hold->hold(i % 2 ? "Saw" : "Planer", i);
        m_now = m_now.addSecs(5);
    }
    QCOMPARE(m_hold->held("Saw"), 2);
    const std::deque<HeldDataset> saw = m_hold->release("Saw");
    QCOMPARE(int(saw.size()), 2);
    QCOMPARE(saw.at(0).data.toInt(), 1);
    QCOMPARE(saw.at(0).arrived, c_start.addSecs(5));
    QCOMPARE(saw.at(1).data.toInt(), 3);
    QCOMPARE(saw.at(1).arrived, c_start.addSecs(15));
    QCOMPARE(m_hold->held("Saw"), 0);
    QCOMPARE(m_hold->total(), 3);
}

QTEST_GUILESS_MAIN(tst_PermissionHold)
#include "tst_permissionhold.moc"
