#include "ostrel.h"
#include "ostreltestsupport.h"
#include "uploadqueue.h"

#include "datasets/datasets.h"
#include "standincloud.h"
#include "tests/support/testdeadline.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

// The cloud target's questions whether a machine's data may be uploaded, and the datasets that
// wait for the answers, against a stand-in cloud on loopback.
class tst_OstrelPermissions : public OstrelFixture
{
    Q_OBJECT

private slots:
    void permissionIsAskedOnceAndCached();
    void keyAndMachineAreEncodedInTheQuestion();
    void slowPermissionAnswerLosesNothing();
    void failedPermissionQuestionIsAskedAgain();
    void deniedMachineDiscardsItsHeldDatasets();
    void datasetsOfDeniedMachinesAreCounted();
    void permissionAnswerFailures_data();
    void permissionAnswerFailures();
    void slowQuestionDoesNotStarveOtherMachines();
    void questionsRunSideBySideWithinTheirBound();
    void newMachinesAreAskedBesideUnansweredOnes();
    void heldDatasetsKeepTheirArrivalTime();
    void releasedDatasetsWaitForFreeSlots_data();
    void releasedDatasetsWaitForFreeSlots();
    void fetchedKeyUsesCachedAnswerBetweenRechecks();
    void nestedWaitKeepsAnAnswerThatCame();
    void recheckKeepsItsDatasetsTimeAndPlace();
    void stopWhileAskingIsNoTimeout();
    void answersOfManyMachinesAreBounded();
};

void tst_OstrelPermissions::permissionIsAskedOnceAndCached()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    m_cloud->script("GET", "/Shaper",
                    HttpStubReply{200, R"({"enabled":"true"})", {}, 0, false, false, {}});
    for (int i = 1; i <= 3; ++i) {
        send(target, "Saw", state(i));
        send(target, "Shaper", state(10 + i));
    }
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 3);
    CORVANE_TRY_COMPARE(target->permission("Shaper"), Ostrel::NotAllowed);
    QCOMPARE(m_cloud->count("GET"), 2);
    QCOMPARE(target->permission("Saw"), Ostrel::Allowed);
    QCOMPARE(uploadedStates(*m_cloud), range(1, 3));
    QCOMPARE(m_log->count(QtInfoMsg, "Key for Saw is enabled"), 1);
    QCOMPARE(m_log->count(QtInfoMsg, "Key for Shaper is disabled"), 1);
}

void tst_OstrelPermissions::keyAndMachineAreEncodedInTheQuestion()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    send(target, "Edge bander/2 \xc3\xa4", state(1));
    CORVANE_TRY_COMPARE(m_cloud->count("PUT"), 1);
    QCOMPARE(m_cloud->requests("GET").at(0).target,
             QByteArray("/api/isEnabled/K3y-of%2Fthe%20connector/Edge%20bander%2F2%20%C3%A4"));
}

void tst_OstrelPermissions::slowPermissionAnswerLosesNothing()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    HttpStubReply slow;
    slow.held = true;
    slow.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Saw", slow);
    send(target, "Saw", state(1));
    send(target, "Saw", state(2));
    send(target, "Planer", state(11));
    send(target, "Saw", state(3));
    QCOMPARE(target->heldDatasets("Saw"), 3);
    // Planer is asked beside Saw, and its row goes while Saw's answer is still held back.
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({11}));
    QCOMPARE(target->heldDatasets("Saw"), 3);
    QCOMPARE(target->heldDatasets("Planer"), 0);
    QCOMPARE(target->openQuestions(), 1);
    m_cloud->server().releaseHeld();
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({1, 2, 3, 11}));
    QCOMPARE(target->permission("Saw"), Ostrel::Allowed);
    QCOMPARE(target->heldDatasets("Saw"), 0);
    QCOMPARE(m_cloud->count("GET"), 2);
}

