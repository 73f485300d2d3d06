// The SQLite log store, measured: a burst of records written by the store handler alone, and
// the same burst made through the event hub until the last row is in the table.
// Usage: log_store [records] [folder]; the folder defaults to a temporary one.
#include "kestrum/coreapplication.h"
#include "kestrum/databaselogger.h"
#include "kestrum/eventmanager.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using Kestrum::DatabaseLogger;
using Kestrum::EventManager;
using Kestrum::StoreHandler;

namespace {

QString record(int id)
{
    return QStringLiteral("<Log ID=\"%1\" SRC=\"bench\" LOG_TYPE=\"INFORMATION\" "
                          "STAMP=\"%2\" ELAPSED=\"%1\">record number %1 of the burst</Log>")
        .arg(id)
        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")));
}

int rowsIn(const QString& path)
{
    const QString name = QStringLiteral("bench-reader");
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("SELECT count(*) FROM Message")) && query.next())
                rows = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

void figures(const char* phase, int records, qint64 elapsedMs, int stored)
{
    const double seconds = elapsedMs / 1000.0;
    std::printf("%-24s %7d records  %7.3f s  %9.0f records/s  %7d rows\n", phase, records, seconds,
                seconds > 0 ? records / seconds : 0.0, stored);
    std::fflush(stdout);
}

// The handler alone, in this thread: the burst waits, then goes in as one batch.
void storeAlone(const QString& folder, int records)
{
    StoreHandler handler;
    handler.setMaxMessageCount(0);
    handler.setDatabase(QStringLiteral("alone"), folder);
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= records; ++i)
        handler.enqueue(record(i));
    handler.writeWaiting();
    figures("store handler alone", records, timer.elapsed(),
            rowsIn(folder + QStringLiteral("/alone.sqlite")));
}

// For comparison: one transaction per record, as a record handed straight to the slot gets.
void storePerRecord(const QString& folder, int records)
{
    StoreHandler handler;
    handler.setMaxMessageCount(0);
    handler.setDatabase(QStringLiteral("single"), folder);
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= records; ++i)
        handler.onLogReceived(record(i));
    figures("one transaction each", records, timer.elapsed(),
            rowsIn(folder + QStringLiteral("/single.sqlite")));
}

} // namespace

int main(int argc, char** argv)
{
    Kestrum::CoreApplication app(argc, argv);
    const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    QTemporaryDir temporary;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();

    std::printf("log store, %d records into %s\n", records, qPrintable(folder));
    storePerRecord(folder, std::min(records, 1000));
    storeAlone(folder, records);

    // The whole way: record makers -> dispatch thread -> this thread -> store thread -> table.
    const QString path = folder + QStringLiteral("/hub.sqlite");
    DatabaseLogger* logger =
        DatabaseLogger::instance(Kestrum::StoreOptions(0x3f), QStringLiteral("hub"), folder, 0);
    logger->activate();
    QElapsedTimer timer;
    qint64 madeMs = 0;
    int stored = 0;
    QTimer::singleShot(0, &app, [&] {
        timer.start();
        for (int i = 1; i <= records; ++i)
            EventManager::information(QStringLiteral("bench"),
                                      QStringLiteral("record number %1 of the burst").arg(i));
        madeMs = timer.elapsed();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (madeMs == 0 && !timer.isValid())
            return;
        stored = rowsIn(path);
        if (stored >= records || timer.elapsed() > 300000)
            app.onQuit();
    });
    poll.start(20);
    Kestrum::CoreApplication::exec();
    const qint64 totalMs = timer.elapsed();
    std::printf("%-24s %7d records  %7.3f s\n", "made through the hub", records, madeMs / 1000.0);
    figures("hub to table", records, totalMs, stored);
    std::printf("target: %d records stored in under 2 s: %s\n", records,
                stored >= records && totalMs < 2000 ? "met" : "missed");
    logger->deactivate();
    return stored >= records ? 0 : 1;
}
