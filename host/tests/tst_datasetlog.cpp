/*
 * Checks that DatasetLog logs at most one quoted debug line per dataset, naming the source, the
 * machine and the dataset's type, and that it escapes and shortens the machine name. It also
 * checks that each dataset is passed on through dataProcessed. Each data row sets the logging
 * filter rules, calls processData once inside a LogCapture, compares the captured messages, then
 * checks the signal spy.
 */
#include "host/datasetlog.h"

#include "datasets/datasets.h"
#include "tests/support/logcapture.h"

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
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QVariant>("data");
        // Every line the processor logs, in order.
        QTest::addColumn<QStringList>("expectedLines");
        StateV1 state;
        state.state = 3;
        // With debug output off nothing is logged, yet the dataset still reaches dataProcessed
        // below.
        QTest::newRow("debug off") << "*.debug=false"
                                   << "M7" << QVariant::fromValue(state) << QStringList();
        QTest::newRow("state") << "dataset.debug=true"
                               << "M7" << QVariant::fromValue(state)
                               << QStringList{"\"Source: 10.0.0.5 Maschine: M7 Dataset: StateV1\""};
        // An invalid QVariant has no type name, so the line ends with an empty Dataset field.
        QTest::newRow("invalid variant")
            << "dataset.debug=true"
            << "M7" << QVariant() << QStringList{"\"Source: 10.0.0.5 Maschine: M7 Dataset: \""};
        // The quoted message escapes a peer's quote and line feed, once.
        QTest::newRow("machine name to escape")
            << "dataset.debug=true"
            << "M\"7\n"
            << QVariant::fromValue(state)
            << QStringList{"\"Source: 10.0.0.5 Maschine: M\\\"7\\n Dataset: StateV1\""};
        // A machine name from a peer is written up to its first 1,000 characters.
        const QString longName(2500, QLatin1Char('n'));
        // Of the 2,500 characters, the first 1,000 are kept, then "..." and the full length in
        // brackets.
        QTest::newRow("long machine name")
            << "dataset.debug=true" << longName << QVariant::fromValue(state)
            << QStringList{"\"Source: 10.0.0.5 Maschine: " + longName.left(1000) +
                           "... (2500 characters) Dataset: StateV1\""};
    }

    void logsAndForwardsEveryDataset()
    {
        QFETCH(QString, rules);
        QFETCH(QString, machine);
        QFETCH(QVariant, data);
        QFETCH(QStringList, expectedLines);
        // Filter rules are process-wide, so each row sets its own before anything is logged.
        QLoggingCategory::setFilterRules(rules);

        DatasetLog log;
        QCOMPARE(log.getPluginName(), QStringLiteral("Dataset Log"));
        QCOMPARE(log.getPriority(), 9999u);
        QSignalSpy spy(&log, &DatasetLog::dataProcessed);
        const QDateTime time(QDate(2026, 1, 2), QTime(3, 4, 5));
        {
            // Every category: a line in any of them counts.
            LogCapture capture;
            log.processData(time, machine, "10.0.0.5", data);
            QStringList lines;
            for (const LogCapture::Entry& entry : capture.entries())
                lines << entry.message;
            QCOMPARE(lines, expectedLines);
        }
        // One emission per processData call in every row, whatever the filter rules, carrying the
        // four arguments unchanged and in order.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first(), (QVariantList{time, machine, "10.0.0.5", data}));
    }
};

QTEST_GUILESS_MAIN(TestDatasetLog)
#include "tst_datasetlog.moc"