void tst_OstrelPermissions::failedPermissionQuestionIsAskedAgain()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    target->setPermissionRecheckInterval(3000);
    m_cloud->script("GET", "/Saw", HttpStubReply{503, "busy", {}, 0, false, false, {}});
    send(target, "Saw", state(1));
    CORVANE_TRY_VERIFY(m_cloud->count("GET") == 1 && target->openQuestions() == 0);
    QCOMPARE(target->permission("Saw"), Ostrel::Undecided);
    send(target, "Saw", state(2));
    QCOMPARE(target->heldDatasets("Saw"), 2);
    QCOMPARE(m_cloud->count("GET"), 1);
    // Told together with the other failed questions of its second.
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, "Checking key failed for 1 machines, each is "
                                                   "asked again in turn: "),
                        1);
    const QString told = m_log->lines(QtWarningMsg).filter("Checking key failed").constFirst();
    QVERIFY2(told.contains("Saw") && told.contains(" (Server returned code 503: busy)"),
             qPrintable(told));
    // Asked again by itself once the interval has passed, and the held datasets follow.
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({1, 2}));
    QCOMPARE(m_cloud->count("GET"), 2);
}

void tst_OstrelPermissions::deniedMachineDiscardsItsHeldDatasets()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    m_cloud->setMachineEnabled("Saw", false);
    send(target, "Saw", state(1));
    send(target, "Saw", state(2));
    CORVANE_TRY_COMPARE(target->permission("Saw"), Ostrel::NotAllowed);
    QCOMPARE(target->heldDatasets("Saw"), 0);
    // An allowed machine's row comes after anything Saw's datasets could have started; once it
    // is in and nothing runs any more, every upload has arrived.
    send(target, "Planer", state(99));
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({99}));
    CORVANE_TRY_COMPARE(target->uploadQueue()->running(), 0);
    QCOMPARE(m_cloud->count("PUT"), 1);
    QCOMPARE(m_cloud->requests("GET").size(), 2);
}

// Every dataset of a machine the cloud does not enable is dropped, and counted: in one account
// line at most once an interval (a line per dataset would be one per message), with the
// machines' names, and what is left at the stop.
void tst_OstrelPermissions::datasetsOfDeniedMachinesAreCounted()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    target->refusedDatasets().setIntervals(0, 300);
    m_cloud->setMachineEnabled("Saw", false);
    m_cloud->setMachineEnabled("Shaper", false);
    const auto told = [this](const QString& text) {
        int lines = 0;
        for (const LogCapture::Entry& entry : m_log->entries()) {
            if (entry.message != LogCapture::quoted(text))
                continue;
            ++lines;
            // Written with the default filter, and held back by no other line.
            if (entry.type != QtInfoMsg || !entry.function.startsWith("corvane account line"))
                return -1;
        }
        return lines;
    };
    // Held while the question runs, then dropped with the answer.
    send(target, "Saw", state(1));
    send(target, "Saw", state(2));
    CORVANE_TRY_COMPARE(told("Dropped 2 datasets of 1 machines that the cloud does not enable: "
                             "Saw"),
                        1);
    // Dropped at once from now on, and told together with another machine's.
    for (int n = 0; n < 3; ++n)
        send(target, "Saw", state(3 + n));
    send(target, "Shaper", state(7));
    CORVANE_TRY_COMPARE(target->permission("Shaper"), Ostrel::NotAllowed);
    CORVANE_TRY_COMPARE(told("Dropped 4 datasets of 2 machines that the cloud does not enable: "
                             "Saw, Shaper"),
                        1);
    // What is left goes with the stop.
    for (int n = 0; n < 5; ++n)
        send(target, "Saw", state(10 + n));
    m_target.reset();
    QCOMPARE(told("Dropped 5 datasets of 1 machines that the cloud does not enable: Saw"), 1);
    QCOMPARE(m_cloud->count("PUT"), 0);
}

