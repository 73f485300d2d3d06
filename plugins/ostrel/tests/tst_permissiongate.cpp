#include "permissiongate.h"

#include "tests/support/logcapture.h"

#include <QtTest>

namespace {
const QDateTime c_start(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
using Ending = PermissionGate::Ending;
} // namespace

// Who is asked about which machine when, on a clock of the test's own: the turn, the places of
// new machines and the lane of those asked again, the re-ask interval, and the lines.
class tst_PermissionGate : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void everyMachineIsAskedInTurn_data();
    void everyMachineIsAskedInTurn();
    void machineIsNotAskedAgainWithinTheInterval();
    void openQuestionsAreNotAskedTwice();
    void placesForNewMachinesAndTheLane();
    void newMachineIsAskedAtOnceWhateverGoesUnanswered_data();
    void newMachineIsAskedAtOnceWhateverGoesUnanswered();
    void renewalsWaitBehindNewMachines();
    void failedQuestionsAreToldTogether();
    void recordsOfManyMachinesAreForgottenOnceTheyHoldNothingBack();
    void datasetsWaitForTheAnswerAndKeepTheirOrder();

private:
    // Starts every question that may start now; the machines asked, in order.
    QStringList ask();
    void end(const QString& machine, Ending ending);
    // Runs the clock until the gate has something to do, at most `ms` on.
    void wait(qint64 ms);

    QDateTime m_now;
    std::unique_ptr<PermissionGate> m_gate;
    QStringList m_givenUp;
};

void tst_PermissionGate::init()
{
    m_now = c_start;
    m_gate = std::make_unique<PermissionGate>([this] { return m_now; });
    m_givenUp.clear();
}

QStringList tst_PermissionGate::ask()
{
    QStringList asked;
    PermissionGate::Question question;
    while (m_gate->nextQuestion(&question)) {
        if (!question.giveUp.isEmpty())
            m_givenUp.append(question.giveUp);
        asked.append(question.machine);
    }
    return asked;
}

void tst_PermissionGate::end(const QString& machine, Ending ending)
{
    bool allowed = false;
    bool told = false;
    m_gate->answered(machine, ending, QStringLiteral("Server timeouted"), &allowed, &told);
}

void tst_PermissionGate::wait(qint64 ms)
{
    const qint64 due = m_gate->msUntilDue();
    m_now = m_now.addMSecs(due < 0 ? ms : qMin(due, ms));
    m_gate->tellDue();
}

void tst_PermissionGate::everyMachineIsAskedInTurn_data()
{
    QTest::addColumn<int>("machines");
    QTest::addColumn<int>("questionMs");

    // Questions that fail at once, that take as long as the re-ask interval, and that run into
    // the default transfer time limit of 30 s; more machines than places.
    QTest::newRow("two, failing at once") << 2 << 0;
    QTest::newRow("five, ten seconds each") << 5 << 10000;
    QTest::newRow("twenty, thirty seconds each") << 20 << 30000;
}

void tst_PermissionGate::everyMachineIsAskedInTurn()
{
    QFETCH(int, machines);
    QFETCH(int, questionMs);
    LogCapture log;
    QStringList came;
    for (int i = 0; i < machines; ++i) {
        came.append(QStringLiteral("m%1").arg(i));
        m_gate->offer(came.last(), i);
    }
    // No question is ever answered: every machine is asked a first time in the order it came,
    // eight at a time, before the cloud's time limit has passed twice for each eight.
    QStringList first;
    QStringList open;
    while (first.size() < machines) {
        const QStringList asked = ask();
        for (const QString& machine : asked) {
            if (!first.contains(machine))
                first.append(machine);
        }
        open += asked;
        QVERIFY(!open.isEmpty());
        m_now = m_now.addMSecs(questionMs);
        for (const QString& machine : qAsConst(open))
            end(machine, Ending::Failed);
        open.clear();
        wait(60 * 1000);
    }
    QCOMPARE(first, came);
    QVERIFY2(m_now <= c_start.addMSecs(qint64(machines / 8 + 1) * 2 * qMax(questionMs, 10000)),
             qPrintable(m_now.toString(Qt::ISODateWithMs)));
}

void tst_PermissionGate::machineIsNotAskedAgainWithinTheInterval()
{
    LogCapture log;
    m_gate->setRecheckInterval(10000);
    m_gate->offer("Saw", 1);
    QCOMPARE(ask(), QStringList{"Saw"});
    end("Saw", Ending::Failed);
    QCOMPARE(ask(), QStringList());
    m_now = m_now.addMSecs(9999);
    QCOMPARE(ask(), QStringList());
    m_now = m_now.addMSecs(1);
    QCOMPARE(ask(), QStringList{"Saw"});
    end("Saw", Ending::Failed);
    // A clock set back counts by its distance.
    m_now = m_now.addSecs(-10);
    QCOMPARE(ask(), QStringList{"Saw"});
    // An answer releases the machine: it leaves the turn.
    end("Saw", Ending::Enabled);
    QCOMPARE(m_gate->turn(), QStringList());
    QCOMPARE(m_gate->permission("Saw"), PermissionGate::Answer::Allowed);
}

