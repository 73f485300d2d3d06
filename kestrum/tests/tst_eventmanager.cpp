/*
 * Exercises EventManager, a process-wide hub. Its static calls turn a source, message and message
 * type into one XML Log record, give it a running ID and pass it through a dispatch thread to the
 * signal of its kind. Records are caught with QSignalSpy or with connections. parse reads each
 * record back into a Record, so attribute order and escaped content can be compared exactly. All
 * tests share one hub, so order matters: initTestCase fixes the priority before the hub is first
 * created. Each test that changes logging, dispatching, the pending bound, the mask or the
 * priority puts it back.
 */
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

using Kestrum::EventManager;
using MessageType = EventManager::MessageType;
using Signal = void (EventManager::*)(const QString&);
using Maker = void (*)(const QString&, const QString&, MessageType);
using ElapsedMaker = void (*)(const QString&, qint64, const QString&, MessageType);

// Registers the enum so it can serve as a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(MessageType)

namespace {

// One Log record as parse reads it. attributeNames keeps the written order for checks, and
// attributes serves lookups. wellFormed stays false unless the text is a single closed Log
// element.
struct Record
{
    QStringList attributeNames;
    QMap<QString, QString> attributes;
    QString content; // children as written inside Log
    bool wellFormed = false;
};

// Reads the first element, and anything but Log yields the default Record. Children are copied
// token by token through a QXmlStreamWriter, so text comes out escaped again: x < y & z is stored
// as x &lt; y &amp; z.
Record parse(const QString& text)
{
    Record record;
    QXmlStreamReader reader(text);
    if (!reader.readNextStartElement() || reader.name() != QLatin1String("Log"))
        return record;
    for (const QXmlStreamAttribute& attribute : reader.attributes()) {
        record.attributeNames << attribute.name().toString();
        record.attributes.insert(attribute.name().toString(), attribute.value().toString());
    }
    QString content;
    QXmlStreamWriter writer(&content);
    // depth counts open elements, Log included. The end element that brings it to 0 is Log's own
    // and is not copied. For <Log><a/>x</Log>: start a makes 2, end a makes 1, x is copied, and
    // end Log makes 0 and stops the loop.
    int depth = 1;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isEndElement() && --depth == 0)
            break;
        if (reader.isStartElement())
            ++depth;
        writer.writeCurrentToken(reader);
    }
    record.content = content;
    // After Log's end, the next token must be the end of the document. A parse error or trailing
    // content leaves wellFormed false.
    reader.readNext();
    record.wellFormed = !reader.hasError() && reader.tokenType() == QXmlStreamReader::EndDocument;
    return record;
}

// Ties one record kind to its LOG_TYPE word, its signal for QSignalSpy, and its static overloads
// without and with an elapsed time. The pointer types pick the overload.
struct Kind
{
    const char* word;
    Signal signal;
    Maker maker;
    ElapsedMaker elapsedMaker;
};

// A row's position here is the kind column of record_data: 0 is information, 1 warning, 2
// critical, and so on.
const Kind c_kinds[] = {
    {"INFORMATION", QOverload<const QString&>::of(&EventManager::information),
     &EventManager::information, &EventManager::information},
    {"WARNING", QOverload<const QString&>::of(&EventManager::warning), &EventManager::warning,
     &EventManager::warning},
    {"CRITICAL", QOverload<const QString&>::of(&EventManager::critical), &EventManager::critical,
     &EventManager::critical},
    {"FATAL", QOverload<const QString&>::of(&EventManager::fatal), &EventManager::fatal,
     &EventManager::fatal},
    {"PROCESSING", QOverload<const QString&>::of(&EventManager::processing),
     &EventManager::processing, &EventManager::processing},
    {"FINISHED", QOverload<const QString&>::of(&EventManager::finished), &EventManager::finished,
     &EventManager::finished},
};

} // namespace

class TestEventManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The tests wait for the dispatch thread again and again, and beside CPU load a thread of
        // the idle class gets no turn for seconds; only the test of that class starts it there.
        EventManager::setInitialPriority(QThread::NormalPriority);
        // The hub is first asked for on a short-lived worker: it must still live on this thread.
        qint64 idBefore = -1;
        // currentID, called on the worker, is the first touch of the hub. 0 means no record has
        // been numbered yet.
        QThread* worker = QThread::create([&idBefore] { idBefore = EventManager::currentID(); });
        worker->start();
        QVERIFY(worker->wait(CorvaneTest::deadline()));
        delete worker;
        QCOMPARE(idBefore, 0);
        // Though first asked for on a worker that has since ended, the hub belongs to the main
        // thread.
        QCOMPARE(EventManager::instance()->thread(), QThread::currentThread());
        QCOMPARE(EventManager::instance()->objectName(), QStringLiteral("Kestrum::EventManager"));
        QCOMPARE(EventManager::priority(), QThread::NormalPriority);
        QVERIFY(EventManager::isLogging());

        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::information));
        // The first record gets ID 1, and currentID reports it at once. Delivery comes later, so
        // the spy has to wait.
        EventManager::information(QStringLiteral("first"), QStringLiteral("hello"));
        QCOMPARE(EventManager::currentID(), 1);
        CORVANE_TRY_COMPARE(spy.count(), 1);
        QCOMPARE(parse(spy.at(0).at(0).toString()).attributes.value(QStringLiteral("ID")),
                 QStringLiteral("1"));
    }

    // Columns: the index into c_kinds; whether the elapsed overload is used, and its value; the
    // call's source, message and type; the MSG_TYPE expected, empty when absent; and the content
    // expected inside Log as parse reserialises it.
    void record_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("withElapsed");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("message");
        QTest::addColumn<MessageType>("type");
        QTest::addColumn<QString>("msgType");
        QTest::addColumn<QString>("content");

        // Every kind is tried both ways, and the negative elapsed value must appear in the record
        // as given.
        for (int k = 0; k < 6; ++k) {
            const QByteArray word = c_kinds[k].word;
            QTest::addRow("%s text", word.constData()) << k << false << qint64(0) << "src"
                                                       << "plain" << MessageType::Text << ""
                                                       << "plain";
            QTest::addRow("%s elapsed", word.constData()) << k << true << qint64(-42) << "src"
                                                          << "t" << MessageType::Text << ""
                                                          << "t";
        }
        QTest::newRow("escaped source and text") << 0 << false << qint64(0) << "a\"b"
                                                 << "x < y & z" << MessageType::Text << ""
                                                 << "x &lt; y &amp; z";
        QTest::newRow("empty text") << 0 << false << qint64(0) << "s"
                                    << "" << MessageType::Text << ""
                                    << "";
        // Xml and Html bodies are copied as markup and marked with MSG_TYPE. The same markup sent
        // as Text is escaped.
        QTest::newRow("xml two elements") << 2 << false << qint64(0) << "s"
                                          << "<a x=\"1\"/><b>t</b>" << MessageType::Xml << "XML"
                                          << "<a x=\"1\"/><b>t</b>";
        QTest::newRow("xml as text") << 2 << false << qint64(0) << "s"
                                     << "<a/><b/>" << MessageType::Text << ""
                                     << "&lt;a/&gt;&lt;b/&gt;";
        QTest::newRow("html with text") << 1 << false << qint64(0) << "s"
                                        << "say <i>it</i>" << MessageType::Html << "HTML"
                                        << "say <i>it</i>";
        // An elapsed of 0 is still written, and ELAPSED comes before MSG_TYPE.
        QTest::newRow("elapsed zero before msg type") << 1 << true << qint64(0) << "s"
                                                      << "<p/>" << MessageType::Html << "HTML"
                                                      << "<p/>";
        // A type value outside the listed ones is handled as Text.
        QTest::newRow("unknown type is text") << 0 << false << qint64(0) << "s"
                                              << "<p/>" << MessageType(5) << ""
                                              << "&lt;p/&gt;";
        // Bodies that cannot be copied as XML become whole, escaped text records.
        QTest::newRow("unclosed element") << 2 << false << qint64(0) << "s"
                                          << "<a>open" << MessageType::Xml << ""
                                          << "&lt;a&gt;open";
        QTest::newRow("broken html") << 1 << true << qint64(7) << "s"
                                     << "a<b" << MessageType::Html << ""
                                     << "a&lt;b";
        // A body that would close an enclosing Root element is refused and becomes escaped text.
        QTest::newRow("closes the wrapper") << 2 << false << qint64(0) << "s"
                                            << "x</Root><y/>" << MessageType::Xml << ""
                                            << "x&lt;/Root&gt;&lt;y/&gt;";
        QTest::newRow("xml declaration") << 2 << false << qint64(0) << "s"
                                         << "<?xml version=\"1.0\"?><a/>" << MessageType::Xml << ""
                                         << "&lt;?xml version=&quot;1.0&quot;?&gt;&lt;a/&gt;";
        // U+0001 is not allowed in XML 1.0 and must come out as U+FFFD.
        QTest::newRow("control character")
            << 0 << false << qint64(0) << "s" << QStringLiteral("a\x01z") << MessageType::Text << ""
            << QStringLiteral("a\uFFFDz");
    }

    void record()
    {
        QFETCH(int, kind);
        QFETCH(bool, withElapsed);
        QFETCH(qint64, elapsed);
        QFETCH(QString, source);
        QFETCH(QString, message);
        QFETCH(MessageType, type);
        QFETCH(QString, msgType);
        QFETCH(QString, content);

        // The spy watches only this row's kind, so signals of other kinds are ignored.
        QSignalSpy spy(EventManager::instance(), c_kinds[kind].signal);
        // One millisecond of slack before the call for the stamp range check.
        const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
        if (withElapsed)
            c_kinds[kind].elapsedMaker(source, elapsed, message, type);
        else
            c_kinds[kind].maker(source, message, type);
        // Read right after the call, this is the ID the record must carry.
        const qint64 id = EventManager::currentID();
        CORVANE_TRY_COMPARE(spy.count(), 1);

        const QString text = spy.at(0).at(0).toString();
        QVERIFY2(text.startsWith(QLatin1String("<Log ")), qPrintable(text));
        const Record record = parse(text);
        QVERIFY2(record.wellFormed, qPrintable(text));
        // Attributes must come in exactly this order, with ELAPSED and MSG_TYPE only when present.
        QStringList names{"ID", "SRC", "LOG_TYPE", "STAMP"};
        if (withElapsed)
            names << "ELAPSED";
        if (!msgType.isEmpty())
            names << "MSG_TYPE";
        QCOMPARE(record.attributeNames, names);
        QCOMPARE(record.attributes.value("ID"), QString::number(id));
        QCOMPARE(record.attributes.value("SRC"), source);
        QCOMPARE(record.attributes.value("LOG_TYPE"), QString::fromLatin1(c_kinds[kind].word));
        // STAMP is local time, with milliseconds after a colon, and must fall between the call and
        // now.
        const QDateTime stamp =
            QDateTime::fromString(record.attributes.value("STAMP"), "yyyy-MM-dd hh:mm:ss:zzz");
        QVERIFY(stamp.isValid());
        QVERIFY(stamp >= before && stamp <= QDateTime::currentDateTime());
        if (withElapsed)
            QCOMPARE(record.attributes.value("ELAPSED"), QString::number(elapsed));
        // value() gives an empty string for a missing MSG_TYPE, which matches the empty
        // expectation of text rows.
        QCOMPARE(record.attributes.value("MSG_TYPE"), msgType);
        QCOMPARE(record.content, content);
        // An empty message writes Log as an empty element.
        if (message.isEmpty())
            QVERIFY(text.endsWith(QLatin1String("/>")));
    }

    // With logging off, a call is dropped before it gets a number: currentID stays put. After
    // logging resumes, the next record takes id + 1 and is the only one delivered.
    void logEventsOff_usesNoId()
    {
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::critical));
        const qint64 id = EventManager::currentID();
        EventManager::setLogEvents(false);
        QVERIFY(!EventManager::isLogging());
        EventManager::critical(QStringLiteral("s"), QStringLiteral("dropped"));
        QCOMPARE(EventManager::currentID(), id);
        EventManager::setLogEvents(true);
        EventManager::critical(QStringLiteral("s"), QStringLiteral("kept"));
        QCOMPARE(EventManager::currentID(), id + 1);
        CORVANE_TRY_COMPARE(spy.count(), 1);
        QVERIFY(spy.at(0).at(0).toString().contains(QLatin1String("kept")));
    }

    // Eight threads each send 400 records at once. All 3200 must arrive, with distinct IDs, and
    // each thread's records must keep the order it sent them in.
    void manyThreads_loseNoRecord()
    {
        const int threads = 8;
        const int perThread = 400;
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::processing));
        QList<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            workers << QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    EventManager::processing(QString::number(t), QString::number(i));
            });
        }
        for (QThread* worker : workers)
            worker->start();
        // Each thread object is deleted only after wait confirms it has finished.
        for (QThread* worker : workers) {
            QVERIFY(worker->wait(CorvaneTest::deadline()));
            delete worker;
        }
        CORVANE_TRY_COMPARE(spy.count(), threads * perThread);

        QSet<QString> ids;
        QMap<QString, int> lastPerSource;
        for (const QList<QVariant>& arguments : qAsConst(spy)) {
            const Record record = parse(arguments.at(0).toString());
            ids.insert(record.attributes.value("ID"));
            // Records of one thread keep their order.
            const QString source = record.attributes.value("SRC");
            const int number = record.content.toInt();
            // Each source's numbers must run 0, 1, 2 and so on without gaps. The first record from
            // a source must be 0, one more than the default of -1.
            QCOMPARE(number, lastPerSource.value(source, -1) + 1);
            lastPerSource[source] = number;
        }
        QCOMPARE(ids.size(), threads * perThread);
    }

    // stopDispatching reports whether it stopped a running thread, so a second call returns false.
    // After the restart the priority is still Normal, and setPriority reads back at once.
    void stopAndStart()
    {
        QVERIFY(EventManager::isDispatching());
        QVERIFY(EventManager::stopDispatching());
        QVERIFY(!EventManager::isDispatching());
        QVERIFY(!EventManager::stopDispatching());
        EventManager::startDispatching();
        QVERIFY(EventManager::isDispatching());
        QCOMPARE(EventManager::priority(), QThread::NormalPriority);
        EventManager::setPriority(QThread::LowPriority);
        QCOMPARE(EventManager::priority(), QThread::LowPriority);
        EventManager::setPriority(QThread::NormalPriority);
    }

    void clear_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("stopped hub") << false;
        QTest::newRow("running hub") << true;
    }

    void clear()
    {
        QFETCH(bool, running);
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::warning));
        // A running dispatch thread is held, so the records really wait when clear comes.
        QSemaphore release;
        QSemaphore held;
        if (running) {
            // The queued lambda runs on the dispatch thread and blocks there until release. held
            // tells this thread that it has started, so the three warnings wait behind it.
            QMetaObject::invokeMethod(
                EventManager::instance()->eventHandler(),
                [&release, &held] {
                    held.release();
                    release.acquire();
                },
                Qt::QueuedConnection);
            QVERIFY(held.tryAcquire(1, CorvaneTest::deadline()));
        } else {
            QVERIFY(EventManager::stopDispatching());
        }
        for (int i = 0; i < 3; ++i)
            EventManager::warning(QStringLiteral("s"), QStringLiteral("waiting"));
        // clear drops the three waiting records and leaves dispatching as it was.
        EventManager::clear();
        QCOMPARE(EventManager::isDispatching(), running);
        if (running)
            release.release();
        else
            EventManager::startDispatching();
        // Nothing waiting any more: only what comes later is delivered.
        EventManager::warning(QStringLiteral("s"), QStringLiteral("later"));
        CORVANE_TRY_COMPARE(spy.count(), 1);
        QVERIFY(spy.at(0).at(0).toString().contains(QLatin1String("later")));
        // Waiting a little longer shows that none of the cleared records turns up late.
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);
    }

    // Each leg of the hub holds at most 100,000 records: beyond that the oldest go, and a record
    // says how many, once per burst. The bound is lowered for the burst, so a slow machine
    // runs it in moments.
    void burst_dropsOldestAndSaysHowMany_data()
    {
        QTest::addColumn<bool>("dispatchStopped");
        QTest::newRow("dispatch thread stopped") << true;
        QTest::newRow("receiving thread busy") << false;
    }

    void burst_dropsOldestAndSaysHowMany()
    {
        QFETCH(bool, dispatchStopped);
        // The default bound is checked first. The scope guard restores it even when a check below
        // returns early.
        QCOMPARE(EventManager::maxPending(), 100000);
        const int bound = 1000;
        EventManager::setMaxPending(bound);
        const auto restore = qScopeGuard([] { EventManager::setMaxPending(100000); });
        // Five records past the bound, so at least five of the oldest must go. The last record's
        // text appears as >1004< between the Log tags.
        const int total = bound + 5;
        const QString lastText = QStringLiteral(">%1<").arg(total - 1);

        // Counted on the receiving thread; the texts are kept small.
        QVector<int> delivered;
        qint64 reported = 0;
        int reports = 0;
        // Burst records add their number to delivered. Drop reports come from source EventManager,
        // and their first word is the count dropped.
        QMetaObject::Connection counter =
            connect(EventManager::instance(), QOverload<const QString&>::of(&EventManager::warning),
                    this, [&](const QString& record) {
                        const Record parsed = parse(record);
                        const QString source = parsed.attributes.value(QStringLiteral("SRC"));
                        if (source == QLatin1String("burst")) {
                            delivered << parsed.content.toInt();
                        } else if (source == QLatin1String("EventManager")) {
                            ++reports;
                            reported += parsed.content.section(QLatin1Char(' '), 0, 0).toLongLong();
                        }
                    });
        // Seen on the dispatch thread: the newest record, never dropped, has crossed.
        QAtomicInt lastRelayed;
        // A direct connection runs on the dispatch thread itself, so it sees the last record cross
        // while this thread still takes none.
        QMetaObject::Connection relayed = connect(
            EventManager::instance()->eventHandler(), &Kestrum::EventHandler::warning,
            EventManager::instance()->eventHandler(),
            [&lastRelayed, lastText](const QString& record) {
                if (record.contains(lastText))
                    lastRelayed.storeRelease(1);
            },
            Qt::DirectConnection);

        // With dispatch stopped, the records pile up before the dispatch thread. Otherwise they
        // pass it and wait for this thread, which only sleeps below.
        if (dispatchStopped)
            QVERIFY(EventManager::stopDispatching());
        for (int i = 0; i < total; ++i)
            EventManager::warning(QStringLiteral("burst"), QString::number(i));
        if (dispatchStopped) {
            EventManager::startDispatching();
        } else {
            // This thread takes no record until all of them have crossed.
            QDeadlineTimer deadline(CorvaneTest::deadline());
            // Polls every 5 ms without running the event loop, so nothing is delivered yet.
            while (!lastRelayed.loadAcquire() && !deadline.hasExpired())
                QThread::msleep(5);
            QVERIFY(lastRelayed.loadAcquire());
        }
        // Every record is either delivered or counted in a report: for example, 995 delivered plus
        // a report of 10 makes 1005.
        CORVANE_TRY_COMPARE(delivered.size() + reported, qint64(total));
        disconnect(counter);
        disconnect(relayed);

        QVERIFY(reports >= 1);
        // No more than the lowered bound may survive.
        QVERIFY(delivered.size() <= bound);
        // The oldest went; what is left keeps its order and ends with the newest.
        QVERIFY(delivered.first() > 0);
        QCOMPARE(delivered.last(), total - 1);
        for (int i = 1; i < delivered.size(); ++i)
            QVERIFY(delivered.at(i) > delivered.at(i - 1));
    }

    // A hub that nobody gave another priority starts its dispatch thread idle, where the
    // process may leave the idle class again for the stop.
    void startsIdleByDefault()
    {
        // Runs in a helper process, because this process chose Normal priority in initTestCase.
        // The helper prints the priority its dispatch thread started with, and Idle or Inherit is
        // accepted.
        QProcess helper;
        helper.start(QStringLiteral(KESTRUM_HELPER), {QStringLiteral("startpriority")});
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline()));
        QCOMPARE(helper.exitCode(), 0);
        const int started = helper.readAllStandardOutput().trimmed().toInt();
        QVERIFY2(started == QThread::IdlePriority || started == QThread::InheritPriority,
                 qPrintable(QString::number(started)));
    }

    // Once the application's loop ends the dispatch thread is out of the idle scheduling class:
    // on a busy machine the process would otherwise wait seconds for that thread's last turn.
    void stopLeavesIdlePriority()
    {
        // Chosen while the thread stands: a running thread cannot leave the idle class by Qt's
        // call, so the tests after this one would meet it there.
        QVERIFY(EventManager::stopDispatching());
        EventManager::setPriority(QThread::IdlePriority);
        EventManager::startDispatching();
        const QThread::Priority started = EventManager::priority();
        QVERIFY2(started == QThread::IdlePriority || started == QThread::InheritPriority,
                 qPrintable(QString::number(started)));
        // Outlives a wait that gives up, since the dispatch thread may answer later.
        const auto dispatchThread = std::make_shared<std::atomic<pid_t>>(0);
        QMetaObject::invokeMethod(
            EventManager::instance()->eventHandler(),
            [dispatchThread] { *dispatchThread = pid_t(syscall(SYS_gettid)); },
            Qt::QueuedConnection);
        CORVANE_TRY_VERIFY(dispatchThread->load() != 0);
        // The thread is in SCHED_IDLE exactly when the hub reports IdlePriority.
        QCOMPARE(sched_getscheduler(*dispatchThread) == SCHED_IDLE,
                 started == QThread::IdlePriority);

        // A queued quit lets the application's loop run and end at once, with exec returning 0.
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCOMPARE(QCoreApplication::exec(), 0);
        // After the loop, the dispatch thread runs under the normal policy, and a reported Idle
        // has turned into Normal.
        QCOMPARE(sched_getscheduler(*dispatchThread), SCHED_OTHER);
        if (started == QThread::IdlePriority)
            QCOMPARE(EventManager::priority(), QThread::NormalPriority);
        // Restores Normal for the tests that run after this one.
        EventManager::setPriority(QThread::NormalPriority);
    }

    // The mask starts at 0, reads back a set value as given, and is reset with NoQtEvents. The
    // handler exists and lives off the main thread.
    void qtEventMask()
    {
        QCOMPARE(int(EventManager::qtEventMask()), 0);
        EventManager::setQtEventMask(EventManager::QtEventMask(3));
        QCOMPARE(int(EventManager::qtEventMask()), 3);
        EventManager::setQtEventMask(EventManager::NoQtEvents);
        QVERIFY(EventManager::instance()->eventHandler());
        QCOMPARE(EventManager::instance()->eventHandler()->thread() == QThread::currentThread(),
                 false);
    }
};

// Creates the QCoreApplication whose loop stopLeavesIdlePriority runs with exec.
QTEST_GUILESS_MAIN(TestEventManager)
#include "tst_eventmanager.moc"
