#include "permissionhold.h"

#include "tests/support/logcapture.h"

#include <QtTest>

namespace {
const QDateTime c_start(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
}

// The hold of datasets whose machine's permission is unknown, on a clock of the test's own.
class tst_PermissionHold : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void everyMachineIsAskedInTurn_data();
    void everyMachineIsAskedInTurn();
    void machineIsNotAskedAgainWithinTheInterval();
    void openQuestionsAreNotAskedTwice();
    void questionsOfManyMachinesAreForgottenOnceTheyHoldNothingBack();
    void boundsDropTheOldest_data();
    void boundsDropTheOldest();
    void droppingIsWarnedAboutOnceWithItsCount();
    void releasedDatasetsKeepOrderAndArrivalTime();

private:
    // The machine to ask now, "-" when none may be asked.
    QString next() const;

    QDateTime m_now;
    std::unique_ptr<PermissionHold> m_hold;
};

void tst_PermissionHold::init()
{
    m_now = c_start;
    m_hold = std::make_unique<PermissionHold>([this] { return m_now; });
}

QString tst_PermissionHold::next() const
{
    QString machine;
    return m_hold->nextToAsk(&machine) ? machine : QStringLiteral("-");
}

void tst_PermissionHold::everyMachineIsAskedInTurn_data()
{
    QTest::addColumn<int>("machines");
    QTest::addColumn<int>("questionMs");

    // Questions that fail at once, that take as long as the re-ask interval, and that run into
    // the default transfer time limit of 30 s.
    QTest::newRow("two, failing at once") << 2 << 0;
    QTest::newRow("two, ten seconds each") << 2 << 10000;
    QTest::newRow("five, ten seconds each") << 5 << 10000;
    QTest::newRow("five, thirty seconds each") << 5 << 30000;
}

void tst_PermissionHold::everyMachineIsAskedInTurn()
{
    QFETCH(int, machines);
    QFETCH(int, questionMs);

    // Machine 0 comes first and its question never gets an answer; the others come while it
    // is being asked.
    m_hold->hold("m0", 0);
    QCOMPARE(next(), QString("m0"));
    m_hold->questionStarted("m0");
    for (int i = 1; i < machines; ++i)
        m_hold->hold(QStringLiteral("m%1").arg(i), i);
    m_now = m_now.addMSecs(questionMs);
    m_hold->questionEnded("m0");

    // Every machine is asked once before any is asked twice, within machines x question time.
    QSet<QString> asked{"m0"};
    const QDateTime deadline = c_start.addMSecs(qint64(machines) * qMax(questionMs, 10000));
    while (asked.size() < machines) {
        const qint64 wait = m_hold->msUntilNextQuestion();
        QVERIFY(wait >= 0);
        m_now = m_now.addMSecs(wait);
        const QString machine = next();
        QVERIFY2(!asked.contains(machine), qPrintable(machine + " asked again before the others"));
        asked.insert(machine);
        m_hold->questionStarted(machine);
        m_now = m_now.addMSecs(questionMs);
        m_hold->questionEnded(machine);
    }
    QVERIFY2(m_now <= deadline, qPrintable(m_now.toString(Qt::ISODateWithMs)));
    QCOMPARE(m_hold->turn().size(), machines);
}

void tst_PermissionHold::machineIsNotAskedAgainWithinTheInterval()
{
    m_hold->setRecheckInterval(10000);
    m_hold->hold("Saw", 1);
    m_hold->questionStarted("Saw");
    m_hold->questionEnded("Saw");
    QCOMPARE(next(), QString("-"));
    QCOMPARE(m_hold->msUntilNextQuestion(), qint64(10000));
    m_now = m_now.addMSecs(9999);
    QCOMPARE(next(), QString("-"));
    m_now = m_now.addMSecs(1);
    QCOMPARE(next(), QString("Saw"));
    // A clock set back counts by its distance.
    m_now = c_start.addSecs(-10);
    QCOMPARE(next(), QString("Saw"));
    // Released machines leave the turn.
    m_hold->release("Saw");
    QCOMPARE(m_hold->msUntilNextQuestion(), qint64(-1));
}

