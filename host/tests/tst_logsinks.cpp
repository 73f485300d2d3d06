#include "host/logcli.h"
#include "host/logfile.h"
#include "host/logguard.h"
#include "host/messagehandler.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSinkTest, "sinktest")

namespace {

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class TestLogSinks : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QDateTime clock;
    QMessageLogContext coreContext{nullptr, 0, nullptr, "core"};

    std::unique_ptr<LogFile> makeSink(const QVariantMap& section)
    {
        auto sink = std::make_unique<LogFile>();
        sink->setClock([this] { return clock; });
        QVariantMap configuration{{QStringLiteral("logfile"), section}};
        sink->configure(&configuration);
        return sink;
    }

    QVariantMap section(const QString& name, const QVariant& maxSize = QVariant())
    {
        QVariantMap map{
            {QStringLiteral("filename"), dir.filePath(name + QStringLiteral(".log"))},
            {QStringLiteral("oldcopy"), dir.filePath(name + QStringLiteral(".[date].old"))}};
        if (maxSize.isValid())
            map.insert(QStringLiteral("maxSize"), maxSize);
        return map;
    }

private slots:
    void init() { clock = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)); }

    void fileLineFormat_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("expected");
        QTest::newRow("debug") << int(QtDebugMsg) << "2026-03-04 05:06:07 DEBUG core: hello %1\n";
        QTest::newRow("info") << int(QtInfoMsg) << "2026-03-04 05:06:07 INFO core: hello %1\n";
        QTest::newRow("warning") << int(QtWarningMsg)
                                 << "2026-03-04 05:06:07 WARNING core: hello %1\n";
        QTest::newRow("critical") << int(QtCriticalMsg)
                                  << "2026-03-04 05:06:07 CRITICAL core: hello %1\n";
    }

    void fileLineFormat()
    {
        QFETCH(int, type);
        QFETCH(QString, expected);
        auto sink = makeSink(section(QString::fromLatin1(QTest::currentDataTag())));
        // A "%1" from a peer must stay as it is.
        sink->write(QtMsgType(type), coreContext, QStringLiteral("hello %1"));
        QCOMPARE(readFile(dir.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".log")),
                 expected);
    }

    void consoleLineFormat_data()
    {
        QTest::addColumn<QByteArray>("category");
        QTest::addColumn<QString>("expected");
        QTest::newRow("short category")
            << QByteArray("core")
            << QString(" 05:06:07     INFO                core say \\\"hi\\\" %1\n");
        QTest::newRow("25 characters")
            << QByteArray("abcdefghijklmnopqrstuvwxy")
            << QString(" 05:06:07     INFOabcdefghijklmnopqrstuvwxy say \\\"hi\\\" %1\n");
        QTest::newRow("no category")
            << QByteArray()
            << QString(" 05:06:07     INFO                     say \\\"hi\\\" %1\n");
    }

    void consoleLineFormat()
    {
        QFETCH(QByteArray, category);
        QFETCH(QString, expected);
        const QString line = LogCli::line(QTime(5, 6, 7), QtInfoMsg,
                                          category.isNull() ? nullptr : category.constData(),
                                          QStringLiteral("say \\\"hi\\\" %1"));
        QCOMPARE(line, expected);
    }

    // A plain message may hold a line break or a terminal's control sequence (text a caller did
    // not escape, one of Qt's own warnings): both sinks still write it as one line, so it cannot
    // forge a line of its own nor steer the console.
    void oneMessageIsOneLine_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        QTest::newRow("line feed")
            << QStringLiteral("got x\n2026-03-04 05:06:07 WARNING ostrel: forged")
            << QStringLiteral("got x\\n2026-03-04 05:06:07 WARNING ostrel: forged");
        QTest::newRow("carriage return and tab")
            << QStringLiteral("a\rb\tc") << QStringLiteral("a\\rb\\tc");
        QTest::newRow("terminal sequence")
            << QStringLiteral("a\x1b[2Jb\x7f") << QStringLiteral("a\\u001B[2Jb\\u007F");
        QTest::newRow("separators some viewers break at")
            << QStringLiteral("a\u2028b\u2029c\u0085d")
            << QStringLiteral("a\\u2028b\\u2029c\\u0085d");
        // What the debug stream escaped already is written as it stands.
        QTest::newRow("quoted message")
            << QStringLiteral("\"say \\\"hi\\\" \\n\"") << QStringLiteral("\"say \\\"hi\\\" \\n\"");
    }

    void oneMessageIsOneLine()
    {
        QFETCH(QString, message);
        QFETCH(QString, written);
        const QString name = QStringLiteral("oneline-") + QTest::currentDataTag();
        {
            auto sink = makeSink(section(name));
            sink->write(QtWarningMsg, coreContext, message);
        }
        QCOMPARE(readFile(dir.filePath(name + ".log")),
                 QStringLiteral("2026-03-04 05:06:07 WARNING core: %1\n").arg(written));
        QCOMPARE(LogCli::line(QTime(5, 6, 7), QtWarningMsg, "core", message),
                 QStringLiteral(" 05:06:07  WARNING                core %1\n").arg(written));
    }

    void startMovesPreviousLogAside()
    {
        const QVariantMap config = section(QStringLiteral("start"));
        writeFile(dir.filePath("start.log"), "previous run\n");
        writeFile(dir.filePath("start.2026-03-04.old"), "older run\n");
        auto sink = makeSink(config);
        QCOMPARE(readFile(dir.filePath("start.2026-03-04.old")), QStringLiteral("previous run\n"));
        QCOMPARE(readFile(dir.filePath("start.log")), QString());
    }

    void renewsAtSizeLimit()
    {
        auto sink = makeSink(section(QStringLiteral("limit"), QStringLiteral("100")));
        const QString message(40, QLatin1Char('x'));
        for (int i = 0; i < 3; ++i)
            sink->write(QtInfoMsg, coreContext, message);
        QCOMPARE(readFile(dir.filePath("limit.log")).count(QLatin1Char('\n')), 1);
        QCOMPARE(readFile(dir.filePath("limit.2026-03-04.old")).count(QLatin1Char('\n')), 2);
    }

    void datedCopies()
    {
        auto sink = makeSink(section(QStringLiteral("dated"), QStringLiteral("10")));
        sink->write(QtInfoMsg, coreContext, QStringLiteral("first message"));
        sink->write(QtInfoMsg, coreContext, QStringLiteral("second message"));
        sink->write(QtInfoMsg, coreContext, QStringLiteral("third message"));
        // Same day: only the later copy of that day is kept.
        QVERIFY(readFile(dir.filePath("dated.2026-03-04.old")).contains("second message"));
        clock = clock.addDays(1);
        sink->write(QtInfoMsg, coreContext, QStringLiteral("fourth message"));
        QVERIFY(readFile(dir.filePath("dated.2026-03-04.old")).contains("second message"));
        QVERIFY(readFile(dir.filePath("dated.2026-03-05.old")).contains("third message"));
        QVERIFY(readFile(dir.filePath("dated.log")).contains("fourth message"));
    }

    void maxSizeValues_data()
    {
        QTest::addColumn<QVariant>("maxSize");
        QTest::addColumn<int>("linesInFile");
        QTest::addColumn<bool>("warned");
        QTest::newRow("zero renews at every message") << QVariant("0") << 1 << false;
        // Not a number would give 0 and destroy the logs: the default applies instead.
        QTest::newRow("not a number keeps the default") << QVariant("lots") << 3 << true;
        QTest::newRow("absent") << QVariant() << 3 << false;
    }

    void maxSizeValues()
    {
        QFETCH(QVariant, maxSize);
        QFETCH(int, linesInFile);
        QFETCH(bool, warned);
        const QString name =
            QStringLiteral("size%1").arg(QTest::currentDataTag()).remove(QLatin1Char(' '));
        LogCapture capture;
        auto sink = makeSink(section(name, maxSize));
        for (int i = 0; i < 3; ++i)
            sink->write(QtInfoMsg, coreContext, QStringLiteral("message %1").arg(i));
        QCOMPARE(readFile(dir.filePath(name + ".log")).count(QLatin1Char('\n')), linesInFile);
        QCOMPARE(capture.count("is not a number"), warned ? 1 : 0);
    }

    void createsMissingDirectories()
    {
        QVariantMap config{{QStringLiteral("filename"), dir.filePath("a/b/c/deep.log")},
                           {QStringLiteral("oldcopy"), dir.filePath("a/b/c/deep.old")}};
        auto sink = makeSink(config);
        sink->write(QtInfoMsg, coreContext, QStringLiteral("deep"));
        QVERIFY(readFile(dir.filePath("a/b/c/deep.log")).contains("deep"));
    }

    void unopenableFileIsReportedOnce()
    {
        writeFile(dir.filePath("blocker"), "a file where a folder should be");
        QVariantMap config{{QStringLiteral("filename"), dir.filePath("blocker/x.log")},
                           {QStringLiteral("oldcopy"), dir.filePath("blocker/x.old")}};
        LogCapture capture;
        auto sink = makeSink(config);
        for (int i = 0; i < 5; ++i)
            sink->write(QtInfoMsg, coreContext, QStringLiteral("lost"));
        QCOMPARE(capture.count("Creating"), 1);
        QCOMPARE(capture.count("Opening the log file"), 1);
        QCOMPARE(capture.entries().size(), 2);
    }

    void unopenableFileIsTriedAgainAtSizeLimit()
    {
        writeFile(dir.filePath("later"), "a file where a folder should be");
        QVariantMap config{{QStringLiteral("filename"), dir.filePath("later/x.log")},
                           {QStringLiteral("oldcopy"), dir.filePath("later/x.old")},
                           {QStringLiteral("maxSize"), QStringLiteral("10")}};
        LogCapture capture;
        auto sink = makeSink(config);
        sink->write(QtInfoMsg, coreContext, QStringLiteral("aaaa"));
        sink->write(QtInfoMsg, coreContext, QStringLiteral("bbbb"));
        // The obstacle goes away; the message that passes the limit opens the file, after a
        // line that counts what is missing.
        QVERIFY(QFile::remove(dir.filePath("later")));
        sink->write(QtInfoMsg, coreContext, QStringLiteral("cccc"));
        QCOMPARE(readFile(dir.filePath("later/x.log")),
                 QStringLiteral("2026-03-04 05:06:07 WARNING logfile: 2 messages are missing from "
                                "the log file: it could not be written from 2026-03-04 05:06:07 "
                                "on\n2026-03-04 05:06:07 INFO core: cccc\n"));
    }

    // Without a descriptor left the file cannot be opened (a renewal frees the file's own first,
    // but another thread may take it meanwhile): that is told once, the lines meanwhile are
    // counted, and once descriptors are free again the file is opened at the next line, within
    // a second, without waiting for the next renewal.
    void fileRecoversWhenDescriptorsRunOut()
    {
        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
        std::vector<int> fillers;
        LogCapture capture("logfile");
        std::unique_ptr<LogFile> sink;
        {
            const auto restore = qScopeGuard([&] {
                for (const int fd : fillers)
                    ::close(fd);
                ::setrlimit(RLIMIT_NOFILE, &before);
            });
            // Few enough to take them all quickly.
            rlimit low = before;
            low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                fillers.push_back(fd);
            QCOMPARE(errno, EMFILE);

            sink = makeSink(section(QStringLiteral("descriptors")));
            sink->write(QtInfoMsg, coreContext, QStringLiteral("lost"));
            clock = clock.addSecs(1);
            sink->write(QtInfoMsg, coreContext, QStringLiteral("lost too, tried again"));
        }
        QCOMPARE(capture.count("Opening the log file"), 1);
        QVERIFY2(capture.entries().first().message.contains("Too many open files"),
                 qPrintable(capture.entries().first().message));

        sink->write(QtInfoMsg, coreContext, QStringLiteral("still within the second"));
        clock = clock.addSecs(1);
        sink->write(QtInfoMsg, coreContext, QStringLiteral("after"));
        QCOMPARE(readFile(dir.filePath("descriptors.log")),
                 QStringLiteral("2026-03-04 05:06:09 WARNING logfile: 3 messages are missing from "
                                "the log file: it could not be written from 2026-03-04 05:06:07 "
                                "on\n2026-03-04 05:06:09 INFO core: after\n"));
        QCOMPARE(capture.entries().size(), 1);
    }

    // A full disk, played by a file size limit: a line cut short is ended before the next one,
    // the lines that could not be written are counted, and the first line that gets through
    // again says how many are missing.
    void fileRecoversWhenWritesFail()
    {
        auto sink = makeSink(section(QStringLiteral("full")));
        sink->write(QtInfoMsg, coreContext, QStringLiteral("before"));
        const QString path = dir.filePath("full.log");
        const qint64 size = QFileInfo(path).size();

        rlimit before{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        LogCapture capture("logfile");
        {
            // Past the limit a write fails with EFBIG instead of ending the process.
            const auto previous = std::signal(SIGXFSZ, SIG_IGN);
            const auto restore = qScopeGuard([&] {
                ::setrlimit(RLIMIT_FSIZE, &before);
                std::signal(SIGXFSZ, previous);
            });
            rlimit full = before;
            full.rlim_cur = rlim_t(size + 40);
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &full), 0);
            sink->write(QtInfoMsg, coreContext, QStringLiteral("cut short by the full disk"));
            sink->write(QtInfoMsg, coreContext, QStringLiteral("not written at all"));
        }
        QCOMPARE(capture.count("Writing the log file"), 1);
        QVERIFY2(capture.entries().first().message.contains("File too large"),
                 qPrintable(capture.entries().first().message));

        sink->write(QtInfoMsg, coreContext, QStringLiteral("after"));
        QCOMPARE(readFile(path),
                 QStringLiteral("2026-03-04 05:06:07 INFO core: before\n"
                                "2026-03-04 05:06:07 INFO core: cut short\n"
                                "2026-03-04 05:06:07 WARNING logfile: 2 messages are missing from "
                                "the log file: it could not be written from 2026-03-04 05:06:07 "
                                "on\n2026-03-04 05:06:07 INFO core: after\n"));
        QCOMPARE(capture.entries().size(), 1);
    }

    void fileTakenAwayIsBegunAnew_data()
    {
        QTest::addColumn<QString>("takeAway");
        QTest::newRow("file removed") << "file";
        QTest::newRow("folder removed") << "folder";
        QTest::newRow("file moved away") << "moved";
    }

    // Lines written into a file nobody can reach any more are lost: a removed file is begun
    // anew at the next line, one moved away (whose lines are still read where it went) within a
    // second, and its first line says why.
    void fileTakenAwayIsBegunAnew()
    {
        QFETCH(QString, takeAway);
        const QString folder = dir.filePath("away-" + takeAway);
        const QString path = folder + "/x.log";
        QVariantMap config{{QStringLiteral("filename"), path},
                           {QStringLiteral("oldcopy"), folder + "/x.old"}};
        auto sink = makeSink(config);
        sink->write(QtInfoMsg, coreContext, QStringLiteral("before"));
        if (takeAway == "file")
            QVERIFY(QFile::remove(path));
        else if (takeAway == "folder")
            QVERIFY(QDir(folder).removeRecursively());
        else
            QVERIFY(QFile::rename(path, folder + "/elsewhere.log"));

        sink->write(QtInfoMsg, coreContext, QStringLiteral("within the second"));
        clock = clock.addSecs(1);
        sink->write(QtInfoMsg, coreContext, QStringLiteral("after"));
        const QString begunAnew = QStringLiteral("WARNING logfile: The log file %1 was removed or "
                                                 "moved away; it is begun anew\n")
                                      .arg(path);
        if (takeAway == "moved") {
            QCOMPARE(readFile(path),
                     "2026-03-04 05:06:08 " + begunAnew + "2026-03-04 05:06:08 INFO core: after\n");
            QVERIFY(readFile(folder + "/elsewhere.log").contains("INFO core: within the second"));
        } else {
            QCOMPARE(readFile(path), "2026-03-04 05:06:07 " + begunAnew +
                                         "2026-03-04 05:06:07 INFO core: within the second\n"
                                         "2026-03-04 05:06:08 INFO core: after\n");
        }
    }

    void failedMoveIsReportedOnce()
    {
        // The copy's folder is missing, so neither rename nor copy can keep the previous log.
        QVariantMap config{{QStringLiteral("filename"), dir.filePath("move.log")},
                           {QStringLiteral("oldcopy"), dir.filePath("missing/move.old")},
                           {QStringLiteral("maxSize"), QStringLiteral("0")}};
        writeFile(dir.filePath("move.log"), "previous\n");
        LogCapture capture;
        auto sink = makeSink(config);
        for (int i = 0; i < 3; ++i)
            sink->write(QtInfoMsg, coreContext, QStringLiteral("renewing"));
        QCOMPARE(capture.count("Keeping the previous log"), 1);
        QCOMPARE(readFile(dir.filePath("move.log")),
                 QStringLiteral("2026-03-04 05:06:07 INFO core: renewing\n"));
    }

    void manyThreadsWriteWholeLines()
    {
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        auto* sink = new LogFile;
        QVariantMap configuration{{QStringLiteral("logfile"), section(QStringLiteral("threads"))}};
        sink->configure(&configuration);
        // Each thread's lines are one kind: all of them are wanted here.
        MessageHandler::install(sink, nullptr, MessageHandler::Guard::Off);

        constexpr int threads = 8;
        constexpr int lines = 200;
        std::vector<std::unique_ptr<QThread>> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back(QThread::create([t] {
                const QString payload(100, QLatin1Char('a' + t));
                for (int i = 0; i < lines; ++i)
                    qCInfo(lcSinkTest).noquote()
                        << QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(payload);
            }));
            workers.back()->start();
        }
        for (auto& worker : workers)
            QVERIFY(worker->wait(CorvaneTest::deadline()));
        MessageHandler::remove();
        qInstallMessageHandler(previous);

        const QStringList written =
            readFile(dir.filePath("threads.log")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(written.size(), threads * lines);
        const QRegularExpression whole(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d INFO sinktest: thread (\\d) "
                           "line \\d+ ([a-h])\\2{99}$"));
        for (const QString& line : written) {
            const QRegularExpressionMatch match = whole.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            QCOMPARE(match.captured(2).at(0), QChar('a' + match.captured(1).toInt()));
        }
    }

    // The handler's guard holds back both sinks alike; the end of a burst is told to both, and
    // what is still held back when the handler goes is told before it goes.
    void guardHoldsBackAFlood()
    {
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        auto* sink = new LogFile;
        sink->setClock([this] { return clock; });
        QVariantMap configuration{{QStringLiteral("logfile"), section(QStringLiteral("guard"))}};
        sink->configure(&configuration);
        qint64 nowMs = 0;
        MessageHandler::setClock([&nowMs] { return nowMs; });
        MessageHandler::install(sink, nullptr);
        const auto restore = qScopeGuard([&] {
            MessageHandler::remove();
            MessageHandler::setClock({});
            qInstallMessageHandler(previous);
        });

        for (int i = 0; i < 250; ++i) {
            qCWarning(lcSinkTest) << QStringLiteral("peer 10.0.0.%1 sent \"%2\"").arg(i).arg(i * 7);
            if (i % 50 == 0)
                qCInfo(lcSinkTest) << "other kind";
        }
        nowMs += LogGuard::c_windowMs;
        MessageHandler::closeEndedBursts();
        for (int i = 0; i < 120; ++i)
            qCWarning(lcSinkTest) << "second burst";
        MessageHandler::remove();

        const QString log = readFile(dir.filePath("guard.log"));
        QCOMPARE(log.count(QStringLiteral("WARNING sinktest: \"peer 10.0.0.")), 100);
        QCOMPARE(log.count(QStringLiteral("INFO sinktest: other kind")), 5);
        QVERIFY2(log.contains(QStringLiteral(
                     "WARNING sinktest: 150 lines of one kind left out (more than 100 in 10 s), "
                     "the first: \"peer 10.0.0.100 sent \\\"700\\\"\"\n")),
                 qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("WARNING sinktest: second burst")), 100);
        QVERIFY2(log.endsWith(QStringLiteral(
                     "WARNING sinktest: 20 lines of one kind left out (more than 100 in 10 s), "
                     "the first: second burst\n")),
                 qPrintable(log.right(200)));
    }

    void removingSinksWhileThreadsLog()
    {
        const QtMessageHandler previous = qInstallMessageHandler(nullptr);
        auto* sink = new LogFile;
        sink->setClock([this] { return clock; });
        QVariantMap configuration{{QStringLiteral("logfile"), section(QStringLiteral("race"))}};
        sink->configure(&configuration);
        MessageHandler::install(sink, nullptr);

        QAtomicInt stop(0);
        QAtomicInt logged(0);
        std::vector<std::unique_ptr<QThread>> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back(QThread::create([&stop, &logged] {
                while (!stop.loadAcquire()) {
                    qCInfo(lcSinkTest) << "racing";
                    logged.fetchAndAddRelaxed(1);
                }
            }));
            workers.back()->start();
        }
        CORVANE_TRY_VERIFY(logged.loadRelaxed() > 1000);
        // A thread may be inside the handler right now; the sinks go away under its mutex.
        MessageHandler::remove();
        {
            // Takes what the threads still log until they have stopped.
            LogCapture rest;
            stop.storeRelease(1);
            for (auto& worker : workers)
                QVERIFY(worker->wait(CorvaneTest::deadline()));
        }
        qInstallMessageHandler(previous);
        QVERIFY(readFile(dir.filePath("race.log"))
                    .startsWith(QStringLiteral("2026-03-04 05:06:07 INFO sinktest: racing\n")));
    }
};

QTEST_GUILESS_MAIN(TestLogSinks)
#include "tst_logsinks.moc"