void tst_OstrelPermissions::permissionAnswerFailures_data()
{
    QTest::addColumn<HttpStubReply>("reply");
    QTest::addColumn<QString>("expected");
    HttpStubReply reply;
    reply.body = R"({"enabled":[true],"enabled":true})";
    QTest::newRow("repeated member name")
        << reply << " (Parsing error: duplicate key enabled at 18)";
    reply.status = 500;
    reply.body = QByteArray(5000, 'y');
    QTest::newRow("large error body")
        << reply << " (Server returned code 500: " + QString(1000, 'y') + "... (5000 bytes))";
}

void tst_OstrelPermissions::permissionAnswerFailures()
{
    QFETCH(HttpStubReply, reply);
    QFETCH(QString, expected);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    m_cloud->script("GET", "/Saw", reply);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_log->count(QtWarningMsg, expected), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "Checking key failed for 1 machines"), 1);
    QCOMPARE(target->permission("Saw"), Ostrel::Undecided);
    QCOMPARE(target->heldDatasets("Saw"), 1);
}

void tst_OstrelPermissions::slowQuestionDoesNotStarveOtherMachines()
{
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()},
                                         {"key", QString::fromUtf8(c_testKey)},
                                         {"timeout", "1"}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    // Edger's questions outlast their time limit, and each may be asked again once it ended;
    // the other machines are asked beside them, as many at once as the bound lets.
    target->setPermissionRecheckInterval(500);
    HttpStubReply silent;
    silent.delayMs = 3000;
    m_cloud->script("GET", "/Edger", silent, -1);
    send(target, "Edger", state(1));
    const int others = 16;
    for (int i = 1; i <= others; ++i)
        send(target, QStringLiteral("Saw%1").arg(i), state(100 + i));
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(101, 100 + others));
    QVERIFY(m_cloud->requests("GET").at(0).target.endsWith("/Edger"));
    QCOMPARE(target->heldDatasets("Edger"), 1);
    // Eight for new machines, four for those asked again.
    QVERIFY(target->openQuestions() <= 12);
}

void tst_OstrelPermissions::questionsRunSideBySideWithinTheirBound()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    HttpStubReply held;
    held.held = true;
    held.body = R"({"enabled":true})";
    m_cloud->script("GET", "/isEnabled/", held, -1);
    const int machines = 24;
    for (int i = 1; i <= machines; ++i)
        send(target, QStringLiteral("M%1").arg(i), state(i));
    // Eight new machines are asked at once, and no more.
    CORVANE_TRY_COMPARE(m_cloud->count("GET"), 8);
    QCOMPARE(target->openQuestions(), 8);
    // Unanswered for a second, they give their places to the next new machines and are asked
    // again four at a time: never more than twelve questions at once.
    CORVANE_TRY_VERIFY(m_cloud->count("GET") >= machines + 4);
    QVERIFY2(target->openQuestions() <= 12, qPrintable(QString::number(target->openQuestions())));
    m_cloud->server().releaseHeld();
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(1, machines));
    QCOMPARE(target->openQuestions(), 0);
}

void tst_OstrelPermissions::newMachinesAreAskedBesideUnansweredOnes()
{
    Ostrel* target = readyTarget(30);
    QVERIFY(target);
    // Sixteen machines whose questions the cloud never answers, then new machines it answers at
    // once: each new machine is asked within a second, its row stored right after.
    HttpStubReply never;
    never.held = true;
    never.body = R"({"enabled":true})";
    for (int i = 0; i < 16; ++i) {
        m_cloud->script("GET", QStringLiteral("/Silent%1").arg(i).toUtf8(), never, -1);
        send(target, QStringLiteral("Silent%1").arg(i), state(i));
    }
    CORVANE_TRY_COMPARE(m_cloud->count("GET"), 8);
    QElapsedTimer took;
    took.start();
    for (int i = 1; i <= 4; ++i)
        send(target, QStringLiteral("New%1").arg(i), state(100 + i));
    for (int i = 1; i <= 4; ++i)
        CORVANE_TRY_COMPARE(storedStates(*m_cloud, QStringLiteral("New%1").arg(i)),
                            QSet<int>({100 + i}));
    // A second for the unanswered questions to give their places up, and the questions and rows
    // themselves; the time limit of 30 s is far off.
    QVERIFY2(took.elapsed() < 15000, qPrintable(QString::number(took.elapsed())));
    // Those given up are asked again, four at a time beside the new ones.
    QVERIFY(target->openQuestions() <= 12);
    m_cloud->server().releaseHeld();
}

