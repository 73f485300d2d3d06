// What each DQP communicator session leaves in the process: a DQP client, in this process with
// the stand-in communicator, goes through many sessions. In each the client identifies itself
// and registers its events, a machine is announced, the client asks it for its four lists as
// LwDqp does and gets the answers, the machine raises an event that reaches the client, and the
// communicator restarts (it closes every connection and listens again on its port). The client is
// a DQP connector that reconnects at once instead of after its 1 s, or with --lwdqp the LwDqp
// plug-in itself, whose connector waits its 1 s.
//
// Every --every sessions it prints the process's resident size, the bytes the C library holds as
// handed out (all arenas, from malloc_info; chunks it keeps for reuse count too), its threads and
// its descriptors, and at the end how much each grew per session over the first and the second
// half of the run: memory a session leaves behind grows the second half as the first, the
// allocator settling does not. Run by hand on a build without sanitizers, never by ctest:
//   build/bin/dqp_sessions [--sessions 1000] [--every 100] [--lwdqp] [--keep-at-exit]
#include "bench/procstatus.h"
#include "datasets/datasets.h"
#include "pluginapi/plugininterfaces.h"
#include "kestrum/dqp/connector.h"
#include "kestrum/dqp/connector_p.h"
#include "kestrum/dqp/device.h"
#include "kestrum/dqp/subscribedevent.h"
#include "standindqpcommunicator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QThread>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

using namespace Kestrum::DQP;

namespace {

const QString c_machine = QStringLiteral("Plant.Lathewatch.M7");
const int c_waitMs = 60000;
const char* const c_lists[] = {"NotificationList", "MaintenanceDefinitionList",
                               "ConditionDefinitionList", "WwCapabilities"};

struct Sample
{
    int sessions = 0;
    long residentKb = 0;
    qint64 heapBytes = 0;
    int threads = 0;
    int descriptors = 0;
};

// Bytes handed out and not freed, over every arena: what the arenas took from the system less
// what lies free in them, plus the blocks mapped on their own.
qint64 heapInUse()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (!stream)
        return -1;
    malloc_info(0, stream);
    std::fclose(stream);
    const QString info = QString::fromLatin1(text, int(size));
    std::free(text);
    // The totals of the whole process follow the last arena's closing tag.
    const QString totals = info.mid(info.lastIndexOf(QLatin1String("</heap>")));
    auto value = [&totals](const QString& pattern) {
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(totals);
        return match.hasMatch() ? match.captured(1).toLongLong() : 0;
    };
    const qint64 system = value(QStringLiteral("<system type=\"current\" size=\"(\\d+)\""));
    const qint64 freeFast = value(QStringLiteral("<total type=\"fast\" count=\"\\d+\" "
                                                 "size=\"(\\d+)\""));
    const qint64 freeRest = value(QStringLiteral("<total type=\"rest\" count=\"\\d+\" "
                                                 "size=\"(\\d+)\""));
    const qint64 mapped = value(QStringLiteral("<total type=\"mmap\" count=\"\\d+\" "
                                               "size=\"(\\d+)\""));
    return system - freeFast - freeRest + mapped;
}

Sample sample(int sessions)
{
    Sample s;
    s.sessions = sessions;
    s.residentKb = statusKb("VmRSS:");
    s.heapBytes = heapInUse();
    s.threads = int(statusKb("Threads:"));
    s.descriptors = int(QDir(QStringLiteral("/proc/self/fd"))
                            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                            .size());
    return s;
}

void print(const Sample& s)
{
    std::printf("%8d %14ld %16lld %8d %12d\n", s.sessions, s.residentKb,
                static_cast<long long>(s.heapBytes), s.threads, s.descriptors);
    std::fflush(stdout);
}

template <typename Done> bool waitFor(Done done)
{
    const QDeadlineTimer deadline(c_waitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The conditions copy what the stand-in recorded; a loop without a pause would make
        // most of the run's allocations itself.
        QThread::msleep(1);
    }
    return true;
}

void printGrowth(const char* what, const Sample& from, const Sample& to)
{
    const double sessions = to.sessions - from.sessions;
    std::printf("%-34s resident %+8.0f bytes, heap in use %+8.0f bytes per session\n", what,
                double(to.residentKb - from.residentKb) * 1024.0 / sessions,
                double(to.heapBytes - from.heapBytes) / sessions);
}

