/*
 * Tests the DatabaseLogger singleton, which stores EventManager records in an SQLite file. The
 * tests cover when the instance is created, reading its settings from XML, switching it on and
 * off, the signals that report each change, and what happens when the database refuses rows. The
 * logger is shared by the whole process, and each slot leaves it stopped for the next. Helper
 * functions open their own named SQLite connection to count rows or run statements on the log
 * file, then remove that connection again.
 */
#include "kestrum/databaselogger.h"
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

using Kestrum::DatabaseLogger;
using Kestrum::EventManager;
using Kestrum::StoreOption;
using Kestrum::StoreOptions;

namespace {

// Returns -1 when the file cannot be opened or the query fails. "where" is appended after "FROM
// Message ", so it must be empty or a full WHERE clause. The connection is removed on every call,
// so the next call can add the fixed name "counter" again.
int countRows(const QString& path, const QString& where = QString())
{
    const QString name = QStringLiteral("counter");
    int count = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT count(*) FROM Message ") + where) && query.next())
                count = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return count;
}

// True only if the file opened and the statement ran. Used to build or change the log table apart
// from the logger.
bool execOn(const QString& path, const QString& statement)
{
    const QString name = QStringLiteral("changer");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open() && QSqlQuery(db).exec(statement);
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Returns the SRC attribute of the record's first element, or an empty string when it has none.
QString sourceOf(const QString& record)
{
    QXmlStreamReader reader(record);
    reader.readNextStartElement();
    return reader.attributes().value("SRC").toString();
}

} // namespace

class TestDatabaseLogger : public QObject
{
    Q_OBJECT
private slots:
    // The singleton must not exist until instance() is first called. Deactivating a logger that
    // was never started still emits one statusChanged, carrying false, as checked at the end.
    void initTestCase()
    {
        QVERIFY(!DatabaseLogger::instanceExists());
        DatabaseLogger* logger = DatabaseLogger::instance();
        QVERIFY(DatabaseLogger::instanceExists());
        QCOMPARE(logger->objectName(), QStringLiteral("Kestrum--DatabaseLogger"));
        // No default database next to the test program: only explicit databases are opened.
        QSignalSpy status(logger, &DatabaseLogger::statusChanged);
        logger->deactivate();
        QCOMPARE(status.count(), 1);
        QSignalSpy storeOptions(logger, &DatabaseLogger::storeOptionsChanged);
        logger->setStoreOptions(StoreOptions());
        logger->activate();
        // Setting the options and then activating gives a single storeOptionsChanged.
        CORVANE_TRY_COMPARE(storeOptions.count(), 1);
        logger->deactivate();
        QCOMPARE(status.at(0).at(0).toBool(), false);
    }

    // The options column reads as flags. Warning and Fatal together give 0x0a, Critical and
    // Processing give 0x14, and no flag element at all gives 63. Unknown elements such as Odd are
    // ignored, as is a Database element nested under another element. An absent MaxMessageCount
    // gives -1, and one that is not a number gives 0.
    void configuration_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("maxCount");
        QTest::addColumn<int>("options");