void tst_OstrelPermissions::heldDatasetsKeepTheirArrivalTime()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    HttpStubReply slow;
    slow.held = true;
    slow.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Saw", slow);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QTimer::singleShot(100, this, [&] {
        send(target, "Saw", state(2));
        // The answer comes well after the dataset, whenever this runs.
        QTimer::singleShot(1100, this, [this] { m_cloud->server().releaseHeld(); });
    });
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(target->permission("Saw"), Ostrel::Allowed);
    const QDateTime released = QDateTime::currentDateTimeUtc();
    CORVANE_TRY_COMPARE(m_cloud->rows().size(), 2);
    QList<QDateTime> stamps;
    for (const QByteArray& body : m_cloud->rows()) {
        const QJsonObject envelope = QJsonDocument::fromJson(body).object();
        QDateTime stamp =
            QDateTime::fromString(envelope.value("timestamp").toString(), Ostrel::c_datetimeFormat);
        stamp.setTimeSpec(Qt::UTC);
        stamps.append(stamp);
    }
    std::sort(stamps.begin(), stamps.end());
    // Each row carries the time its dataset came in, not the time of the answer.
    QVERIFY2(stamps.first() >= before.addMSecs(-1) && stamps.last() < released.addMSecs(-1000),
             qPrintable(stamps.first().toString(Qt::ISODateWithMs) + " " +
                        stamps.last().toString(Qt::ISODateWithMs)));
    QVERIFY(before.msecsTo(stamps.last()) >= 90);
}

void tst_OstrelPermissions::releasedDatasetsWaitForFreeSlots_data()
{
    QTest::addColumn<int>("window");
    QTest::newRow("sixteen at a time") << 16;
    QTest::newRow("one at a time") << 1;
}

void tst_OstrelPermissions::releasedDatasetsWaitForFreeSlots()
{
    QFETCH(int, window);
    Ostrel* target = readyTarget();
    QVERIFY(target);
    target->uploadQueue()->setMaxInFlight(window);
    HttpStubReply slow;
    slow.held = true;
    slow.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Saw", slow);
    // The first rows are answered late, so those in flight stay in flight while they are
    // counted.
    HttpStubReply late;
    late.status = 201;
    late.delayMs = 2000;
    m_cloud->script("PUT", "/api", late, window);
    const int count = 40;
    for (int i = 1; i <= count; ++i)
        send(target, "Saw", state(i));
    m_cloud->server().releaseHeld();
    CORVANE_TRY_COMPARE(target->permission("Saw"), Ostrel::Allowed);
    // Released together, the rows go out no more at a time than the window holds.
    const int running = target->uploadQueue()->running();
    QVERIFY2(running > 0 && running <= window, qPrintable(QString::number(running)));
    QCOMPARE(target->uploadQueue()->held(), count - running);
    // A dataset that comes now goes behind the released ones.
    send(target, "Saw", state(count + 1));
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(1, count + 1));
    QCOMPARE(m_cloud->rows().size(), count + 1);
    if (window == 1) {
        QList<int> order;
        for (const QByteArray& body : m_cloud->rows())
            order.append(
                QJsonDocument::fromJson(body).object().value("data").toArray().at(1).toInt());
        QList<int> expected;
        for (int i = 1; i <= count + 1; ++i)
            expected.append(i);
        QCOMPARE(order, expected);
    }
    QCOMPARE(m_log->count(QtWarningMsg, "reachable"), 0);
}

