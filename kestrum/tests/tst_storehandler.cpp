/*
 * Checks StoreHandler, which turns `<Log>` records into rows of a `Message` table in a SQLite file
 * built from a name and a folder. Each test sets up a handler on a temporary folder and feeds it
 * records. It does this either one at a time through `onLogReceived`, or queued through `enqueue`,
 * where `writeWaiting` writes the queue at once and otherwise the handler writes it later while
 * the test polls. A separate `Reader` connection then reads the file back, so every check sees
 * what any other reader of the log would see. Reports are watched through spies on the
 * `EventManager` singleton, and `messagesOf` pulls out the readable text of each report.
 */
#include "kestrum/databaselogger.h"
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>

using Kestrum::EventManager;
using Kestrum::StoreHandler;

namespace {

// A second connection on the store's file, as any reader of the log would open it.
class Reader
{
public:
    // Opens a named second connection on the same file. Because the name is fixed, only one Reader
    // may exist at a time.
    explicit Reader(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), c_name);
        db.setDatabaseName(path);
        db.open();
    }
    // The database handle in the constructor was a local that has gone, so no handle of this
    // object is left in use when the connection is removed.
    ~Reader() { QSqlDatabase::removeDatabase(c_name); }

    QList<QSqlRecord> rows() const
    {
        QList<QSqlRecord> result;
        QSqlQuery query(QSqlDatabase::database(c_name));
        // Ordering by GUID makes the first and last rows the oldest and newest that survived,
        // which the pruning and batch checks rely on.
        query.exec(QStringLiteral("SELECT * FROM Message ORDER BY GUID"));
        while (query.next())
            result << query.record();
        return result;
    }

    // Runs a statement behind the handler's back, such as adding a trigger or dropping the table.
    // Returns whether it succeeded.
    bool exec(const QString& statement) const
    {
        QSqlQuery query(QSqlDatabase::database(c_name));
        return query.exec(statement);
    }

private:
    static constexpr const char* c_name = "reader";
};

// Builds one `<Log>` element. `extra` is pasted raw into the start tag so callers can add
// attributes such as `ELAPSED`, and `body` becomes the element text. For example, `record(3)`
// gives `ID="3"` with text `m`.
QString record(int id, const QString& extra = QString(), const QString& body = QStringLiteral("m"))
{
    // Filling `%2` and `%3` in one `arg` call keeps any percent sequence inside `extra` from being
    // substituted again by the body.
    return QStringLiteral("<Log ID=\"%1\" SRC=\"src\" LOG_TYPE=\"INFORMATION\" "
                          "STAMP=\"2026-01-01 10:00:00:123\"%2>%3</Log>")
        .arg(id)
        .arg(extra, body);
}

// The SQLite file's change counter, which each write transaction moves on by one.
quint32 changeCounter(const QString& path)
{
    // A missing or unreadable file counts as 0, so a difference taken against it stays meaningful
    // only once the file exists.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = file.read(28);
    // The SQLite header keeps the file change counter big-endian in bytes 24 to 27. A header
    // shorter than 28 bytes gives 0.
    return header.size() == 28 ? qFromBigEndian<quint32>(header.constData() + 24) : 0;
}

// Each report's first argument is an XML string. Only the text of its first element is kept, which
// is the human message the tests compare.
QStringList messagesOf(const QSignalSpy& spy)
{
    QStringList texts;
    for (const QList<QVariant>& arguments : spy) {
        QXmlStreamReader reader(arguments.at(0).toString());
        reader.readNextStartElement();
        texts << reader.readElementText();
    }
    return texts;
}

} // namespace

