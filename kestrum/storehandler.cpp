/*
 * Writes log records into a SQLite table named Message, one row per record, and keeps the table
 * bounded by deleting its oldest half. Records arrive one at a time through store or
 * onLogReceived, or from any thread through enqueue. enqueue buffers raw XML in a bounded deque
 * under m_waitingLock and posts a single queued writeWaiting call to the handler's thread. Both
 * paths turn XML attributes into StoreRow values and hand them to writeRows, which opens a default
 * connection on demand and writes the batch in one transaction through writeTransaction and the
 * insert that setDatabase prepared. A failed setup clears m_storeOptions, after which writes
 * return false until options are set again, and m_failing suppresses the store's own failure
 * records while writes keep failing.
 */
#include "kestrum/storehandler.h"
#include "kestrum/storehandler_p.h"

#include "kestrum/configuration.h"
#include "kestrum/eventmanager.h"
#include "kestrum/utilities.h"
#include "kestrum/xmltree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QSqlError>
#include <QXmlStreamReader>

namespace Kestrum {

namespace {

// Rows kept before pruning; setMaxMessageCount replaces it, and a value of 0 or 1 turns pruning
// off.
const int c_defaultMaxMessageCount = 10000;

// AUTOINCREMENT keeps GUIDs rising and never reuses the GUID of a deleted row, which pruning
// relies on: it tests the new GUID, not the row count, and deletes by lowest GUID. IF NOT EXISTS
// lets setDatabase reopen an existing file with its rows intact.
const char c_createTable[] =
    "CREATE TABLE IF NOT EXISTS Message (GUID        INTEGER PRIMARY KEY AUTOINCREMENT,"
    "Application TEXT,MessageID   TEXT,Time        TEXT,Source      TEXT,Type        TEXT,"
    "ElapsedTime INTEGER,ContentType TEXT,Message     TEXT)";
// Prepared once per connection in setDatabase; writeTransaction binds each named placeholder
// before every exec.
const char c_insert[] =
    "INSERT INTO Message (Application, MessageID, Time, Source, Type, ElapsedTime, ContentType, "
    "Message)VALUES (:application, :messageID, :time, :source, :type, :elapsedTime, "
    ":contentType, :message)";
// SQLite's primary result code for a refused constraint (a trigger's RAISE included).
const int c_sqliteConstraint = 19;

// %1 is filled with half the current row count, and the rows with the lowest GUIDs, the oldest, go
// first.
const char c_deleteOldest[] =
    "DELETE FROM Message WHERE GUID IN (SELECT GUID FROM Message ORDER BY GUID LIMIT %1)";

// Sources under which the store reports its own failures.
bool isOwnSource(const QStringRef& source)
{
    // parse drops records with these SRC values only while m_failing is set; the names are the
    // sources this file passes to EventManager.
    return source == QLatin1String("store") || source == QLatin1String("setDatabase") ||
           source == QLatin1String("StoreHandler");
}

// Category for the drop warnings that enqueue and writeWaiting write through qCWarning.
Q_LOGGING_CATEGORY(lcStore, "kestrum.store")

} // namespace

void registerTypes()
{
    // Registered under both the plain and the namespaced spelling, so a queued signal or slot
    // declared with either one finds the type.
    qRegisterMetaType<StoreOptions>("StoreOptions");
    qRegisterMetaType<StoreOptions>("Kestrum::StoreOptions");
}

// ---------------------------------------------------------------------------------------------

StoreHandler::StoreHandler()
    : m_storeOptions(StoreOptions(c_allOptions)), m_maxMessageCount(c_defaultMaxMessageCount)
{
    registerTypes();
    // Written into each row's Application column; the executable's path stands in when no
    // application name was set.
    m_applicationName = QCoreApplication::applicationName();
    if (m_applicationName.isEmpty())
        m_applicationName = QCoreApplication::applicationFilePath();
    try {
        // The plugin path is only set up when Qt does not list the driver; if the driver is still
        // missing afterwards, the options are cleared so no write tries to connect.
        if (!QSqlDatabase::drivers().contains(QStringLiteral("QSQLITE"))) {
            const QStringList arguments = QCoreApplication::arguments();
            setQtPluginEnv(arguments.isEmpty() ? QStringList() : QStringList{arguments.first()});
            if (!QSqlDatabase::drivers().contains(QStringLiteral("QSQLITE")))
                throw QStringLiteral("missing SQLITE driver");
        }
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("StoreHandler"), failure);
        m_storeOptions = StoreOptions();
    }
}

StoreHandler::~StoreHandler()
{
    closeDatabase();
}

