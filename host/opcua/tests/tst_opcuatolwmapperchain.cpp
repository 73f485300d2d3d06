#include "datasets/datasets.h"
#include "host/core.h"

#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QDateTime c_time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));

// The real Core with the fake datasource and target from the test plug-in folder, its
// configuration and log file in a temporary folder.
class Host
{
public:
    explicit Host(const QByteArray& configuration)
    {
        const QString plugins = dir.filePath(QStringLiteral("plugins"));
        QDir().mkpath(plugins);
        const QString built =
            QString::fromLocal8Bit(qgetenv("CORVANE_BUILD_DIR")) + QStringLiteral("/test-plugins/");
        for (const QString& name : {QStringLiteral("fakesource"), QStringLiteral("faketarget")}) {
            const QString file = QStringLiteral("lib%1.so").arg(name);
            QFile::link(built + file, plugins + QLatin1Char('/') + file);
        }
        QFile file(dir.filePath(QStringLiteral("corvane.ini")));
        if (file.open(QIODevice::WriteOnly)) {
            file.write("[logfile]\nfilename=" + logFile().toUtf8() +
                       "\noldcopy=" + dir.filePath(QStringLiteral("corvane.lastlog")).toUtf8() +
                       "\n\n" + configuration);
        }
        file.close();
        qputenv("CORVANE_PLUGINPATH", plugins.toUtf8());
        core = std::make_unique<Core>(nullptr, file.fileName());
        core->run();
    }

    QString logFile() const { return dir.filePath(QStringLiteral("corvane.log")); }
    QString log() const
    {
        QFile file(logFile());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QObject* plugin(const char* name) const
    {
        return QPluginLoader(dir.filePath(QStringLiteral("plugins/lib%1.so").arg(name))).instance();
    }

    void feed(const QString& machine, const QVariant& data) const
    {
        QMetaObject::invokeMethod(plugin("fakesource"), "emitDataset", Q_ARG(QDateTime, c_time),
                                  Q_ARG(QString, machine), Q_ARG(QString, QStringLiteral("dev1")),
                                  Q_ARG(QVariant, data));
    }

    // What the target received, each as timestamp, machine, source, data.
    QVariantList received() const
    {
        QVariantList list;
        QMetaObject::invokeMethod(plugin("faketarget"), "received",
                                  Q_RETURN_ARG(QVariantList, list));
        return list;
    }

    QTemporaryDir dir;
    std::unique_ptr<Core> core;
};

} // namespace

class TestOpcUaToLWMapperChain : public QObject
{
    Q_OBJECT

    QtMessageHandler testHandler = nullptr;

private slots:
    void initTestCase()
    {
        testHandler = qInstallMessageHandler(nullptr);
        qInstallMessageHandler(testHandler);
    }

    // Core removes its handler when destroyed; the test's own comes back.
    void cleanup() { qInstallMessageHandler(testHandler); }

    // A woodworking state from a datasource reaches the target as the Lathewatch datasets, in
    // the order the mapper at the head of the chain builds them.
    void stateReachesTargetAsLathewatchDatasets()
    {
        // No waiting in the limiter, so every list leaves it at once.
        Host host("[core]\nlog=\"*.debug=false;opcuatolwmapper.debug=true;dataset.debug=true\"\n"
                  "[limit]\nwaitTime=0\n");

        WwState record;
        record.machine.currentState = 3;
        record.machine.flags = WwFlags();
        record.machine.flags->machineOn = true;
        record.machine.flags->workpiecePresent = false;
        record.machine.values = WwValues();
        record.machine.values->absolutePiecesOut = 42;
        host.feed(QStringLiteral("M7"), QVariant::fromValue(record));

        const QVariantList received = host.received();
        QStringList types;
        for (const QVariant& dataset : received)
            types << QString::fromLatin1(dataset.toList().at(3).typeName());
        QCOMPARE(types, (QStringList{"StateV1", "GeneralV1", "ConditionDefinitionsV2",
                                     "ConditionDatasV2"}));

        const QVariantList state = received.at(0).toList();
        QCOMPARE(state.mid(0, 3), (QVariantList{c_time, "M7", "dev1"}));
        QCOMPARE(state.at(3).value<StateV1>().state, 5);
        QCOMPARE(received.at(1).toList().at(3).value<GeneralV1>().opPerfQ, quint64(42));

        QStringList defined;
        for (const ConditionDefinitionV2& definition :
             received.at(2).toList().at(3).value<ConditionDefinitionsV2>().definitions)
            defined << definition.id;
        QStringList reported;
        QVariantMap values;
        for (const ConditionDataV2& value :
             received.at(3).toList().at(3).value<ConditionDatasV2>().values) {
            reported << value.id;
            values.insert(value.id, value.value);
        }
        QCOMPARE(defined.size(), 10);
        QCOMPARE(reported, defined);
        QCOMPARE(values.value("M7/State/Machine/Flags/MachineOn"), QVariant(true));
        QCOMPARE(values.value("M7/State/Machine/Values/AbsolutePiecesOut"),
                 QVariant::fromValue<unsigned long>(42));

        // The mapper sees the state first; the dataset log last sees what it built.
        const QString log = host.log();
        const QRegularExpressionMatch mapper =
            QRegularExpression(
                QStringLiteral(R"(DEBUG opcuatolwmapper: QDateTime\([^\n]*\) "M7" "dev1" )"
                               R"(QVariant\(WwState, \))"))
                .match(log);
        QVERIFY2(mapper.hasMatch(), qPrintable(log));
        int position = mapper.capturedStart();
        for (const QString& type : qAsConst(types)) {
            // The limiter sends the gathered lists and operating data under its own name.
            const int next = log.indexOf("Maschine: M7 Dataset: " + type, position);
            QVERIFY2(next > position, qPrintable(type + " out of order in\n" + log));
            position = next;
        }
        QVERIFY(!log.contains("Dataset: WwState"));
    }
};

QTEST_GUILESS_MAIN(TestOpcUaToLWMapperChain)
#include "tst_opcuatolwmapperchain.moc"