void tst_OstrelPermissions::fetchedKeyUsesCachedAnswerBetweenRechecks()
{
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    QDateTime now = QDateTime::currentDateTime();
    target->setClock([&] { return now; });
    for (int i = 1; i <= 3; ++i)
        send(target, "Saw", state(i));
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(1, 3));
    QCOMPARE(m_cloud->requests("GET").size(), 2);

    // Ten seconds on, the next dataset renews the answer; nine seconds after that, it holds.
    now = now.addSecs(10);
    m_cloud->setMachineEnabled("Saw", false);
    send(target, "Saw", state(4));
    CORVANE_TRY_COMPARE(target->permission("Saw"), Ostrel::NotAllowed);
    QCOMPARE(m_cloud->requests("GET").size(), 3);
    now = now.addSecs(9);
    m_cloud->setMachineEnabled("Saw", true);
    send(target, "Saw", state(5));
    QCOMPARE(m_cloud->requests("GET").size(), 3);
    // A clock set back counts by its distance too.
    now = now.addSecs(-30);
    send(target, "Saw", state(6));
    CORVANE_TRY_COMPARE(m_cloud->requests("GET").size(), 4);
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), QSet<int>({1, 2, 3, 6}));
}

void tst_OstrelPermissions::nestedWaitKeepsAnAnswerThatCame()
{
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()},
                                         {"key", QString::fromUtf8(c_testKey)},
                                         {"timeout", "1"}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    m_cloud->script("GET", "/Saw",
                    HttpStubReply{200, R"({"enabled":true})", {}, 200, false, false, {}, true});
    m_cloud->script("GET", "/Planer",
                    HttpStubReply{200, R"({"enabled":true})", {}, 3000, false, false, {}});
    // A question asked inside the wait for Saw outlasts Saw's own time limit; Saw's answer,
    // which came long before, must still count when the outer wait resumes.
    bool innerOk = true;
    // Saw's answer is held until the inner question is under way.
    QTimer::singleShot(50, this, [&] {
        m_cloud->server().releaseHeld();
        target->isEnabled("Planer", &innerOk);
    });
    bool outerOk = false;
    const bool enabled = target->isEnabled("Saw", &outerOk);
    QVERIFY(!innerOk);
    QVERIFY(outerOk);
    QVERIFY(enabled);
    // Whichever ends the inner question first, libcurl's limit or the wait's, says so once.
    QCOMPARE(m_log->count(QtWarningMsg, "Checking key failed."), 1);
}