void StoreHandler::closeDatabase()
{
    // The prepared insert and then the handle are dropped before removeDatabase, so no query or
    // QSqlDatabase copy still uses the connection when Qt removes it. Every step is guarded or
    // harmless, so calling this with nothing open does nothing.
    m_insert = QSqlQuery();
    if (m_database.isValid())
        m_database.close();
    m_database = QSqlDatabase();
    // A null name means no connection was added; clear() makes it null again.
    if (!m_connectionName.isNull())
        QSqlDatabase::removeDatabase(m_connectionName);
    m_connectionName.clear();
}

void StoreHandler::setStoreOptions(StoreOptions storeOptions)
{
    m_storeOptions = storeOptions;
    emit storeOptionsChanged(storeOptions);
}

void StoreHandler::setMaxMessageCount(int maxMessageCount)
{
    // A negative count is ignored; the signal still carries the value passed in.
    if (maxMessageCount >= 0)
        m_maxMessageCount = maxMessageCount;
    emit maxMessageCountChanged(maxMessageCount);
}

void StoreHandler::setDatabase(const QString& databaseName, const QString& databaseLocation)
{
    // Any earlier connection is removed first, so its connection name can be added again.
    if (m_database.isOpen() || !m_connectionName.isNull())
        closeDatabase();
    try {
        if (databaseLocation.isEmpty())
            throw QStringLiteral("no database location");
        if (databaseName.isEmpty())
            throw QStringLiteral("no database name");
        // For example, location "/var/log" and name "audit" give "/var/log/audit.sqlite". A name
        // already ending in ".sqlite" is kept, so defaultConnection's names get no second suffix.
        // The check is case-sensitive: "audit.SQLITE" becomes "audit.SQLITE.sqlite".
        QString path = databaseLocation + QDir::separator() + databaseName;
        if (!path.endsWith(QLatin1String(".sqlite"), Qt::CaseSensitive))
            path += QLatin1String(".sqlite");
        path.replace(QLatin1Char('\\'), QDir::separator());

        m_connectionName = databaseName;
        m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        m_database.setDatabaseName(path);
        if (!m_database.open())
            throw QStringLiteral("invalid location or name: %1").arg(path);
        // Creating the table and preparing the insert happen in one transaction, which is rolled
        // back if either step fails.
        if (!m_database.transaction())
            throw QStringLiteral("failed to create Message table");
        QSqlQuery create(m_database);
        if (!create.exec(QLatin1String(c_createTable))) {
            m_database.rollback();
            throw QStringLiteral("failed to create Message table");
        }
        m_insert = QSqlQuery(m_database);
        if (!m_insert.prepare(QLatin1String(c_insert))) {
            const QString error = m_insert.lastError().text();
            m_database.rollback();
            throw QStringLiteral("failed to prepare query: %1").arg(error);
        }
        if (!m_database.commit())
            throw QStringLiteral("failed to commit data");
        // A new connection allows the store's own failure records again.
        m_failing = false;
        emit databaseChanged(path);
    } catch (const QString& failure) {
        // A failure leaves no connection and no options, so later writes return false without
        // trying the default connection.
        EventManager::critical(QStringLiteral("setDatabase"), failure);
        m_storeOptions = StoreOptions();
        closeDatabase();
    }
}

void StoreHandler::defaultConnection()
{
    // With no options set, no database is opened.
    if (!m_storeOptions)
        return;
    QString name;
    // For example, "C:\tools\viewer.exe" becomes "C:/tools/viewer.exe", then "viewer.exe", then
    // "viewer", giving the file "viewer.sqlite". A name without slashes stays whole, because
    // lastIndexOf gives -1 and mid(0) returns the full string.
    if (!m_applicationName.isEmpty()) {
        name = m_applicationName;
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
        name.remove(QLatin1String(".exe"), Qt::CaseSensitive);
    } else {
        name = QFileInfo(QCoreApplication::applicationFilePath()).baseName();
    }
    name += QLatin1String(".sqlite");
    QString location;
    // kandrelAuditPath fills location when it returns true; otherwise the database sits beside the
    // executable.
    if (!kandrelAuditPath(location))
        location = QCoreApplication::applicationDirPath();
    setDatabase(name, location);
}

int StoreHandler::scopeIdentity() const
{
    QSqlQuery query(m_database);
    // last_insert_rowid is kept per connection, so this is the GUID of the latest insert on
    // m_database. The result is -1 when the query fails or yields no row.
    if (!query.exec(QStringLiteral("SELECT last_insert_rowid()")) || !query.next())
        return -1;
    return query.value(0).toInt();
}

int StoreHandler::rowCount() const
{
    QSqlQuery query(m_database);
    // The result is -1 when the query fails; writeTransaction then prunes with LIMIT 0, since -1 /
    // 2 is 0, and deletes nothing.
    if (!query.exec(QStringLiteral("SELECT count(GUID) FROM Message")) || !query.next())
        return -1;
    return query.value(0).toInt();
}

