// Feeds arbitrary contents through every event parser of the dispatch table and through the
// answer dispatch. The first byte picks the event type (or an answer), the rest is the content.
// Checks that every record handed to the host names a machine and holds a dataset record, and
// that no dataset and no log line holds an entity's replacement text, which only a document type
// declaration past the refusal could have given; nor does this system's reader report a DTD
// token for the content.

#include "datasettexts.h"
#include "lwdqp.h"

#include "datasets/datasets.h"
#include "tests/support/expandedentity.h"

#include <QMetaObject>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void quiet(QtMsgType, const QMessageLogContext&, const QString& message)
{
    refuseExpandedEntity({message});
}

struct Kind
{
    const char* type;
    const char* subtype;
};

// Every row of the dispatch table; a null type stands for an answer. Rows added later go at the
// end, so the first byte of the stored seeds keeps picking the same kind.
const Kind c_kinds[] = {
    {"LATHEWATCH_STATE", ""},
    {"LATHEWATCH_OPDATA", ""},
    {"LATHEWATCH_SWVER", ""},
    {"LATHEWATCH_ORDERDATA", ""},
    {"LATHEWATCH_RAWDATA", ""},
    {"NOTIFICATION_CHANGED", "ADD"},
    {"NOTIFICATION_CHANGED", "REMOVE"},
    {"NOTIFICATION_CHANGED", "REMOVE_ALL"},
    {"MAINTENANCE_CHANGED", ""},
    {"MAINTENANCE_ACTUALVALUES_CHANGED", ""},
    {"CONDITION_GROUPS_CHANGED", "FULL"},
    {"CONDITION_DEFINITIONS_CHANGED", "FULL"},
    {"CONDITION_ACTUALVALUES_CHANGED", "ADD"},
    {"WORKPIECE_CHANGED", ""},
    {nullptr, nullptr},
    {"WW_IDENTIFICATION_CHANGED", ""},
    {"WW_STATE_CHANGED", ""},
};

// One datasource for the whole run: each one owns a DQP connector with a thread of its own,
// too slow to build per input. Each input comes from a device of its own instead, so no serial
// is known for it at first; the tables that fill up are bounded.
LwDqp* g_lwdqp = nullptr;
quint64 g_inputs = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    registerDatasetTypes();
    g_lwdqp = new LwDqp;
    QObject::connect(g_lwdqp, &LwDqp::dataReceived,
                     [](const QDateTime&, const QString& machine, const QString& source,
                        const QVariant& record) {
                         check(!machine.isEmpty());
                         check(!source.isEmpty());
                         check(record.isValid() && QMetaType::isRegistered(record.userType()));
                         refuseExpandedEntity(QStringList{machine, source} + datasetTexts(record));
                     });
    bool ok = false;
    g_lwdqp->start(&ok);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const Kind& kind = c_kinds[data[0] % (sizeof(c_kinds) / sizeof(c_kinds[0]))];
    const QString content =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));

    refuseDtdToken(QByteArray(reinterpret_cast<const char*>(data + 1), int(size - 1)));

    LwDqp& lwdqp = *g_lwdqp;
    const QString source = QStringLiteral("Plant.Lathewatch.M%1").arg(++g_inputs);
    if (kind.type) {
        // Once without and once with a serial known for the device.
        for (int round = 0; round < 2; ++round) {
            QMetaObject::invokeMethod(&lwdqp, "receiveEvent", Qt::DirectConnection,
                                      Q_ARG(QString, QLatin1String(kind.type)),
                                      Q_ARG(QString, QLatin1String(kind.subtype)),
                                      Q_ARG(QString, source), Q_ARG(QString, content));
            QMetaObject::invokeMethod(
                &lwdqp, "receiveEvent", Qt::DirectConnection,
                Q_ARG(QString, QStringLiteral("LATHEWATCH_SWVER")), Q_ARG(QString, QString()),
                Q_ARG(QString, source),
                Q_ARG(QString,
                      QStringLiteral("<E><SERIALNO>S1</SERIALNO><VERSION>1</VERSION></E>")));
        }
    } else {
        QMetaObject::invokeMethod(&lwdqp, "receiveResponse", Qt::DirectConnection,
                                  Q_ARG(QString, source), Q_ARG(QString, content));
    }
    return 0;
}