// Every slot builds its own handler and temporary folder, so no table or queue state carries from
// one slot into the next.
class TestStoreHandler : public QObject
{
    Q_OBJECT
private slots:
    void columns_data()
    {
        QTest::addColumn<QString>("log");
        QTest::addColumn<QVariant>("elapsed");
        QTest::addColumn<QVariant>("contentType");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("source");

        // A null QVariant in the `contentType` column stands for a NULL `ContentType` column in
        // the row.
        const QVariant null;
        QTest::newRow("plain") << record(3) << QVariant(0) << null << "m"
                               << "src";
        // With `MSG_TYPE="XML"`, `ContentType` holds `XML` and the message is the inner markup
        // after a leading newline.
        QTest::newRow("elapsed and xml")
            << record(3, " ELAPSED=\"42\" MSG_TYPE=\"XML\"", "<a>x</a>") << QVariant(42)
            << QVariant("XML") << "\n<a>x</a>"
            << "src";
        // Elapsed values that are negative, beyond 4294967295, or not numbers are all stored as 0.
        QTest::newRow("negative elapsed")
            << record(3, " ELAPSED=\"-5\"") << QVariant(0) << null << "m"
            << "src";
        // 4294967296 is one past the largest 32-bit unsigned value.
        QTest::newRow("elapsed too large")
            << record(3, " ELAPSED=\"4294967296\"") << QVariant(0) << null << "m"
            << "src";
        QTest::newRow("elapsed no number")
            << record(3, " ELAPSED=\"abc\"") << QVariant(0) << null << "m"
            << "src";
        // Record text reaches the table only as bound values.
        QTest::newRow("quotes stay text")
            << QStringLiteral("<Log ID=\"1\" SRC=\"x'); DROP TABLE Message;--\" LOG_TYPE=\"W\" "
                              "STAMP=\"s\">'); DELETE FROM Message;--</Log>")
            << QVariant(0) << null << "'); DELETE FROM Message;--"
            << "x'); DROP TABLE Message;--";
    }

