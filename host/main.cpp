#include "core.h"
#include "licences.h"
#include "signalstop.h"
#include "stopdeadline.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "dev"
#endif

int main(int argc, char* argv[])
{
    // The listing comes before anything else exists: no application, configuration or log.
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "-l") == 0) {
            const QByteArray listing = licenceListing().toUtf8() + '\n';
            std::fwrite(listing.constData(), 1, size_t(listing.size()), stdout);
            std::fflush(stdout);
            return 0;
        }
    }

    int stopDeadlineMs = StopDeadline::c_deadlineMs;
#ifdef CORVANE_E2E_BUILD
    // Test build only: the configuration lives in the test's temporary folder.
    const QString configFile = QString::fromLocal8Bit(qgetenv("CORVANE_E2E_CONFIGFILE"));
    if (configFile.isEmpty()) {
        std::fputs("CORVANE_E2E_CONFIGFILE is not set\n", stderr);
        return 2;
    }
    // A test that holds the stop on purpose, longer than the deadline, may lengthen it.
    bool deadlineSet = false;
    const int deadlineFromEnvironment =
        qEnvironmentVariableIntValue("CORVANE_E2E_STOP_DEADLINE_MS", &deadlineSet);
    if (deadlineSet && deadlineFromEnvironment > 0)
        stopDeadlineMs = deadlineFromEnvironment;
#endif
    // A static, so it outlives main: a clean-up at the program's end that hangs is ended too.
    static StopDeadline stopDeadline(stopDeadlineMs);

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

    // Set up before Core, so a stop requested while it starts is not lost; it takes effect as
    // soon as the event loop runs. Leaving the loop destroys Core and with it every plug-in.
    SignalStop signalStop;
    QObject::connect(&signalStop, &SignalStop::stopRequested, &app, &QCoreApplication::quit);

#ifdef CORVANE_E2E_BUILD
    auto* core = new Core(&app, configFile);
#else
    auto* core = new Core(&app);
#endif
    QObject::connect(core, &Core::finished, &app, &QCoreApplication::quit);
    QTimer::singleShot(0, core, &Core::run);

    const int status = app.exec();
    // Core and the plug-ins go while the application object still exists: a poller thread
    // that ends hands its objects over for deletion through events, which are only delivered
    // while there is an application object.
    StopDeadline::setStage(QStringLiteral("deleting the plug-in host"));
    delete core;
    StopDeadline::setStage(QStringLiteral("ending the program"));
    return status;
}