void tst_PermissionGate::openQuestionsAreNotAskedTwice()
{
    // Machines are asked side by side. However long their questions stay open, none of them is
    // asked again meanwhile, also when more of its datasets come.
    for (const char* machine : {"A", "B", "C"})
        m_gate->offer(machine, 0);
    QCOMPARE(ask(), QStringList({"A", "B", "C"}));
    m_now = m_now.addMSecs(500);
    m_gate->offer("A", 1);
    m_gate->offer("D", 0);
    QCOMPARE(ask(), QStringList{"D"});
    QCOMPARE(m_gate->openQuestions(), 4);
    QCOMPARE(m_gate->turn(), QStringList());
}

void tst_PermissionGate::placesForNewMachinesAndTheLane()
{
    LogCapture log;
    // Twenty new machines: eight are asked at once.
    for (int i = 0; i < 20; ++i)
        m_gate->offer(QStringLiteral("N%1").arg(i), i);
    QCOMPARE(ask(), QStringList({"N0", "N1", "N2", "N3", "N4", "N5", "N6", "N7"}));
    QCOMPARE(m_gate->openQuestions(), 8);
    // Their questions fail: the next eight take their places; the next four are asked once an
    // answer frees a place.
    for (int i = 0; i < 8; ++i)
        end(QStringLiteral("N%1").arg(i), Ending::Failed);
    QCOMPARE(ask().size(), 8);
    for (int i = 8; i < 16; ++i)
        end(QStringLiteral("N%1").arg(i), Ending::Enabled);
    QCOMPARE(ask(), QStringList({"N16", "N17", "N18", "N19"}));
    // The failed ones are asked again after the re-ask interval, four at a time in a lane of
    // their own, beside the four new ones still open.
    m_now = m_now.addMSecs(9999);
    QCOMPARE(ask(), QStringList());
    m_now = m_now.addMSecs(1);
    QCOMPARE(ask(), QStringList({"N0", "N1", "N2", "N3"}));
    QCOMPARE(m_gate->openQuestions(), 8);
    QCOMPARE(ask(), QStringList());
    end("N2", Ending::Failed);
    QCOMPARE(ask(), QStringList({"N4"}));
    // A new machine still finds a place of its own.
    m_gate->offer("New", 0);
    QCOMPARE(ask(), QStringList({"New"}));
    QCOMPARE(m_gate->openQuestions(), 9);
}

void tst_PermissionGate::newMachineIsAskedAtOnceWhateverGoesUnanswered_data()
{
    QTest::addColumn<int>("unanswered");
    QTest::newRow("16") << 16;
    QTest::newRow("200") << 200;
}