// Counts the datasets LwDqp hands to the host.
class Receiver : public QObject
{
    Q_OBJECT
public:
    int datasets = 0;
public slots:
    void onDataReceived(QDateTime, QString, QString, QVariant) { ++datasets; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption sessionsOption(QStringLiteral("sessions"),
                                            QStringLiteral("Communicator sessions."),
                                            QStringLiteral("count"), QStringLiteral("1000"));
    parser.addOption(sessionsOption);
    const QCommandLineOption everyOption(QStringLiteral("every"),
                                         QStringLiteral("Sessions between two samples."),
                                         QStringLiteral("count"), QStringLiteral("100"));
    parser.addOption(everyOption);
    const QCommandLineOption lwdqpOption(
        QStringLiteral("lwdqp"),
        QStringLiteral("The LwDqp plug-in is the client, reconnecting after its own 1 s."));
    parser.addOption(lwdqpOption);
    const QCommandLineOption keepOption(
        QStringLiteral("keep-at-exit"),
        QStringLiteral("Ends without tearing the client down, so that a heap profiler lists what "
                       "it still holds as leaked."));
    parser.addOption(keepOption);
    parser.process(app);
    const int sessions = qMax(2, parser.value(sessionsOption).toInt());
    const int every = qMax(1, parser.value(everyOption).toInt());
    const bool throughLwDqp = parser.isSet(lwdqpOption);

    StandInDqpCommunicator communicator;
    if (!communicator.listen()) {
        std::fprintf(stderr, "the stand-in communicator does not listen\n");
        return 1;
    }
    const quint16 port = communicator.port();

    // The stand-in sees the requests of either client; the registrations and the requests of the
    // announced machine are counted per session, since its record is cleared after each.
    int connections = 0;
    int answers = 0;
    int events = 0;
    std::unique_ptr<Connector> connector;
    std::unique_ptr<QObject> lwdqp;
    Receiver receiver;
    if (throughLwDqp) {
        registerDatasetTypes();
        // Its debug lines would quote every event of every session.
        QLoggingCategory::setFilterRules(QStringLiteral("lwdqp.debug=false"));
        QPluginLoader loader(QStringLiteral(DQP_SESSIONS_PLUGIN));
        QObject* instance = loader.instance();
        if (!instance) {
            std::fprintf(stderr, "%s\n", qPrintable(loader.errorString()));
            return 1;
        }
        lwdqp.reset(instance->metaObject()->newInstance());
        QObject::connect(lwdqp.get(), SIGNAL(dataReceived(QDateTime, QString, QString, QVariant)),
                         &receiver, SLOT(onDataReceived(QDateTime, QString, QString, QVariant)));
        QVariantMap config{{QStringLiteral("dqp"),
                            QVariantMap{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                        {QStringLiteral("port"), port}}}};
        QVariantMap shared;
        auto* datasource = qobject_cast<IDatasource*>(lwdqp.get());
        bool ok = false;
        if (!datasource || !datasource->init(&config, &shared)) {
            std::fprintf(stderr, "LwDqp refused its settings\n");
            return 1;
        }
        datasource->start(&ok);
    } else {
        connector.reset(new Connector(QStringLiteral("dqp_sessions")));
        ConnectorPrivate::get(connector.get())->reconnectDelayMs = 0;
        connector->setCommuicator(QStringLiteral("127.0.0.1"), port);
        connector->setIdentification(Device(QStringLiteral("Corvane"),
                                            QStringLiteral("Lathewatch_DQP"), QStringLiteral("dev"),
                                            PublishedEvents(),
                                            SubscribedEvents{SubscribedEvent("DEVICE_READY"),
                                                             SubscribedEvent("LATHEWATCH_STATE")}));
        Connector* const client = connector.get();
        QObject::connect(client, &Connector::connected, [&connections] { ++connections; });
        // The requests LwDqp sends to a machine that comes up.
        QObject::connect(client, &Connector::deviceConnected, [client](const QString& deviceID) {
            for (const char* list : c_lists)
                client->sendRequest(deviceID, QStringLiteral("<%1/>").arg(QLatin1String(list)),
                                    RequestType::Get);
        });
        QObject::connect(client, &Connector::responseReceived, [&answers] { ++answers; });
        QObject::connect(client, &Connector::eventReceived, [&events] { ++events; });
        if (!client->activate()) {
            std::fprintf(stderr, "the connector does not activate\n");
            return 1;
        }
    }

    std::printf("%8s %14s %16s %8s %12s\n", "sessions", "resident KiB", "heap in use B", "threads",
                "descriptors");
    QList<Sample> samples;
    for (int session = 1; session <= sessions; ++session) {
        const bool ready = waitFor([&] {
            return (throughLwDqp || connections == session) &&
                   !communicator
                        .packets(QStringLiteral("Request"), QStringLiteral("SubscribedEvents"))
                        .isEmpty();
        });
        if (!ready) {
            std::fprintf(stderr, "session %d: the client did not register\n", session);
            return 1;
        }
        communicator.announceDevice(c_machine, QStringLiteral("1"));
        const bool asked = waitFor([&] {
            if (!throughLwDqp)
                return answers == 4 * session;
            int requests = 0;
            for (const auto& packet : communicator.packets(QStringLiteral("Request")))
                requests += packet.dest == c_machine ? 1 : 0;
            return requests == 4;
        });
        if (!asked) {
            std::fprintf(stderr, "session %d: the machine's lists were not asked for\n", session);
            return 1;
        }
        communicator.raiseDeviceEvent(c_machine, QStringLiteral("LATHEWATCH_STATE"), QString(),
                                      QStringLiteral("<Event><SERIALNO>S7</SERIALNO>"
                                                     "<STATUS>2</STATUS></Event>"));
        if (!waitFor([&] { return (throughLwDqp ? receiver.datasets : events) == session; })) {
            std::fprintf(stderr, "session %d: the event did not arrive\n", session);
            return 1;
        }
        // What the stand-in recorded of the session would count as the client's.
        communicator.clearPackets();
        if (session % every == 0 || session == 1) {
            samples << sample(session);
            print(samples.last());
        }
        // The communicator restarts.
        communicator.close();
        if (!communicator.listen(port)) {
            std::fprintf(stderr, "the stand-in communicator does not listen again\n");
            return 1;
        }
    }
    // The first sample, taken right after the start, is left out of both halves.
    if (samples.size() >= 4) {
        const Sample& first = samples.at(1);
        const Sample& middle = samples.at(samples.size() / 2);
        const Sample& last = samples.last();
        printGrowth("first half (after the first sample)", first, middle);
        printGrowth("second half", middle, last);
    }
    if (parser.isSet(keepOption)) {
        std::fflush(stdout);
        _exit(0);
    }
    if (lwdqp)
        qobject_cast<IDatasource*>(lwdqp.get())->stop();
    return 0;
}

#include "main.moc"