void tst_OstrelPermissions::recheckKeepsItsDatasetsTimeAndPlace()
{
    // A fetched key: the answer about a machine is renewed every ten seconds.
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    QDateTime now(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    target->setClock([&] { return now; });
    // One upload at a time, so the rows reach the cloud in the order they start.
    target->uploadQueue()->setMaxInFlight(1);
    send(target, "Saw", state(1));
    CORVANE_TRY_COMPARE(m_cloud->rows().size(), 1);

    // The dataset that starts the renewal waits for its answer; one that comes meanwhile goes
    // behind it.
    now = now.addSecs(10);
    HttpStubReply slow;
    slow.held = true;
    slow.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Saw", slow);
    QTimer::singleShot(50, this, [&] {
        now = now.addSecs(1);
        send(target, "Saw", state(3));
        m_cloud->server().releaseHeld();
    });
    send(target, "Saw", state(2));
    CORVANE_TRY_COMPARE(m_cloud->rows().size(), 3);
    QCOMPARE(m_cloud->requests("GET").size(), 3);
    QStringList rows;
    for (const QByteArray& body : m_cloud->rows()) {
        const QJsonObject envelope = QJsonDocument::fromJson(body).object();
        rows.append(QStringLiteral("%1 at %2")
                        .arg(QString::number(envelope.value("data").toArray().at(1).toInt()),
                             envelope.value("timestamp").toString()));
    }
    QCOMPARE(rows, QStringList({"1 at 2026-03-01 08:00:00.000", "2 at 2026-03-01 08:00:10.000",
                                "3 at 2026-03-01 08:00:11.000"}));
}

void tst_OstrelPermissions::stopWhileAskingIsNoTimeout()
{
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()},
                                         {"key", QString::fromUtf8(c_testKey)},
                                         {"timeout", "60"}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    QVERIFY(ok);
    HttpStubReply slow;
    slow.delayMs = 50000;
    slow.body = R"({"enabled":true})";
    m_cloud->script("GET", "/Saw", slow);
    // As in the program: a dataset comes in on the application's event loop, and while its
    // machine's question is open the application is told to quit, which ends every loop.
    QTimer::singleShot(0, this, [&] { send(target, "Saw", state(1)); });
    QTimer askedYet;
    connect(&askedYet, &QTimer::timeout, this, [&] {
        if (m_cloud->requests("GET").isEmpty())
            return;
        askedYet.stop();
        QCoreApplication::quit();
    });
    askedYet.start(10);
    // Only a safety net: the loop ends long before.
    QTimer::singleShot(CorvaneTest::deadline(), qApp, &QCoreApplication::quit);
    QCoreApplication::exec();

    QCOMPARE(target->permission("Saw"), Ostrel::Undecided);
    QCOMPARE(target->heldDatasets("Saw"), 1);
    QCOMPARE(target->openQuestions(), 1);
    m_target.reset();
    QCOMPARE(m_log->count("timeouted"), 0);
    QCOMPARE(m_log->count(QtWarningMsg, "Checking key failed"), 0);
    QCOMPARE(m_log->count(QtInfoMsg, "Asking about Saw given up: stopping"), 1);
    QCOMPARE(m_log->count(QtWarningMsg, "1 datasets still waiting for their machine's permission"),
             1);
}

void tst_OstrelPermissions::answersOfManyMachinesAreBounded()
{
    Ostrel* target = readyTarget();
    QVERIFY(target);
    const int bound = 50;
    target->setKnownMachines(bound);
    // Machine names come from outside: more of them than answers are kept.
    const int machines = 4 * bound;
    for (int i = 0; i < machines; ++i)
        send(target, QStringLiteral("M%1").arg(i), state(i));
    CORVANE_TRY_COMPARE(uploadedStates(*m_cloud), range(0, machines - 1));
    QCOMPARE(target->knownMachines(), bound);
    // The first answer that came goes first; the first eight questions run side by side, so
    // on a busy machine it may be another of theirs than M0's.
    const QRegularExpression forgetting(
        QStringLiteral("^\"More than 50 machines known; forgetting the oldest answers, first "
                       "about M[0-7], whose machines are asked again\"$"));
    QCOMPARE(m_log->count(QtWarningMsg, "More than 50 machines known"), 1);
    QVERIFY2(
        forgetting.match(m_log->lines(QtWarningMsg).filter("More than 50").value(0)).hasMatch(),
        qPrintable(m_log->lines(QtWarningMsg).filter("More than 50").value(0)));
    // A machine forgotten is asked again, and its data still arrives.
    const int questions = m_cloud->count("GET");
    send(target, "M0", state(1000));
    CORVANE_TRY_COMPARE(storedStates(*m_cloud, "M0"), QSet<int>({0, 1000}));
    QCOMPARE(m_cloud->count("GET"), questions + 1);
    // The count is told once no answer was forgotten for a while, or at the stop.
    m_target.reset();
    QCOMPARE(m_log->count(QtWarningMsg,
                          QStringLiteral("Forgot %1 machines' answers").arg(machines + 1 - bound)),
             1);
}

QTEST_GUILESS_MAIN(tst_OstrelPermissions)
#include "tst_ostrelpermissions.moc"
