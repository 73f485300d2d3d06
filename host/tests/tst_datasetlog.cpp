#include "host/datasetlog.h"

#include "datasets/datasets.h"

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

class TestDatasetLog : public QObject
{
    Q_OBJECT

private slots:
    void logsAndForwardsEveryDataset_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QVariant>("data");
        QTest::addColumn<QString>("expectedLine");
        StateV1 state;
        state.state = 3;
        QTest::newRow("debug off") << "*.debug=false" << QVariant::fromValue(state) << QString();
        QTest::newRow("state") << "dataset.debug=true" << QVariant::fromValue(state)
                               << "\"Source: 10.0.0.5 Maschine: M7 Dataset: StateV1\"";
        QTest::newRow("invalid variant")
            << "dataset.debug=true" << QVariant() << "\"Source: 10.0.0.5 Maschine: M7 Dataset: \"";
    }

    void logsAndForwardsEveryDataset()
    {
        QFETCH(QString, rules);
        QFETCH(QVariant, data);
        QFETCH(QString, expectedLine);
        QLoggingCategory::setFilterRules(rules);
        if (!expectedLine.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, qPrintable(expectedLine));

        DatasetLog log;
        QCOMPARE(log.getPluginName(), QStringLiteral("Dataset Log"));
        QCOMPARE(log.getPriority(), 9999u);
        QSignalSpy spy(&log, &DatasetLog::dataProcessed);
        const QDateTime time(QDate(2026, 1, 2), QTime(3, 4, 5));
        log.processData(time, "M7", "10.0.0.5", data);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first(), (QVariantList{time, "M7", "10.0.0.5", data}));
    }
};

QTEST_GUILESS_MAIN(TestDatasetLog)
#include "tst_datasetlog.moc"
