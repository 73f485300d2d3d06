// LwDqp's memory for one received event: the plug-in, connected to the stand-in DQP
// communicator in this process, receives one large event of a kind:
//  - workpiece: a "WORKPIECE_CHANGED" event whose workpiece holds many items (empty "Name"
//    leaves, 7 bytes each; 300,000 make a packet of about 2 MiB);
//  - rawdata: a "LATHEWATCH_RAWDATA" event whose content is one machine JSON message of the table
//    "condition_actualvalues" with many values (texts, as machines send them, 6 bytes each;
//    340,000 make about 2 MiB, just within the 2,097,152 bytes a message may hold).
// Prints the packet's size, the records that arrived and the process's peak resident memory
// before and while the event went from the socket through the transport and the parser to
// LwDqp's datasets. Without --event both kinds are measured, each in a process of its own, so
// that memory one leaves to the C library does not hide the other's rise. Run by hand on a build
// without sanitizers, never by ctest:
//   build/bin/lwdqp_event_memory [--event workpiece|rawdata] [--items 300000] [--max-items N]
//                                [--values 340000]
#include "bench/procstatus.h"
#include "datasets/datasets.h"
#include "pluginapi/plugininterfaces.h"
#include "standindqpcommunicator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QPluginLoader>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <memory>

namespace {

const QString c_machine = QStringLiteral("Plant.Lathewatch.M7");
const int c_waitMs = 120000;
// What one raw-data event of about 2 MiB may add to the peak.
const double c_rawDataTargetMb = 60;

double megabytes(long kb)
{
    return double(kb) * 1024.0 / 1e6;
}

QString mb(long kb)
{
    return QStringLiteral("%1 MB").arg(megabytes(kb), 0, 'f', 1);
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

QByteArray eventStart(const char* type)
{
    return QByteArray("<Packet SRC=\"Plant.Lathewatch.M7\"><EventRaised ID=\"1\"><Event TYPE=\"") +
           type + "\" GROUP=\"Plant\" DEVICE_TYPE=\"Lathewatch\" DEVICE_NAME=\"M7\">";
}

QByteArray workpiecePacket(int items)
{
    QByteArray packet =
        eventStart("WORKPIECE_CHANGED") + "<Workpiece serial=\"S7\" time=\"2026-03-01T10:00:00\">";
    packet += QByteArray("<Name/>").repeated(items);
    packet += "</Workpiece></Event></EventRaised></Packet>";
    return packet;
}

// One condition value as the machine sends it, followed by as many more values as asked; the
// conversion reads the first four items only.
QByteArray rawDataPacket(int values)
{
    QByteArray packet = eventStart("LATHEWATCH_RAWDATA") +
                        "<CONTENT>{\"table\":\"condition_actualvalues\",\"data\":[\"S7\","
                        "\"2026-03-01 10:00:00\",\"c1\",\"41.5\"";
    packet += QByteArray(",\"9.5\"").repeated(values);
    packet += "]}</CONTENT></Event></EventRaised></Packet>";
    return packet;
}

// Runs this program once per kind of event and passes its output on.
int measureEach(const QStringList& arguments)
{
    int status = 0;
    for (const char* event : {"workpiece", "rawdata"}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    QStringList{QStringLiteral("--event"), QLatin1String(event)} + arguments);
        if (!child.waitForFinished(c_waitMs * 2) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0)
            status = 1;
        std::printf("\n");
        std::fflush(stdout);
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption eventOption(
        QStringLiteral("event"),
        QStringLiteral("The kind of event: workpiece or rawdata (both when not given)."),
        QStringLiteral("kind"));
    parser.addOption(eventOption);
    const QCommandLineOption itemsOption(QStringLiteral("items"),
                                         QStringLiteral("Items in the workpiece."),
                                         QStringLiteral("count"), QStringLiteral("300000"));
    parser.addOption(itemsOption);
    const QCommandLineOption boundOption(
        QStringLiteral("max-items"),
        QStringLiteral("Items LwDqp turns into records (its own bound when not given)."),
        QStringLiteral("count"));
    parser.addOption(boundOption);
    const QCommandLineOption valuesOption(QStringLiteral("values"),
                                          QStringLiteral("Values in the raw-data message's array."),
                                          QStringLiteral("count"), QStringLiteral("340000"));
    parser.addOption(valuesOption);
    parser.process(app);
    if (!parser.isSet(eventOption)) {
        QStringList passed;
        for (const QCommandLineOption& option : {itemsOption, boundOption, valuesOption}) {
            if (parser.isSet(option))
                passed << QStringLiteral("--") + option.names().first() << parser.value(option);
        }
        return measureEach(passed);
    }
    const QString event = parser.value(eventOption);
    const bool rawData = event == QLatin1String("rawdata");
    if (!rawData && event != QLatin1String("workpiece")) {
        std::fprintf(stderr, "unknown event kind %s\n", qPrintable(event));
        return 2;
    }
    const int items = parser.value(itemsOption).toInt();
    const int values = parser.value(valuesOption).toInt();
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

    QByteArray packet = rawData ? rawDataPacket(values) : workpiecePacket(items);
    const int packetBytes = packet.size();
    QCoreApplication::processEvents();

    const bool reset = resetPeak();
    const long before = statusKb("VmRSS:");
    const long peakBefore = statusKb("VmHWM:");
    communicator.sendPacket(packet);
    packet.clear();
    if (!waitFor([&] { return receiver.values >= 0; })) {
        std::fprintf(stderr, "the event's records did not arrive\n");
        return 1;
    }
    const long peak = statusKb("VmHWM:");

    if (rawData) {
        std::printf("%-44s %d\n", "raw-data event: values in the message", values);
    } else {
        std::printf("%-44s %d\n", "workpiece event: items in the workpiece", items);
    }
    std::printf("%-44s %d bytes\n", "packet", packetBytes);
    if (rawData)
        std::printf("%-44s %d values\n", "records", receiver.values);
    else
        std::printf("%-44s %d definitions, %d values\n", "records", receiver.definitions,
                    receiver.values);
    std::printf("%-44s %s\n", "resident before the event", qPrintable(mb(before)));
    std::printf("%-44s %s%s\n", "peak before the event", qPrintable(mb(peakBefore)),
                reset ? "" : " (peak not reset: it may reach back before the event)");
    std::printf("%-44s %s\n", "peak while the event was handled", qPrintable(mb(peak)));
    std::printf("%-44s %s\n", "peak rise for the event", qPrintable(mb(peak - before)));
    if (rawData) {
        std::printf("target: peak rise below %.0f MB for a raw-data event of about 2 MiB: %s\n",
                    c_rawDataTargetMb,
                    megabytes(peak - before) < c_rawDataTargetMb ? "met" : "NOT met");
    }
    datasource->stop();
    return 0;
}

#include "main.moc"