void tst_PermissionGate::newMachineIsAskedAtOnceWhateverGoesUnanswered()
{
    QFETCH(int, unanswered);
    LogCapture log;
    // Machines whose questions the cloud never answers (each given up at the time limit of
    // 30 s), then new machines, one a second, whose questions it answers at once: each is asked
    // within a second of its first dataset.
    QMap<QString, QDateTime> open;
    const auto askAndTimeOut = [&] {
        for (auto it = open.begin(); it != open.end();) {
            if (it.value().msecsTo(m_now) >= 30000) {
                end(it.key(), Ending::Failed);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        m_gate->tellDue();
        QStringList asked = ask();
        for (const QString& given : qAsConst(m_givenUp))
            open.remove(given);
        m_givenUp.clear();
        for (const QString& machine : asked)
            open.insert(machine, m_now);
        return asked;
    };
    for (int i = 0; i < unanswered; ++i)
        m_gate->offer(QStringLiteral("U%1").arg(i), i);
    const QDateTime newFrom = m_now.addSecs(unanswered / 8 + 2);
    while (m_now < newFrom) {
        askAndTimeOut();
        m_now = m_now.addMSecs(100);
    }
    for (int second = 0; second < 120; ++second) {
        const QString machine = QStringLiteral("N%1").arg(second);
        m_gate->offer(machine, second);
        const QDateTime came = m_now;
        while (!askAndTimeOut().contains(machine)) {
            QVERIFY2(came.msecsTo(m_now) < 1000,
                     qPrintable(QStringLiteral("%1 not asked within a second").arg(machine)));
            m_now = m_now.addMSecs(100);
        }
        // It is answered at once.
        open.remove(machine);
        end(machine, Ending::Enabled);
        QCOMPARE(m_gate->permission(machine), PermissionGate::Answer::Allowed);
        while (m_now < came.addSecs(1)) {
            m_now = m_now.addMSecs(100);
            askAndTimeOut();
        }
        QVERIFY2(m_gate->openQuestions() <= 8 + 4,
                 qPrintable(QString::number(m_gate->openQuestions())));
    }
    // The unanswered ones are asked again all the while, in the lane.
    QVERIFY(log.count(QtWarningMsg, "Checking key failed for") >= 1);
    QVERIFY2(log.count(QtWarningMsg, "Checking key failed for") <= 4,
             qPrintable(log.lines(QtWarningMsg).join('\n')));
}

void tst_PermissionGate::renewalsWaitBehindNewMachines()
{
    m_gate->setKeyIsNew(true);
    for (int i = 0; i < 8; ++i) {
        const QString machine = QStringLiteral("R%1").arg(i);
        m_gate->offer(machine, 0);
    }
    for (const QString& machine : ask())
        end(machine, Ending::Enabled);
    // Ten seconds on, all eight renew their answers, and a new machine comes last: it is asked
    // first.
    m_now = m_now.addSecs(10);
    for (int i = 0; i < 8; ++i)
        QCOMPARE(m_gate->offer(QStringLiteral("R%1").arg(i), 1), PermissionGate::Offer::Held);
    m_gate->offer("New", 0);
    QCOMPARE(ask().value(0), QString("New"));
}

void tst_PermissionGate::failedQuestionsAreToldTogether()
{
    LogCapture log("ostrel");
    // 150 machines whose answers the cloud garbles, for ten minutes: each is asked again every
    // ten seconds, yet the failures make at most one line a minute.
    for (int i = 0; i < 150; ++i)
        m_gate->offer(QStringLiteral("G%1").arg(i), i);
    const QDateTime end = m_now.addSecs(600);
    while (m_now < end) {
        for (const QString& machine : ask()) {
            bool allowed = false;
            bool told = false;
            m_gate->answered(machine, Ending::Failed, QStringLiteral("Parsing error: garbage"),
                             &allowed, &told);
        }
        wait(1000);
    }
    const QStringList lines = log.lines(QtWarningMsg);
    QVERIFY2(lines.size() <= 11, qPrintable(lines.join('\n')));
    QVERIFY(lines.size() >= 9);
    QVERIFY2(lines.first().contains("Checking key failed for ") &&
                 lines.first().contains("(Parsing error: garbage)") &&
                 lines.first().contains(" others"),
             qPrintable(lines.first()));
}

// Machine names come from outside: remembering every machine asked for good would grow without
// end. A machine asked the interval ago or longer, without answer or datasets, is forgotten.
void tst_PermissionGate::recordsOfManyMachinesAreForgottenOnceTheyHoldNothingBack()
{
    LogCapture log;
    m_gate->setRecheckInterval(10000);
    m_gate->setLimits(1000, 10);
    for (int i = 0; i < 5000; ++i) {
        const QString machine = QStringLiteral("M%1").arg(i);
        m_gate->offer(machine, i);
        for (const QString& asked : ask())
            end(asked, Ending::Failed);
        m_now = m_now.addMSecs(10);
    }
    QVERIFY2(m_gate->rememberedMachines() < 3000,
             qPrintable(QString::number(m_gate->rememberedMachines())));
    QVERIFY(m_gate->heldTotal() <= 10);
}

void tst_PermissionGate::datasetsWaitForTheAnswerAndKeepTheirOrder()
{
    QCOMPARE(m_gate->offer("Saw", 1), PermissionGate::Offer::Held);
    QCOMPARE(ask(), QStringList{"Saw"});
    m_now = m_now.addSecs(1);
    QCOMPARE(m_gate->offer("Saw", 2), PermissionGate::Offer::Held);
    bool allowed = false;
    bool told = false;
    const std::deque<HeldDataset> released =
        m_gate->answered("Saw", Ending::Enabled, QString(), &allowed, &told);
    QVERIFY(told);
    QVERIFY(allowed);
    QCOMPARE(int(released.size()), 2);
    QCOMPARE(released.at(0).data.toInt(), 1);
    QCOMPARE(released.at(0).arrived, c_start);
    QCOMPARE(released.at(1).arrived, c_start.addSecs(1));
    QCOMPARE(m_gate->offer("Saw", 3), PermissionGate::Offer::Send);
    // A machine not allowed: its datasets are discarded, and counted.
    m_gate->offer("Edger", 1);
    m_gate->offer("Edger", 2);
    ask();
    QCOMPARE(int(m_gate->answered("Edger", Ending::Disabled, QString(), &allowed, &told).size()),
             2);
    QVERIFY(!allowed);
    QCOMPARE(m_gate->offer("Edger", 3), PermissionGate::Offer::Dropped);
}

QTEST_GUILESS_MAIN(tst_PermissionGate)
#include "tst_permissiongate.moc"