        const QString db = QStringLiteral("<Location>%1</Location><Name>cfg</Name>");
        QTest::newRow("flags and maximum")
            << "<Config><Other><Database ENABLED=\"TRUE\"/></Other><Database ENABLED=\"TRUE\">" +
                   db +
                   "<MaxMessageCount>50</MaxMessageCount><Warning/><Fatal/><Odd/></Database>"
                   "</Config>"
            << true << true << 50 << 0x0a;
        QTest::newRow("lower case, no flags, no maximum")
            << "<C><Database ENABLED=\"true\">" + db + "</Database></C>" << true << true << -1
            << 63;
        QTest::newRow("maximum no number")
            << "<C><Database ENABLED=\"True\">" + db +
                   "<MaxMessageCount>many</MaxMessageCount></Database></C>"
            << true << true << 0 << 63;
        // A later Database element without ENABLED turns the logger off, even after an enabled
        // one.
        QTest::newRow("last element decides")
            << "<C><Database ENABLED=\"TRUE\">" + db + "</Database><Database/></C>" << true << false
            << 0 << 0;
        QTest::newRow("enabled ones add up")
            << "<C><Database ENABLED=\"TRUE\">" + db +
                   "<Critical/></Database>"
                   "<Database ENABLED=\"TRUE\"><Processing/></Database></C>"
            << true << true << -1 << 0x14;
        // Without a Name the configuration is refused with a critical report. Text that is not
        // XML, or that breaks off, is accepted but leaves the logger off.
        QTest::newRow("no name") << "<C><Database ENABLED=\"TRUE\"><Location>x</Location>"
                                    "</Database></C>"
                                 << false << false << 0 << 0;
        QTest::newRow("not xml") << "nothing" << true << false << 0 << 0;
        QTest::newRow("breaks off after an enabled element")
            << "<C><Database ENABLED=\"TRUE\">" + db + "</Database><Database ENABLED=\"TRUE\">"
            << true << false << 0 << 0;
        QTest::newRow("garbage after the end")
            << "<C><Database ENABLED=\"TRUE\">" + db + "</Database></C><C>" << true << false << 0
            << 0;
    }

    // The logger is already running before the configuration is set. An accepted, enabled
    // configuration therefore changes the database, the maximum and the options but raises no
    // status change.
    void configuration()
    {
        QFETCH(QString, xml);
        QFETCH(bool, result);
        QFETCH(bool, enabled);
        QFETCH(int, maxCount);
        QFETCH(int, options);

        QTemporaryDir folder;
        DatabaseLogger* logger = DatabaseLogger::instance();
        logger->activate();
        QSignalSpy status(logger, &DatabaseLogger::statusChanged);
        QSignalSpy database(logger, &DatabaseLogger::databaseChanged);
        QSignalSpy maximum(logger, &DatabaseLogger::maxMessageCountChanged);
        QSignalSpy storeOptions(logger, &DatabaseLogger::storeOptionsChanged);
        QSignalSpy critical(EventManager::instance(),
                            QOverload<const QString&>::of(&EventManager::critical));

        // "%1" is filled with the temporary folder, and the database file becomes that folder plus
        // the Name and ".sqlite": here cfg.sqlite.
        QCOMPARE(logger->setConfiguration(xml.arg(folder.path())), result);
        if (!result) {
            CORVANE_TRY_COMPARE(critical.count(), 1);
            QVERIFY(critical.at(0).at(0).toString().contains(
                QLatin1String("invalid configuration, no database name given")));
            QCOMPARE(status.count(), 0);
        } else if (!enabled) {
            QCOMPARE(status.count(), 1);
            QCOMPARE(status.at(0).at(0).toBool(), false);
        } else {
            // Already running: enabling again changes nothing about the status.
            QCOMPARE(status.count(), 0);
            CORVANE_TRY_COMPARE(database.count(), 1);
            QCOMPARE(database.at(0).at(0).toString(), folder.filePath("cfg.sqlite"));
            QCOMPARE(maximum.count(), 1);
            QCOMPARE(maximum.at(0).at(0).toInt(), maxCount);
            QCOMPARE(storeOptions.count(), 1);
            QCOMPARE(int(storeOptions.at(0).at(0).value<StoreOptions>()), options);
        }
        logger->deactivate();
    }

