/*
 * Keeps the process-wide state of the library's console application: a running flag set only
 * around its static exec(), a restart flag, and a locale guarded by a read-write lock. The
 * constructor gives the application a fixed object name, which mayWaitInEventLoop checks together
 * with the running flag. The constructor also switches the log store on when the logging option is
 * among the arguments. changeLocale stores a new locale and posts a LocaleEvent, and that event
 * reads the current locale only when asked.
 */
#include "kestrum/coreapplication.h"
#include "kestrum/coreapplication_p.h"

#include <QReadWriteLock>

#include <atomic>
#include <cstdlib>

namespace Kestrum {

namespace {

const char c_applicationObjectName[] = "Kestrum--Application";
const char c_loggingOption[] = "--logging-enabled";

// Atomic because mayWaitInEventLoop may read it from any thread.
std::atomic<bool> s_running{false};
std::atomic<bool> s_restartRequested{false};

// The locale is read by units formatting from any thread, so it is guarded.
struct GlobalLocale
{
    QReadWriteLock lock;
    QLocale locale = QLocale::system();
};

GlobalLocale& globalLocale()
{
    static GlobalLocale instance;
    return instance;
}

// Taken when the library is loaded, as the locale is.
const bool s_localeLoaded = (globalLocale(), true);

} // namespace

// Registered once when the library loads, which gives the event a type id of its own.
const int LocaleEvent::type = QEvent::registerEventType();

bool mayWaitInEventLoop()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->objectName() == QLatin1String(c_applicationObjectName)
        && CoreApplication::isRunning();
}

CoreApplication::CoreApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv)
{
    Q_UNUSED(s_localeLoaded);
    setObjectName(QString::fromLatin1(c_applicationObjectName));
    // The program path from argv[0] becomes the name only when no name was set before
    // construction.
    if (applicationName().isEmpty() && argc > 0 && argv && argv[0])
        setApplicationName(QString::fromLocal8Bit(argv[0]));
    for (int i = 0; i < argc && argv; ++i) {
        if (argv[i] && qstrcmp(argv[i], c_loggingOption) == 0) {
            activateLogStore();
            break;
        }
    }
}

CoreApplication::~CoreApplication() = default;

int CoreApplication::exec()
{
    s_running = true;
    const int code = QCoreApplication::exec();
    s_running = false;
    return code;
}

bool CoreApplication::isRunning()
{
    return s_running;
}

bool CoreApplication::isRestartRequested()
{
    return s_restartRequested;
}

QLocale CoreApplication::locale()
{
    GlobalLocale& g = globalLocale();
    QReadLocker locker(&g.lock);
    return g.locale;
}

void CoreApplication::changeLocale(QLocale locale)
{
    GlobalLocale& g = globalLocale();
    {
        QWriteLocker locker(&g.lock);
        // Setting the same locale again posts no event.
        if (g.locale == locale)
            return;
        g.locale = locale;
    }
    // The event is posted outside the lock and only while an application object exists; a change
    // made earlier is stored but announced to no one.
    if (QCoreApplication* app = QCoreApplication::instance())
        QCoreApplication::postEvent(app, new LocaleEvent);
}

void CoreApplication::onRestart()
{
    // Set before quitting, so a caller can tell a restart from a plain quit with
    // isRestartRequested once exec() returns.
    s_restartRequested = true;
    QCoreApplication::quit();
}

void CoreApplication::onQuit()
{
    QCoreApplication::quit();
}

void CoreApplication::onFatalError(const QString& source, const QString& errorMsg)
{
    Q_UNUSED(source);
    Q_UNUSED(errorMsg);
    QCoreApplication::quit();
    std::exit(-1);
}

LocaleEvent::LocaleEvent()
    : QEvent(static_cast<QEvent::Type>(LocaleEvent::type))
{
}

LocaleEvent::~LocaleEvent() = default;

QLocale LocaleEvent::locale() const
{
    // Gives the locale at the time of asking, so a later change overrides the one that posted this
    // event.
    return CoreApplication::locale();
}

} // namespace Kestrum