void tst_PermissionHold::openQuestionsAreNotAskedTwice()
{
    // Three machines are asked side by side. However long their questions stay open, none of
    // them is asked again meanwhile, also when more of its datasets come; the fourth is next.
    for (const QString machine : {"A", "B", "C", "D"})
        m_hold->hold(machine, 0);
    for (const QString machine : {"A", "B", "C"}) {
        QCOMPARE(next(), machine);
        m_hold->questionStarted(machine);
    }
    m_now = m_now.addSecs(60);
    m_hold->hold("A", 1);
    QCOMPARE(next(), QString("D"));
    m_hold->questionStarted("D");
    QCOMPARE(next(), QString("-"));
    QCOMPARE(m_hold->msUntilNextQuestion(), qint64(-1));
    // Questions that end go to the back of the turn in the order they end.
    m_hold->questionEnded("B");
    m_hold->questionEnded("A");
    QCOMPARE(m_hold->turn(), QStringList({"B", "A"}));
    QCOMPARE(next(), QString("B"));
}

// Machine names come from outside: remembering every question asked for good would grow
// without end. A question older than the interval is forgotten, a recent one never.
void tst_PermissionHold::questionsOfManyMachinesAreForgottenOnceTheyHoldNothingBack()
{
    m_hold->setRecheckInterval(10000);
    for (int i = 0; i < 5000; ++i) {
        m_hold->questionStarted(QStringLiteral("M%1").arg(i));
        m_now = m_now.addMSecs(10);
        m_hold->questionEnded(QStringLiteral("M%1").arg(i));
    }
    // The last 1,000 were asked within the interval and are kept; most older ones are gone.
    QVERIFY2(m_hold->rememberedQuestions() < 3000,
             qPrintable(QString::number(m_hold->rememberedQuestions())));
    QVERIFY(m_hold->rememberedQuestions() >= 1000);
    m_hold->hold("M4999", 1);
    QCOMPARE(next(), QString("-"));
    m_hold->hold("M0", 1);
    QCOMPARE(next(), QString("M0"));
}

void tst_PermissionHold::boundsDropTheOldest_data()
{
    QTest::addColumn<int>("perMachine");
    QTest::addColumn<int>("total");
    // Machine names, one letter per dataset, in the order they come; each carries its index.
    QTest::addColumn<QString>("arrivals");
    // Per machine, the indexes of the datasets still held.
    QTest::addColumn<QString>("expected");

    QTest::newRow("within the limits") << 3 << 10 << "AABA"
                                       << "A:0,1,3 B:2";
    QTest::newRow("machine at its limit") << 2 << 10 << "AAAB"
                                          << "A:1,2 B:3";
    QTest::newRow("all at the limit, oldest of all goes") << 10 << 3 << "ABAB"
                                                          << "A:2 B:1,3";
    QTest::newRow("all at the limit, new machine with nothing held") << 10 << 3 << "AAAB"
                                                                     << "A:1,2 B:3";
    QTest::newRow("all at the limit, a machine loses its last") << 10 << 2 << "ABC"
                                                                << "B:1 C:2";
    // The oldest of all, not the first machine by name nor another machine than the newcomer.
    QTest::newRow("all at the limit, oldest not first by name") << 10 << 2 << "BAC"
                                                                << "A:1 C:2";
    QTest::newRow("all at the limit, the newcomer's own is oldest") << 10 << 2 << "ABA"
                                                                    << "A:2 B:1";
}

void tst_PermissionHold::boundsDropTheOldest()
{
    QFETCH(int, perMachine);
    QFETCH(int, total);
    QFETCH(QString, arrivals);
    QFETCH(QString, expected);

    LogCapture log;
    m_hold->setLimits(perMachine, total);
    for (int i = 0; i < arrivals.size(); ++i)
        m_hold->hold(arrivals.at(i), i);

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
    QCOMPARE(m_hold->turn(), QStringList{"Planer"});
}

QTEST_GUILESS_MAIN(tst_PermissionHold)
#include "tst_permissionhold.moc"
