#include "datasets/datasets.h"
#include "host/core.h"
#include "tests/support/fakechain.h"

#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QDateTime c_time = FakeChain::c_time;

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
        FakeChain host(
            "[core]\nlog=\"*.debug=false;opcuatolwmapper.debug=true;dataset.debug=true\"\n"
            "[limit]\nwaitTime=0\n",
            QStringLiteral("dev1"));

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
                               R"x(QVariant\(WwState, \))x"))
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