bool StoreHandler::store(const QString& messageID, const QString& time, const QString& source,
                         const QString& type, const QString& contentType, const QString& message,
                         qint64 elapsedTime)
{
    StoreRow row;
    row.messageID = messageID;
    row.time = time;
    row.source = source;
    row.type = type;
    row.contentType = contentType;
    row.message = message;
    row.elapsedTime = elapsedTime;
    // A single record takes the same path as a batch of one.
    return writeRows({row});
}

bool StoreHandler::writeRows(const QVector<StoreRow>& rows)
{
    try {
        // An open connection is used as it is. Otherwise one is made from the application name,
        // unless the options are empty, in which case the call returns false without a warning.
        if (!m_database.isOpen()) {
            if (!m_storeOptions)
                return false;
            defaultConnection();
            if (!m_database.isOpen())
                throw QStringLiteral("failed to create default connection");
        }
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("store"), failure);
        return false;
    }

    QString failure;
    bool rowRefused = false;
    if (writeTransaction(rows, &failure, &rowRefused)) {
        m_failing = false;
        return true;
    }
    if (rows.size() > 1 && rowRefused) {
        // The batch is rolled back whole; row by row, only the rows refused are lost. A
        // transaction that cannot start or end would fail for every row alike.
        bool all = true;
        for (const StoreRow& row : rows)
            all = writeRows({row}) && all;
        return all;
    }
    // Reached for a single row, or for a batch that failed without a refused row. For example, IDs
    // "A" to "F" give "failed to store message ID A to F to database".
    m_failing = true;
    const QString ids =
        rows.size() == 1
            ? rows.first().messageID
            : QStringLiteral("%1 to %2").arg(rows.first().messageID, rows.last().messageID);
    EventManager::warning(QStringLiteral("store"),
                          QStringLiteral("failed to store message ID %1 to database").arg(ids));
    // The second warning carries the error text from writeTransaction.
    EventManager::warning(QStringLiteral("store"), failure);
    return false;
}

bool StoreHandler::writeTransaction(const QVector<StoreRow>& rows, QString* failure,
                                    bool* rowRefused)
{
    *rowRefused = false;
    QSqlQuery statement(m_database);
    try {
        // BEGIN IMMEDIATE takes SQLite's write lock when the transaction starts, so a busy
        // database fails here rather than partway through the inserts.
        if (!statement.exec(QStringLiteral("BEGIN IMMEDIATE")))
            throw QStringLiteral("unable to start transaction: %1")
                .arg(statement.lastError().text());

        // For example, a maximum of 10000 gives a half of 5000, so the prune check passes at GUIDs
        // 10000, 15000, 20000 and so on.
        const int half = m_maxMessageCount / 2;
        for (const StoreRow& row : rows) {
            // Every value goes through a placeholder: no record text ever becomes SQL.
            m_insert.bindValue(QStringLiteral(":application"), m_applicationName);
            m_insert.bindValue(QStringLiteral(":messageID"), row.messageID);
            m_insert.bindValue(QStringLiteral(":time"), row.time);
            m_insert.bindValue(QStringLiteral(":source"), row.source);
            m_insert.bindValue(QStringLiteral(":type"), row.type);
            // store's -1 is written as NULL; parse never produces -1.
            m_insert.bindValue(QStringLiteral(":elapsedTime"), row.elapsedTime == -1
                                                                   ? QVariant(QVariant::LongLong)
                                                                   : QVariant(row.elapsedTime));
            m_insert.bindValue(QStringLiteral(":contentType"), row.contentType);
            m_insert.bindValue(QStringLiteral(":message"), row.message);
            const bool inserted = m_insert.exec();
            if (!inserted) {
                const QSqlError error = m_insert.lastError();
                // finish() resets the prepared statement so the next exec can bind and run it
                // again.
                m_insert.finish();
                // Only a row refused for what it holds (a constraint) is worth trying alone; a
                // full disk or a read-only file fails every row alike, and going row by row
                // would turn one batch into a storm of transactions and warnings.
                *rowRefused = (error.nativeErrorCode().toInt() & 0xff) == c_sqliteConstraint;
                const QString insertError = error.text();
                throw QStringLiteral("unable to execute query: %1").arg(insertError);
            }
            // Read before finish, so the GUID is that of this insert.
            const qint64 id = m_insert.lastInsertId().toLongLong();
            m_insert.finish();

            // A maximum of 0 or 1 has no half to prune at: the table is then not pruned.
            if (half > 0 && id % half == 0 && id >= m_maxMessageCount) {
                const int count = rowCount();
                QSqlQuery prune(m_database);
                if (!prune.exec(QString::fromLatin1(c_deleteOldest).arg(count / 2)))
                    throw QStringLiteral("unable to delete rows: %1").arg(prune.lastError().text());
            }
        }

        // In SQLite, END commits the transaction.
        if (!statement.exec(QStringLiteral("END")))
            throw QStringLiteral("unable to end transaction: %1").arg(statement.lastError().text());
        return true;
    } catch (const QString& text) {
        // The rollback's own result is not checked; the caller receives the first error's text.
        statement.exec(QStringLiteral("ROLLBACK"));
        *failure = text;
        return false;
    }
}

