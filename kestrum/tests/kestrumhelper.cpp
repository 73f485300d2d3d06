// Runs one scenario of the library in a process of its own and prints what it observed, so the
// tests can check standard output, standard error and the exit status.
#include "kestrum/configuration.h"
#include "kestrum/consolelogger.h"
#include "kestrum/coreapplication.h"
#include "kestrum/databaselogger.h"
#include "kestrum/eventmanager.h"
#include "kestrum/utilities.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <thread>

using Kestrum::ConsoleLogger;
using Kestrum::CoreApplication;
using Kestrum::EventManager;

namespace {

void say(const QString& text)
{
    // The flush after every line keeps output already printed from being lost if the process ends
    // abruptly.
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

QString yesNo(bool value)
{
    // Results print as "true" or "false", one per line.
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Console sink: crafted records through the hub's signals, one real record, then closed.
int console(CoreApplication& app, int logType)
{
    // A negative type, the value used when argv[2] is absent, keeps the logger's own log type.
    if (logType >= 0)
        ConsoleLogger::setLogType(ConsoleLogger::LogType(logType));
    // Opened twice in a row, so the output shows what a repeated open does to delivery.
    ConsoleLogger::open();
    ConsoleLogger::open();
    // Another sink object going away must leave the singleton's connections alone.
    delete new ConsoleLogger(ConsoleLogger::Raw);
    // Runs pending deferred deletes now, so anything the destroyed object left to deleteLater has
    // run before the records below are emitted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EventManager* hub = EventManager::instance();
    // These emit the hub's signals directly with crafted records: blank lines around the text, a
    // lower-case type, no LOG_TYPE, a nested element, text that is not XML, and a progress record.
    emit hub->information(
        QStringLiteral("<Log LOG_TYPE=\"INFORMATION\">\n\n  info text  \n</Log>"));
    emit hub->processing(QStringLiteral("<Log LOG_TYPE=\"PROCESSING\">proc</Log>"));
    emit hub->critical(QStringLiteral("<Log LOG_TYPE=\"critical\">lower</Log>"));
    emit hub->information(QStringLiteral("<Log>noattr</Log>"));
    emit hub->warning(QStringLiteral("<Log LOG_TYPE=\"WARNING\">warn <b>x</b></Log>"));
    emit hub->information(QStringLiteral("not xml"));
    emit hub->finished(QStringLiteral("<Log LOG_TYPE=\"FINISHED\">finished</Log>"));
    emit hub->progress(QStringLiteral("<Log LOG_TYPE=\"PROGRESS\">progress</Log>"));

    QObject::connect(hub, QOverload<const QString&>::of(&EventManager::critical), &app,
                     [hub](const QString& record) {
                         // Reacts only to the record carrying "real critical", which the call
                         // before exec sends through EventManager.
                         if (!record.contains(QLatin1String("real critical")))
                             return;
                         // Runs before the sink's queued delivery; the next steps after it.
                         QTimer::singleShot(0, [hub] {
                             // A record is emitted after close to show whether the sink still
                             // prints. The quit is queued once more, so events posted by that
                             // record are handled first.
                             ConsoleLogger::close();
                             emit hub->information(
                                 QStringLiteral("<Log LOG_TYPE=\"INFORMATION\">after close</Log>"));
                             QTimer::singleShot(0, qApp, &QCoreApplication::quit);
                         });
                     });
    EventManager::critical(QStringLiteral("helper"), QStringLiteral("real critical"));
    // The loop's exit code becomes the process status.
    return CoreApplication::exec();
}

} // namespace

int main(int argc, char** argv)
{
    // With no argument the mode is empty; it matches no branch and ends as an unknown mode.
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();

    // Prints three lines: stopDispatching's result, then isDispatching after clear, then
    // isDispatching after startDispatching.
    if (mode == "noapp") {
        // Without any application object nothing may wait for an event loop that never runs.
        EventManager::information(QStringLiteral("noapp"), QStringLiteral("record"));
        EventManager::clear();
        say(yesNo(EventManager::stopDispatching()));
        EventManager::clear();
        say(yesNo(EventManager::isDispatching()));
        EventManager::startDispatching();
        say(yesNo(EventManager::isDispatching()));
        return 0;
    }

    if (mode == "startpriority") {
        // The priority the hub's dispatch thread starts with when nothing chose another.
        say(QString::number(EventManager::priority()));
        return 0;
    }

    if (mode == "workerfirst") {
        // The first record of the process comes from a worker that ends before any
        // application object exists; the hub must still deliver on the main thread.
        std::thread worker(
            [] { EventManager::information(QStringLiteral("worker"), QStringLiteral("first")); });
        // The worker has ended before the application object is made.
        worker.join();
        CoreApplication app(argc, argv);
        // Prints whether the hub lives on the application's thread even though it was first used
        // from the worker.
        say(yesNo(EventManager::instance()->thread() == app.thread()));
        QStringList seen;
        QObject::connect(EventManager::instance(),
                         QOverload<const QString&>::of(&EventManager::information), &app,
                         [&app, &seen](const QString& record) {
                             seen << record;
                             // The second record ends the check, which prints true only for
                             // "first" followed by "later".
                             if (seen.size() == 2) {
                                 say(yesNo(seen.at(0).contains(QLatin1String("first")) &&
                                           seen.at(1).contains(QLatin1String("later"))));
                                 app.onQuit();
                             }
                         });
        EventManager::information(QStringLiteral("main"), QStringLiteral("later"));
        // A 20-second cap prints "timeout" and quits, so a record that never arrives cannot hang
        // the test.
        QTimer::singleShot(20000, &app, [&app] {
            say(QStringLiteral("timeout"));
            app.onQuit();
        });
        return CoreApplication::exec();
    }

    // Without a folder argument, this mode falls through to the shared application below and ends
    // as an unknown mode.
    if (mode == "exitrecords" && argc > 2) {
        // argv: exitrecords <folder> <count>: records made right before the application object
        // goes away, without its loop ever running.
        CoreApplication app(argc, argv);
        // 0x3f sets all six store options; 100000 is the row maximum.
        Kestrum::DatabaseLogger* logger = Kestrum::DatabaseLogger::instance(
            Kestrum::StoreOptions(0x3f), QStringLiteral("exitlog"), QString::fromLocal8Bit(argv[2]),
            100000);
        logger->activate();
        // The count comes from argv[3] and is 50 when absent; atoi gives 0 for non-numeric text,
        // so no records are made.
        const int count = argc > 3 ? std::atoi(argv[3]) : 50;
        for (int i = 0; i < count; ++i)
            EventManager::critical(QStringLiteral("helper"), QStringLiteral("critical %1").arg(i));
        // Returns without exec, so app is destroyed right after the records are made.
        return 0;
    }

    // Every mode below shares this application object.
    CoreApplication app(argc, argv);

    if (mode == "console")
        return console(app, argc > 2 ? std::atoi(argv[2]) : -1);

    if (mode == "name") {
        // Prints the application object's name, then the application name.
        say(app.objectName());
        say(QCoreApplication::applicationName());
        return 0;
    }

    if (mode == "running") {
        // Prints four lines: isRunning before the loop, inside it and after it, then the exit
        // code.
        say(yesNo(CoreApplication::isRunning()));
        QTimer::singleShot(0, &app, [&app] {
            say(yesNo(CoreApplication::isRunning()));
            app.onQuit();
        });
        const int code = CoreApplication::exec();
        say(yesNo(CoreApplication::isRunning()));
        say(QString::number(code));
        return 0;
    }

    if (mode == "restart") {
        // onRestart runs inside the loop; the output is exec's return code and whether a restart
        // was requested.
        QTimer::singleShot(0, &app, &CoreApplication::onRestart);
        const int code = CoreApplication::exec();
        say(QString::number(code));
        say(yesNo(CoreApplication::isRestartRequested()));
        return 0;
    }

    if (mode == "fatal") {
        QTimer::singleShot(0, &app, [&app] {
            // "returned" prints only if onFatalError returns, and "loop ended" only if exec does.
            app.onFatalError(QStringLiteral("source"), QStringLiteral("message"));
            say(QStringLiteral("returned"));
        });
        CoreApplication::exec();
        say(QStringLiteral("loop ended"));
        return 0;
    }

    if (mode == "locale") {
        // Counts the locale events that reach the application object.
        struct Filter : QObject
        {
            int count = 0;
            QString lastLocale;
            bool eventFilter(QObject* watched, QEvent* event) override
            {
                if (int(event->type()) == Kestrum::LocaleEvent::type) {
                    ++count;
                    lastLocale = static_cast<Kestrum::LocaleEvent*>(event)->locale().name();
                }
                // Returning the base result lets every event go on to the application.
                return QObject::eventFilter(watched, event);
            }
        } filter;
        app.installEventFilter(&filter);
        // Setting the current locale again and flushing posted events shows, through the count,
        // whether an unchanged locale still sends an event.
        CoreApplication::changeLocale(CoreApplication::locale());
        QCoreApplication::sendPostedEvents();
        say(QString::number(filter.count));
        // Two changes and then one flush: the count and the last locale name show how many events
        // arrived and which locale came last.
        CoreApplication::changeLocale(QLocale(QLocale::German, QLocale::Germany));
        CoreApplication::changeLocale(QLocale(QLocale::French, QLocale::France));
        QCoreApplication::sendPostedEvents();
        say(QString::number(filter.count));
        say(filter.lastLocale);
        return 0;
    }

    if (mode == "wait") {
        QElapsedTimer timer;
        timer.start();
        // Outside the loop, wait must still last at least 100 ms.
        Kestrum::wait(100);
        say(yesNo(timer.elapsed() >= 100));
        QTimer::singleShot(0, &app, [&app] {
            QElapsedTimer inner;
            inner.start();
            bool served = false;
            // The 10 ms timer fires only if wait serves events while it waits, so served prints
            // true only in that case.
            QTimer::singleShot(10, &app, [&served] { served = true; });
            Kestrum::wait(100);
            say(yesNo(inner.elapsed() >= 100));
            say(yesNo(served));
            app.onQuit();
        });
        return CoreApplication::exec();
    }

    if (mode == "hub") {
        // Restarting dispatch inside a running loop waits for the thread and must not hang;
        // a record made on a worker then reaches a receiver on this thread.
        QTimer::singleShot(0, &app, [&app] {
            // Prints stopDispatching's result, then isDispatching after startDispatching and again
            // after clear.
            say(yesNo(EventManager::stopDispatching()));
            EventManager::startDispatching();
            say(yesNo(EventManager::isDispatching()));
            EventManager::clear();
            say(yesNo(EventManager::isDispatching()));
            QObject::connect(EventManager::instance(),
                             QOverload<const QString&>::of(&EventManager::information), &app,
                             [&app](const QString& record) {
                                 say(yesNo(record.contains(QLatin1String("from worker"))));
                                 app.onQuit();
                             });
            // The lambda runs on a new thread; deleteLater on finished frees the thread object in
            // the main loop.
            QThread* worker = QThread::create([] {
                EventManager::information(QStringLiteral("worker"), QStringLiteral("from worker"));
            });
            QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
            worker->start();
        });
        return CoreApplication::exec();
    }

    if (mode == "config") {
        QString configuration;
        const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
        // Prints whether reading succeeded, then the configuration text it produced.
        say(yesNo(Kestrum::readConfigurationFromArgumentFile(configuration, suffix)));
        say(configuration);
        return 0;
    }

    if (mode == "logging") {
        // argv: logging <folder> [options...]; "--logging-enabled" may stand among the options.
        const bool exists = Kestrum::DatabaseLogger::instanceExists();
        say(yesNo(exists));
        // With no instance or no folder argument, only the existence line prints.
        if (!exists || argc < 3)
            return 0;
        const QString folder = QString::fromLocal8Bit(argv[2]);
        Kestrum::DatabaseLogger::instance()->setDatabase(QStringLiteral("helperlog"), folder);
        EventManager::information(QStringLiteral("helper"), QStringLiteral("stored row"));
        // Polls the file until the row is there; the store runs on its own thread.
        QSqlDatabase reader =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        // The reader uses its own connection name, so it never shares the store's connection.
        reader.setDatabaseName(folder + QStringLiteral("/helperlog.sqlite"));
        QElapsedTimer timer;
        timer.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            bool found = false;
            // Opening is tried on every tick until it succeeds.
            if (reader.open()) {
                QSqlQuery query(reader);
                // True only when exactly one row holds the text.
                found = query.exec(QStringLiteral(
                            "SELECT count(*) FROM Message WHERE Message = 'stored row'")) &&
                        query.next() && query.value(0).toInt() == 1;
            }
            // Stops at the first success or after 20 seconds, printing the result either way.
            if (found || timer.elapsed() > 20000) {
                say(yesNo(found));
                app.onQuit();
            }
        });
        poll.start(20);
        const int code = CoreApplication::exec();
        // Closing, dropping the handle and only then removing the connection leaves no copy in use
        // when Qt removes it.
        reader.close();
        reader = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        return code;
    }

    // Any other mode is an error with exit status 2.
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