    // The logger gets options, a name, a folder and a maximum of 100 at creation. Activating twice
    // raises two status changes but opens the database only once.
    void activateTwice_storesOnce()
    {
        QTemporaryDir folder;
        DatabaseLogger* logger = DatabaseLogger::instance(
            StoreOptions(StoreOption::Information), QStringLiteral("twice"), folder.path(), 100);
        QSignalSpy status(logger, &DatabaseLogger::statusChanged);
        QSignalSpy database(logger, &DatabaseLogger::databaseChanged);
        logger->activate();
        logger->activate();
        QCOMPARE(status.count(), 2);
        CORVANE_TRY_COMPARE(database.count(), 1);
        const QString path = database.at(0).at(0).toString();
        EventManager::information(QStringLiteral("once"), QStringLiteral("one row"));
        EventManager::finished(QStringLiteral("once"), QStringLiteral("never stored"));
        EventManager::warning(QStringLiteral("once"), QStringLiteral("last"));
        // Waiting for the row "last" first means the count of 2 is checked only after the last
        // record is in. The two rows are the information and the warning; the finished record is
        // never stored.
        CORVANE_TRY_COMPARE(countRows(path, "WHERE Source = 'once' AND Message = 'last'"), 1);
        QCOMPARE(countRows(path, "WHERE Source = 'once'"), 2);
        logger->deactivate();
    }

    // A database that refuses every row must not feed on its own failure reports.
    void failingDatabase_staysBounded()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("failing.sqlite");
        QVERIFY(execOn(
            path,
            QStringLiteral(
                "CREATE TABLE Message (GUID INTEGER PRIMARY KEY AUTOINCREMENT, Application TEXT, "
                "MessageID TEXT, Time TEXT, Source TEXT, Type TEXT, ElapsedTime INTEGER, "
                "ContentType TEXT, Message TEXT)")));
        QVERIFY(execOn(path, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Message "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END")));

        DatabaseLogger* logger = DatabaseLogger::instance();
        QSignalSpy database(logger, &DatabaseLogger::databaseChanged);
        // "failing" plus the folder names the same file prepared above, so the logger writes into
        // the refusing table.
        logger->setDatabase(QStringLiteral("failing"), folder.path());
        logger->activate();
        CORVANE_TRY_COMPARE(database.count(), 1);

        QSignalSpy warnings(EventManager::instance(),
                            QOverload<const QString&>::of(&EventManager::warning));
        const int records = 5;
        for (int i = 0; i < records; ++i)
            EventManager::information(QStringLiteral("outside"), QString::number(i));
        // Each of the 5 refused records gives exactly 2 warnings, 10 in all. The failure warnings
        // are not themselves stored, which would fail again and raise more.
        CORVANE_TRY_COMPARE(warnings.count(), 2 * records);

        // Storing works again: the next record is stored, and nothing else came of the failures.
        QVERIFY(execOn(path, QStringLiteral("DROP TRIGGER refuse")));
        EventManager::information(QStringLiteral("outside"), QStringLiteral("after"));
        CORVANE_TRY_COMPARE(countRows(path, "WHERE Message = 'after'"), 1);
        // Only the row "after" is in the table, so the refused records were not written later. The
        // warning count stays at 10.
        QCOMPARE(countRows(path), 1);
        QCOMPARE(warnings.count(), 2 * records);
        for (const QList<QVariant>& arguments : qAsConst(warnings))
            QCOMPARE(sourceOf(arguments.at(0).toString()), QStringLiteral("store"));
        logger->deactivate();
    }

    // The previous slot left the logger stopped, so setEnabled(false) emits nothing. Enabling
    // twice emits once, and disabling after that emits false.
    void setEnabled_followsThread()
    {
        DatabaseLogger* logger = DatabaseLogger::instance();
        QSignalSpy status(logger, &DatabaseLogger::statusChanged);
        logger->setEnabled(false); // not running: nothing
        QCOMPARE(status.count(), 0);
        logger->setEnabled(true);
        logger->setEnabled(true);
        QCOMPARE(status.count(), 1);
        logger->setEnabled(false);
        QCOMPARE(status.count(), 2);
        QCOMPARE(status.last().at(0).toBool(), false);
    }
};

QTEST_GUILESS_MAIN(TestDatabaseLogger)
#include "tst_databaselogger.moc"
