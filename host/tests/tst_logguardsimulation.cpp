// The log guard in virtual time against floods from every outside input (LwJson messages, the
// cloud's answers and error pages, DQP devices and events, PLC errors), with words with and
// without digits, at every rate, in every category, stopped cleanly or by the stop's deadline:
// generated cases by the thousand, and the shapes that once hid what mattered. The promises each
// case is judged by are in tests/support/logfloods/logfloods.h.
//
// CORVANE_LOGGUARD_CASES and CORVANE_LOGGUARD_SEED run more cases or others; a failing case
// prints its seed and the smallest case that still fails. The benchmark log_guard runs many
// more.
#include "tests/support/logfloods/logfloods.h"

#include <QTest>

using LogFloods::Case;
using LogFloods::Input;
using LogFloods::Source;
using LogFloods::Words;

namespace {

// The place of the table with that file and line.
int place(const char* file, int line)
{
    const std::vector<LogFloods::Place>& places = LogFloods::places();
    for (size_t n = 0; n < places.size(); ++n) {
        if (qstrcmp(places[n].file, file) == 0 && places[n].line == line)
            return int(n);
    }
    qFatal("no place %s:%d", file, line);
    return -1;
}

Case shape(std::vector<Source> sources, qint64 stopMs, bool deadline = false)
{
    Case flood;
    flood.seed = 1;
    flood.sources = std::move(sources);
    flood.stopMs = stopMs;
    flood.deadline = deadline;
    return flood;
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestLogGuardSimulation : public QObject
{
    Q_OBJECT

private slots:
    void generatedFloods()
    {
        const int cases = qEnvironmentVariableIsSet("CORVANE_LOGGUARD_CASES")
                              ? qEnvironmentVariableIntValue("CORVANE_LOGGUARD_CASES")
                              : 2000;
        const quint32 first = qEnvironmentVariableIsSet("CORVANE_LOGGUARD_SEED")
                                  ? quint32(qEnvironmentVariableIntValue("CORVANE_LOGGUARD_SEED"))
                                  : 1;
        qint64 offered = 0;
        qint64 accountLines = 0;
        for (quint32 seed = first; seed < first + quint32(cases); ++seed) {
            const Case flood = LogFloods::generate(seed);
            const LogFloods::Result result = LogFloods::check(flood);
            if (!result.failure.isEmpty()) {
                const Case smallest = LogFloods::shrink(flood);
                QFAIL(qPrintable(QStringLiteral("seed %1: %2\nthe smallest case that fails: "
                                                "%3\n%4")
                                     .arg(seed)
                                     .arg(result.failure, LogFloods::describe(smallest),
                                          LogFloods::check(smallest).failure)));
            }
            offered += result.offered;
            accountLines += result.accountLines;
        }
        qInfo("%d cases, %lld lines, %lld of them account lines", cases, offered, accountLines);
    }

    // The shapes that hid what mattered when a line's kind came from its text.
    void knownShapes_data()
    {
        QTest::addColumn<Case>("flood");
        // Lines written in all at most, summaries included; -1 where the promises say enough.
        QTest::addColumn<int>("mostWritten");

        const int keyFor = place("plugins/ostrel/ostrel.cpp", 330);
        const int asking = place("plugins/ostrel/ostrel.cpp", 314);
        const int refused = place("plugins/ostrel/uploadqueue.cpp", 207);
        const int holding = place("plugins/ostrel/holdlines.cpp", 145);
        const int queueHeld = place("plugins/ostrel/holdlines.cpp", 76);
        const int errorPage = place("plugins/ostrel/cloudrequest.cpp", 103);
        const int noSerial = place("plugins/lwdqp/lwdqp.cpp", 314);
        const int unknownTable = place("plugins/lwjson/lwjson.cpp", 135);
        const int plcRead = place("plugins/lws7/s7machine.cpp", 320);
        const int plcParts = place("plugins/lws7/s7machine.cpp", 325);
        const int plcLost = place("plugins/lws7/s7machine.cpp", 256);
        const int plcBack = place("plugins/lws7/s7machine.cpp", 277);

        // 400 machine names at 40/s to a cloud that answers 503: the hold lines and the stop's
        // count are written.
        for (const Words words : {Words::Letters, Words::Digits}) {
            QTest::addRow("400 names %s at 40/s on a refusing cloud",
                          words == Words::Letters ? "without digits" : "with digits")
                << shape({{asking, words, 40, 0, 10000},
                          {keyFor, words, 40, 500, 10000},
                          {holding, words, 0.2, 2000, 20000},
                          {queueHeld, words, 0.1, 5000, 20000}},
                         20000)
                << -1;
        }
        QTest::newRow("an error page that differs by one word")
            << shape({{errorPage, Words::Page, 50, 0, 30000}}, 31000) << -1;
        QTest::newRow("DQP devices without digits, stopped by the deadline")
            << shape({{noSerial, Words::Letters, 100, 0, 20000}}, 21000, true) << -1;
        // An honest machine's last four refusals behind a flood of names.
        QTest::newRow("an honest machine's refusals behind a flood")
            << shape({{keyFor, Words::Letters, 300, 0, 15000},
                      {refused, Words::Digits, 0.3, 1000, 13000}},
                     16000)
            << -1;
        // 100,000 messages without a table: 100 lines and a summary each 10 s, and the stop's line.
        QTest::newRow("100,000 refused messages")
            << shape({{unknownTable, Words::Page, 2000, 0, 50000}}, 50000) << 106;
        // A PLC failing every read beside another that comes back: the back line is written.
        QTest::newRow("a PLC back beside a failing one")
            << shape({{plcRead, Words::Letters, 50, 0, 30000, 1, 1},
                      {plcBack, Words::Digits, 0.1, 5000, 20000, 2, 1}},
                     30000)
            << -1;
        // One PLC's part fails again and again; another PLC's parts fail and come back, told at
        // the same place in the poller: every line of the other PLC is written.
        QTest::newRow("a PLC's parts beside another PLC's flood of them")
            << shape({{plcParts, Words::Letters, 50, 0, 30000, 1, 1},
                      {plcParts, Words::Digits, 0.2, 2000, 25000, 2, 1}},
                     30000)
            << -1;
        // 80 PLCs lost at once and back at once: every line is written, 80 at each place.
        QTest::newRow("80 PLCs lost and back at once")
            << shape({{plcLost, Words::Letters, 800, 1000, 100, 0, 80},
                      {plcBack, Words::Letters, 800, 20000, 100, 0, 80}},
                     30000)
            << 160;
    }

    void knownShapes()
    {
        QFETCH(Case, flood);
        QFETCH(int, mostWritten);
        const LogFloods::Result result = LogFloods::check(flood);
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
        if (mostWritten >= 0)
            QVERIFY2(result.written + result.summaries <= mostWritten,
                     qPrintable(QStringLiteral("%1 lines and %2 summaries")
                                    .arg(result.written)
                                    .arg(result.summaries)));
    }
};

QTEST_GUILESS_MAIN(TestLogGuardSimulation)
#include "tst_logguardsimulation.moc"
