// LwDqp's memory for one received event: the plug-in, connected to the stand-in DQP
// communicator in this process, receives one "WORKPIECE_CHANGED" event whose workpiece holds
// many items (empty "Name" leaves, 7 bytes each; 300,000 make a packet of about 2 MiB). Prints
// the packet's size, the items that arrived as records and the process's peak resident memory
// before and while the event went from the socket through the transport and the parser to
// LwDqp's datasets. Run by hand on a build without sanitizers, never by ctest:
//   build/bin/lwdqp_event_memory [--items 300000] [--max-items N]
#include "datasets/datasets.h"
#include "host/plugininterfaces.h"
#include "standindqpcommunicator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

const QString c_machine = QStringLiteral("Plant.Lathewatch.M7");
const int c_waitMs = 120000;

// A field of /proc/self/status in KiB.
long statusKb(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// From here on the peak counts anew (Linux: "5" resets the high-water mark).
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

QString mb(long kb)
{
    return QStringLiteral("%1 MB").arg(double(kb) * 1024.0 / 1e6, 0, 'f', 1);
}

template <typename Done> bool waitFor(Done done)
{
    const QDeadlineTimer deadline(c_waitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(1);
    }
    return true;
}

class Receiver : public QObject
{
    Q_OBJECT
public:
    int definitions = -1;
    int values = -1;
public slots:
    void onDataReceived(QDateTime, QString, QString, QVariant data)
    {
        if (data.canConvert<ConditionDefinitionsV2>())
            definitions = data.value<ConditionDefinitionsV2>().definitions.size();
        else if (data.canConvert<ConditionDatasV2>())
            values = data.value<ConditionDatasV2>().values.size();
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption itemsOption(QStringLiteral("items"),
                                         QStringLiteral("Items in the workpiece."),
                                         QStringLiteral("count"), QStringLiteral("300000"));
    parser.addOption(itemsOption);
    const QCommandLineOption boundOption(
        QStringLiteral("max-items"),
        QStringLiteral("Items LwDqp turns into records (its own bound when not given)."),
        QStringLiteral("count"));
    parser.addOption(boundOption);
    parser.process(app);
    const int items = parser.value(itemsOption).toInt();
    registerDatasetTypes();
    // LwDqp's debug lines would quote the event.
    QLoggingCategory::setFilterRules(QStringLiteral("lwdqp.debug=false"));

    StandInDqpCommunicator communicator;
    if (!communicator.listen()) {
        std::fprintf(stderr, "the stand-in communicator does not listen\n");
        return 1;
    }
    QPluginLoader loader(QStringLiteral(LWDQP_EVENT_MEMORY_PLUGIN));
    QObject* instance = loader.instance();
    if (!instance) {
        std::fprintf(stderr, "%s\n", qPrintable(loader.errorString()));
        return 1;
    }
    std::unique_ptr<QObject> lwdqp(instance->metaObject()->newInstance());
    auto* datasource = qobject_cast<IDatasource*>(lwdqp.get());
    if (parser.isSet(boundOption))
        lwdqp->setProperty("maxWorkpieceItems", parser.value(boundOption).toInt());
    Receiver receiver;
    QObject::connect(lwdqp.get(), SIGNAL(dataReceived(QDateTime, QString, QString, QVariant)),
                     &receiver, SLOT(onDataReceived(QDateTime, QString, QString, QVariant)));
    QVariantMap config{
        {QStringLiteral("dqp"), QVariantMap{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                            {QStringLiteral("port"), communicator.port()}}}};
    QVariantMap shared;
    bool ok = false;
    if (!datasource->init(&config, &shared)) {
        std::fprintf(stderr, "LwDqp refused its settings\n");
        return 1;
    }
    datasource->start(&ok);
    if (!waitFor([&] {
            return !communicator
                        .packets(QStringLiteral("Request"), QStringLiteral("SubscribedEvents"))
                        .isEmpty();
        })) {
        std::fprintf(stderr, "LwDqp did not register with the stand-in\n");
        return 1;
    }
    communicator.announceDevice(c_machine, QStringLiteral("1"));
    // The announcement's four requests are answered before the event is sent.
    waitFor([&] { return communicator.packets(QStringLiteral("Request")).size() >= 6; });

    QByteArray packet = "<Packet SRC=\"Plant.Lathewatch.M7\"><EventRaised ID=\"1\"><Event "
                        "TYPE=\"WORKPIECE_CHANGED\" GROUP=\"Plant\" DEVICE_TYPE=\"Lathewatch\" "
                        "DEVICE_NAME=\"M7\"><Workpiece serial=\"S7\" time=\"2026-03-01T10:00:00\">";
    packet += QByteArray("<Name/>").repeated(items);
    packet += "</Workpiece></Event></EventRaised></Packet>";
    const int packetBytes = packet.size();
    QCoreApplication::processEvents();

    const bool reset = resetPeak();
    const long before = statusKb("VmRSS:");
    const long peakBefore = statusKb("VmHWM:");
    communicator.sendPacket(packet);
    packet.clear();
    if (!waitFor([&] { return receiver.values >= 0; })) {
        std::fprintf(stderr, "the workpiece's records did not arrive\n");
        return 1;
    }
    const long peak = statusKb("VmHWM:");

    std::printf("%-44s %d\n", "items in the workpiece", items);
    std::printf("%-44s %d bytes\n", "packet", packetBytes);
    std::printf("%-44s %d definitions, %d values\n", "records", receiver.definitions,
                receiver.values);
    std::printf("%-44s %s\n", "resident before the event", qPrintable(mb(before)));
    std::printf("%-44s %s%s\n", "peak before the event", qPrintable(mb(peakBefore)),
                reset ? "" : " (peak not reset: it may reach back before the event)");
    std::printf("%-44s %s\n", "peak while the event was handled", qPrintable(mb(peak)));
    std::printf("%-44s %s\n", "peak rise for the event", qPrintable(mb(peak - before)));
    datasource->stop();
    return 0;
}

#include "main.moc"