    // Each data row is stored once and read back column by column through the Reader.
    void columns()
    {
        QFETCH(QString, log);
        QFETCH(QVariant, elapsed);
        QFETCH(QVariant, contentType);
        QFETCH(QString, message);
        QFETCH(QString, source);

        QTemporaryDir folder;
        StoreHandler handler;
        // The spy is attached before `setDatabase` so the single `databaseChanged` emission
        // carrying the full file path is caught.
        QSignalSpy changed(&handler, &StoreHandler::databaseChanged);
        handler.setDatabase(QStringLiteral("log"), folder.path());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), folder.filePath("log.sqlite"));

        // A text with no `<Log>` element goes first. The single row with GUID 1 that follows shows
        // it was ignored and used up no id.
        handler.onLogReceived(QStringLiteral("no record"));
        handler.onLogReceived(log);
        Reader reader(folder.filePath("log.sqlite"));
        const QList<QSqlRecord> rows = reader.rows();
        QCOMPARE(rows.size(), 1);
        const QSqlRecord& row = rows.first();
        // The table holds nine columns. Only their names and the values checked below are fixed
        // here.
        QCOMPARE(row.count(), 9);
        QCOMPARE(row.value("GUID").toInt(), 1);
        QCOMPARE(row.value("Application").toString(), QCoreApplication::applicationName());
        QCOMPARE(row.value("Source").toString(), source);
        // MessageID, Time and Type are only required to be non-empty, because their exact form
        // comes from the handler.
        QVERIFY(!row.value("MessageID").toString().isEmpty());
        QVERIFY(!row.value("Time").toString().isEmpty());
        QVERIFY(!row.value("Type").toString().isEmpty());
        QCOMPARE(row.value("ElapsedTime").toInt(), elapsed.toInt());
        // The NULL state of `ContentType` is checked apart from its value, because a NULL and an
        // empty string would otherwise compare alike.
        QCOMPARE(row.isNull("ContentType"), contentType.isNull());
        if (!contentType.isNull())
            QCOMPARE(row.value("ContentType"), contentType);
        QCOMPARE(row.value("Message").toString(), message);
        // `rowCount` and `scopeIdentity` both report 1 for the one stored row, whose GUID is 1.
        QCOMPARE(handler.rowCount(), 1);
        QCOMPARE(handler.scopeIdentity(), 1);
    }

    // With maximum 10, reaching 10 rows leaves the newest 5 (GUIDs 6 to 10). Two more records give
    // 7 rows starting at 6. The 15th record brings the count back to 10 and leaves 11 to 15.
    void pruning_data()
    {
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("firstGuid");

        QTest::newRow("before the first point") << 10 << 9 << 9 << 1;
        QTest::newRow("at the maximum") << 10 << 10 << 5 << 6;
        QTest::newRow("between points") << 10 << 12 << 7 << 6;
        QTest::newRow("second point") << 10 << 15 << 5 << 11;
        QTest::newRow("third point") << 10 << 20 << 5 << 16;
        // With maximum 7, the 7th record leaves 3 rows (GUIDs 5 to 7), and records 8 and 9 make 5
        // rows starting at 5.
        QTest::newRow("odd maximum") << 7 << 9 << 5 << 5;
        QTest::newRow("maximum 0 never prunes") << 0 << 12 << 12 << 1;
        QTest::newRow("maximum 1 never prunes") << 1 << 6 << 6 << 1;
        // The change signal still carries the requested value, even −5, while the stored rows show
        // that nothing is pruned.
        QTest::newRow("negative keeps default") << -5 << 12 << 12 << 1;
    }

    void pruning()
    {
        QFETCH(int, maximum);
        QFETCH(int, records);
        QFETCH(int, rows);
        QFETCH(int, firstGuid);

        QTemporaryDir folder;
        StoreHandler handler;
        QSignalSpy maxChanged(&handler, &StoreHandler::maxMessageCountChanged);
        // The maximum is set before the database so the first record already counts against it.
        handler.setMaxMessageCount(maximum);
        QCOMPARE(maxChanged.count(), 1);
        QCOMPARE(maxChanged.at(0).at(0).toInt(), maximum);
        handler.setDatabase(QStringLiteral("prune"), folder.path());
        for (int i = 1; i <= records; ++i)
            handler.onLogReceived(record(i));
        {
            // This Reader must end with the braces before the second one below is made, since both
            // use the same connection name.
            Reader reader(folder.filePath("prune.sqlite"));
            const QList<QSqlRecord> stored = reader.rows();
            QCOMPARE(stored.size(), rows);
            QCOMPARE(stored.first().value("GUID").toInt(), firstGuid);
            QCOMPARE(stored.last().value("GUID").toInt(), records);
        }

        // Records written together in one transaction are pruned at the same points.
        handler.setDatabase(QStringLiteral("pruneBatch"), folder.path());
        for (int i = 1; i <= records; ++i)
            handler.enqueue(record(i));
        // `writeWaiting` writes everything queued right away, so the rows can be read without
        // polling.
        handler.writeWaiting();
        Reader reader(folder.filePath("pruneBatch.sqlite"));
        const QList<QSqlRecord> stored = reader.rows();
        QCOMPARE(stored.size(), rows);
        QCOMPARE(stored.first().value("GUID").toInt(), firstGuid);
        QCOMPARE(stored.last().value("GUID").toInt(), records);
    }

    // The records that wait when the store comes to them go into the table in one transaction:
    // the file's change counter moves once.
    void waitingRecords_oneTransaction()
    {
        QTemporaryDir folder;
        StoreHandler handler;
        handler.setDatabase(QStringLiteral("batch"), folder.path());
        const QString path = folder.filePath("batch.sqlite");
        // The counter is read after `setDatabase` so the writes that create the table are not
        // counted.
        const quint32 before = changeCounter(path);
        for (int i = 1; i <= 1000; ++i)
            handler.enqueue(record(i));
        Reader reader(path);
        // No `writeWaiting` here: the handler writes the queue on its own while the check polls
        // until the deadline.
        CORVANE_TRY_COMPARE(reader.rows().size(), 1000);
        // A move of exactly one means all 1000 inserts shared a single write transaction.
        QCOMPARE(changeCounter(path) - before, 1u);
        // MessageID holds the record's ID attribute, so the newest row by GUID being 1000 shows
        // the queue order was kept.
        QCOMPARE(reader.rows().last().value("MessageID").toString(), QStringLiteral("1000"));
    }

    // Beyond 100,000 waiting records the oldest go, and one record says how many. The bound is
    // lowered, so a slow machine fills it in moments.
    void tooManyWaiting_oldestDroppedAndCounted()
    {
        QTemporaryDir folder;
        StoreHandler handler;
        // 100000 is the default bound on waiting records.
        QCOMPARE(handler.maxWaiting(), 100000);
        const int bound = 500;
        handler.setMaxWaiting(bound);
        // Maximum 0 turns pruning off, so the row count shows only what the queue bound dropped.
        handler.setMaxMessageCount(0);
        handler.setDatabase(QStringLiteral("bound"), folder.path());
        QSignalSpy warning(EventManager::instance(),
                           QOverload<const QString&>::of(&EventManager::warning));
        // 507 queued against a bound of 500 means the 7 oldest, IDs 1 to 7, are dropped and ID 8
        // is the first stored.
        const int total = bound + 7;
        for (int i = 1; i <= total; ++i)
            handler.enqueue(record(i));
        handler.writeWaiting();
        Reader reader(folder.filePath("bound.sqlite"));
        const QList<QSqlRecord> stored = reader.rows();
        QCOMPARE(stored.size(), bound);
        QCOMPARE(stored.first().value("MessageID").toString(), QStringLiteral("8"));
        QCOMPARE(stored.last().value("MessageID").toString(), QString::number(total));
        // Polled because the warning can arrive after `writeWaiting` returns. A single warning
        // covers all 7 dropped records.
        CORVANE_TRY_COMPARE(warning.count(), 1);
        QCOMPARE(messagesOf(warning).first(),
                 QStringLiteral("7 log records dropped: more than 500 waited to be stored"));
    }

    void databasePath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("path");

        // The `.sqlite` suffix is kept only when it is already there in lower case. `a.SQLITE`
        // gets `.sqlite` appended.
        QTest::newRow("suffix kept") << "a.sqlite"
                                     << ""
                                     << "a.sqlite";
        QTest::newRow("upper-case suffix") << "a.SQLITE"
                                           << ""
                                           << "a.SQLITE.sqlite";
        // Backslashes in the location are turned into slashes, so `\sub\dir` lands in `sub/dir`
        // under the folder.
        QTest::newRow("backslashes") << "b"
                                     << "\\sub\\dir"
                                     << "sub/dir/b.sqlite";
    }

    void databasePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, location);
        QFETCH(QString, path);

        QTemporaryDir folder;
        // The folders must exist beforehand, since a missing folder fails, as the next test shows.
        QVERIFY(QDir(folder.path()).mkpath("sub/dir"));
        StoreHandler handler;
        QSignalSpy changed(&handler, &StoreHandler::databaseChanged);
        handler.setDatabase(name, folder.path() + location);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), folder.filePath(path));
        // The file exists as soon as `setDatabase` returns, before any record is written.
        QVERIFY(QFileInfo::exists(folder.filePath(path)));
    }

    void failedDatabase_dropsRecordsSilently_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("withLocation");
        QTest::addColumn<QString>("failure");

        QTest::newRow("no location") << "n" << false << "no database location";
        QTest::newRow("no name") << "" << true << "no database name";
        // The expected critical text is only a prefix, since the message goes on after the colon.
        QTest::newRow("missing folder") << "n" << true << "invalid location or name: ";
    }

    void failedDatabase_dropsRecordsSilently()
    {
        QFETCH(QString, name);
        QFETCH(bool, withLocation);
        QFETCH(QString, failure);

        QTemporaryDir folder;
        StoreHandler handler;
        QSignalSpy critical(EventManager::instance(),
                            QOverload<const QString&>::of(&EventManager::critical));
        QSignalSpy warning(EventManager::instance(),
                           QOverload<const QString&>::of(&EventManager::warning));
        // Only the missing-folder row points two levels into folders that do not exist. The other
        // rows fail through an empty name or an empty location.
        const QString location = failure.startsWith(QLatin1String("invalid"))
                                     ? folder.filePath("missing/deeper")
                                     : folder.path();
        handler.setDatabase(name, withLocation ? location : QString());
        // Exactly one critical report for the failed setup.
        CORVANE_TRY_COMPARE(critical.count(), 1);
        QVERIFY(messagesOf(critical).first().startsWith(failure));

        // The options are off now: no default database is made and nothing is reported.
        QVERIFY(!handler.store("1", "t", "s", "INFORMATION", QString(), "m", 0));
        // After the failure, `store` refuses and received records go nowhere, without a new
        // report.
        handler.onLogReceived(record(2));
        // The spy is created after this call, so the check counts on delivery through the event
        // loop. Its arrival is taken as the point by which any report from the two calls above
        // would have come.
        EventManager::information(QStringLiteral("marker"), QStringLiteral("end"));
        QSignalSpy info(EventManager::instance(),
                        QOverload<const QString&>::of(&EventManager::information));
        CORVANE_TRY_COMPARE(info.count(), 1);
        QCOMPARE(critical.count(), 1);
        QCOMPARE(warning.count(), 0);
        // An empty folder shows no fallback database file was created.
        QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }

    void failingRow_isRolledBack()
    {
        QTemporaryDir folder;
        StoreHandler handler;
        handler.setDatabase(QStringLiteral("fail"), folder.path());
        handler.onLogReceived(record(1));
        Reader reader(folder.filePath("fail.sqlite"));
        // The trigger refuses only MessageID `2`, so one row fails while the database itself stays
        // sound.
        QVERIFY(reader.exec(
            QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Message "
                           "WHEN NEW.MessageID = '2' BEGIN SELECT RAISE(ABORT, 'refused'); END")));

        QSignalSpy warning(EventManager::instance(),
                           QOverload<const QString&>::of(&EventManager::warning));
        handler.onLogReceived(record(2));
        // A refused single record gives two warnings: first the one naming the record's ID, then
        // the query error.
        CORVANE_TRY_COMPARE(warning.count(), 2);
        const QStringList texts = messagesOf(warning);
        QCOMPARE(texts.at(0), QStringLiteral("failed to store message ID 2 to database"));
        QVERIFY(texts.at(1).startsWith(QLatin1String("unable to execute query: ")));
        // Only record 1 is stored; the refused row left nothing behind.
        QCOMPARE(reader.rows().size(), 1);

        // The database stays open and takes the next row.
        handler.onLogReceived(record(3));
        QCOMPARE(reader.rows().size(), 2);
        QCOMPARE(reader.rows().last().value("MessageID").toString(), QStringLiteral("3"));

        // In a batch, only the refused row is lost.
        for (int id : {4, 2, 5})
            handler.enqueue(record(id));
        // In the batch 4, 2, 5, only 2 is refused. The two new warnings bring the total to 4, and
        // rows 4 and 5 are stored, so record 2 is rolled back alone.
        handler.writeWaiting();
        CORVANE_TRY_COMPARE(warning.count(), 4);
        QCOMPARE(messagesOf(warning).at(2),
                 QStringLiteral("failed to store message ID 2 to database"));
        QCOMPARE(reader.rows().size(), 4);
        QCOMPARE(reader.rows().last().value("MessageID").toString(), QStringLiteral("5"));
    }

    // A failure that is no refused row (here the table is gone) fails every row alike: the
    // batch is reported once, not tried row by row with two warnings each.
    void failingDatabase_reportsTheBatchOnce()
    {
        QTemporaryDir folder;
        StoreHandler handler;
        handler.setDatabase(QStringLiteral("gone"), folder.path());
        handler.onLogReceived(record(1));
        Reader reader(folder.filePath("gone.sqlite"));
        // Dropping the table makes every insert fail the same way, unlike the trigger above.
        QVERIFY(reader.exec(QStringLiteral("DROP TABLE Message")));

        QSignalSpy warning(EventManager::instance(),
                           QOverload<const QString&>::of(&EventManager::warning));
        for (int id = 2; id <= 6; ++id)
            handler.enqueue(record(id));
        handler.writeWaiting();
        // Two warnings for the five records, not two per record.
        CORVANE_TRY_COMPARE(warning.count(), 2);
        // The short wait gives any late per-record warnings a chance to appear before the count is
        // checked again.
        QTest::qWait(100);
        QCOMPARE(warning.count(), 2);
        // The summary names the ID range of the whole batch, from 2 to 6.
        QCOMPARE(messagesOf(warning).at(0),
                 QStringLiteral("failed to store message ID 2 to 6 to database"));
    }
};

// Builds a `main` with a non-GUI application object and runs every private slot of the test class.
QTEST_GUILESS_MAIN(TestStoreHandler)
#include "tst_storehandler.moc"
