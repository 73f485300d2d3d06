#include "host/opcua/opcuatolwmapper.h"

#include "datasets/datasets.h"
#include "tests/support/logcapture.h"

#include <QLoggingCategory>

#include <QSignalSpy>
#include <QTest>

class TestOpcUaToLWMapper : public QObject
{
    Q_OBJECT

private slots:
    void identity()
    {
        OpcUaToLWMapper mapper;
        QCOMPARE(mapper.getPluginName(), QStringLiteral("OpcUaToLWMapper"));
        QCOMPARE(mapper.getPriority(), 50u);
        QTest::ignoreMessage(QtInfoMsg, "OpcUaToLWMapper::init");
        QVERIFY(mapper.init(nullptr, nullptr));
    }

    void passesOthersOnceAndConsumesOpcUaRecords_data()
    {
        QTest::addColumn<QVariant>("data");
        QTest::addColumn<bool>("passed");
        StateV1 state;
        state.state = 2;
        QTest::newRow("StateV1") << QVariant::fromValue(state) << true;
        QTest::newRow("SwVerV1") << QVariant::fromValue(SwVerV1()) << true;
        QTest::newRow("WwCapabilities") << QVariant::fromValue(WwCapabilities()) << true;
        QTest::newRow("invalid variant") << QVariant() << true;
        QTest::newRow("WwState") << QVariant::fromValue(WwState()) << false;
        QTest::newRow("WwIdentification") << QVariant::fromValue(WwIdentification()) << false;
        QTest::newRow("WwBaseEventType") << QVariant::fromValue(WwBaseEventType()) << false;
    }

    void passesOthersOnceAndConsumesOpcUaRecords()
    {
        QFETCH(QVariant, data);
        QFETCH(bool, passed);
        OpcUaToLWMapper mapper;
        QSignalSpy spy(&mapper, &OpcUaToLWMapper::dataProcessed);
        const QDateTime time(QDate(2026, 1, 2), QTime(3, 4, 5));
        mapper.processData(time, "M7", "dev1", data);
        QCOMPARE(spy.size(), passed ? 1 : 0);
        if (passed)
            QCOMPARE(spy.first(), (QVariantList{time, "M7", "dev1", data}));
    }

    void quotesPeerTextsInPart()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("opcuatolwmapper.debug=true"));
        OpcUaToLWMapper mapper;
        LogCapture log("opcuatolwmapper");
        const QString machine(1100, QLatin1Char('m'));
        mapper.processData(QDateTime(), machine, "dev1", QVariant::fromValue(SwVerV1()));
        QCOMPARE(log.lines(QtDebugMsg),
                 QStringList{LogCapture::quoted("Received SwVerV1 from dev1 for " +
                                                machine.left(1000) + "... (1100 characters)")});
    }
};

QTEST_GUILESS_MAIN(TestOpcUaToLWMapper)
#include "tst_opcuatolwmapper.moc"