bool StoreHandler::parse(const QString& message, StoreRow* row) const
{
    QXmlStreamReader reader(message);
    // Only the first element is read; text that is not XML or has no element gives false, and the
    // record is not stored.
    if (!reader.readNextStartElement())
        return false;
    const QXmlStreamAttributes attributes = reader.attributes();
    // While writes fail, the store's own failure records stop here and never reach writeRows.
    if (m_failing && isOwnSource(attributes.value(QLatin1String("SRC"))))
        return false;
    // A missing attribute gives a null QString.
    auto text = [&attributes](const char* name) {
        const QLatin1String key(name);
        return attributes.hasAttribute(key) ? attributes.value(key).toString() : QString();
    };
    bool ok = false;
    // A missing, negative or non-numeric ELAPSED gives an elapsed time of 0.
    const uint elapsed = attributes.value(QLatin1String("ELAPSED")).toUInt(&ok);
    row->messageID = text("ID");
    row->time = text("STAMP");
    row->source = text("SRC");
    row->type = text("LOG_TYPE");
    row->contentType = text("MSG_TYPE");
    // writeTree receives the reader while it is positioned on the first element.
    row->message = writeTree(reader, false, true);
    row->elapsedTime = ok ? qint64(elapsed) : 0;
    return true;
}

void StoreHandler::onLogReceived(const QString& message)
{
    StoreRow row;
    // Writes at once, outside the waiting queue.
    if (parse(message, &row))
        writeRows({row});
}

int StoreHandler::maxWaiting() const
{
    QMutexLocker locker(&m_waitingLock);
    return m_maxWaiting;
}

void StoreHandler::setMaxWaiting(int maxWaiting)
{
    QMutexLocker locker(&m_waitingLock);
    // The bound is at least 1, so enqueue always keeps the newest record.
    m_maxWaiting = qMax(1, maxWaiting);
}

void StoreHandler::enqueue(const QString& message)
{
    bool wake = false;
    bool dropping = false;
    int bound = 0;
    {
        QMutexLocker locker(&m_waitingLock);
        bound = m_maxWaiting;
        // With a bound of 3 and three records waiting, a fourth pops the oldest first. dropping is
        // true only for the first drop since writeWaiting last took the count.
        if (m_waiting.size() >= size_t(bound)) {
            m_waiting.pop_front();
            dropping = m_dropped++ == 0;
        }
        m_waiting.push_back(message);
        // Only the first enqueue after a write posts writeWaiting; later ones join the same batch.
        wake = !m_writePosted;
        m_writePosted = true;
    }
    // Said once when dropping starts; a record with the count follows when the store caught up.
    if (dropping)
        qCWarning(lcStore, "log records are dropped: more than %d wait to be stored", bound);
    // Queued to the thread that owns the handler, whichever thread called.
    if (wake)
        QMetaObject::invokeMethod(
            this, [this] { writeWaiting(); }, Qt::QueuedConnection);
}

void StoreHandler::writeWaiting()
{
    std::deque<QString> records;
    qint64 dropped = 0;
    int bound = 0;
    {
        QMutexLocker locker(&m_waitingLock);
        bound = m_maxWaiting;
        // swap takes every waiting record and leaves the deque empty in one step under the lock.
        // Parsing and writing then run without the lock, so enqueue is not held up by the
        // database.
        records.swap(m_waiting);
        // Cleared in the same locked step, so a record enqueued after the swap posts a new write.
        m_writePosted = false;
        dropped = m_dropped;
        m_dropped = 0;
    }
    QVector<StoreRow> rows;
    rows.reserve(int(records.size()));
    for (const QString& record : records) {
        StoreRow row;
        if (parse(record, &row))
            rows.append(row);
    }
    records.clear();
    // A batch left empty, because every record was unparsable or suppressed, skips the database.
    if (!rows.isEmpty())
        writeRows(rows);
    // For example, 250 drops with a bound of 100000 give "250 log records dropped: more than
    // 100000 waited to be stored", written to the log category and sent through EventManager.
    if (dropped > 0) {
        const QString text =
            QStringLiteral("%1 log records dropped: more than %2 waited to be stored")
                .arg(dropped)
                .arg(bound);
        qCWarning(lcStore, "%s", qPrintable(text));
        EventManager::warning(QStringLiteral("store"), text);
    }
}

} // namespace Kestrum
