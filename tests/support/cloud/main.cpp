// The stand-in cloud as a program of its own: answers key and permission questions and prints
// every uploaded row, so the connector can be tried out without the real service.
#include "standincloud.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {
int g_signalPipe[2] = {-1, -1};
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-standin-cloud"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Stand-in for the cloud service on loopback; prints every uploaded row."));
    parser.addHelpOption();
    parser.addOption({"port", "Port to listen on (0: any free port).", "port", "0"});
    parser.addOption({"key", "Connector key handed out.", "key", "standin-connector-key"});
    parser.addOption({"quiet", "Only print the listening line."});
    parser.process(app);

    StandInCloud cloud;
    cloud.setConnectorKey(parser.value("key").toUtf8());
    if (!cloud.start(quint16(parser.value("port").toUInt()))) {
        QTextStream(stderr) << "cannot listen on port " << parser.value("port") << '\n';
        return 1;
    }
    QTextStream out(stdout);
    out << "stand-in cloud listening, base URL " << cloud.baseUrl() << Qt::endl;

    const bool quiet = parser.isSet("quiet");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const HttpStubRequest& request : cloud.takeRequests()) {
            if (!quiet && request.method == "PUT")
                out << "row received: " << QString::fromUtf8(request.body) << Qt::endl;
        }
    });
    poll.start(100);

    if (::pipe(g_signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, SIGNAL(activated(int)), &app, SLOT(quit()));
    }
    return app.exec();
}
