/*
 * Builds the whole processor chain through FakeChain from configuration text and checks it end to
 * end. The first test checks that the connection log lists the processors in the expected order.
 * The second checks how a maintenance list, an invalid state and a repeated version leave the
 * chain under the unit overwrite, XML overwrite, validator and limit settings. FakeChain::feed
 * pushes a dataset in from the fake source, received returns what reached the fake target, and log
 * holds the captured log text.
 */
#include "datasets/datasets.h"
#include "host/core.h"
#include "tests/support/fakechain.h"

#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QDateTime c_time = FakeChain::c_time;

} // namespace

class TestProcessorChain : public QObject
{
    Q_OBJECT

private slots:
    void chainInPriorityOrder();
    void datasetPassesEveryProcessor();
};

void TestProcessorChain::chainInPriorityOrder()
{
    // The log rules disable debug output for every category but core; the Connect lines searched
    // below must come through that filter.
    FakeChain chain("[core]\nlog=\"*.debug=false;core.debug=true\"\n");
    const QString log = chain.log();
    int position = 0;
    // The links run from the fake source through each processor to the fake target; Unit Overwrite
    // before Validator matches their priorities 500 and 900, which their own tests check.
    for (const char* link :
         {"Connect fakeSource to OpcUaToLWMapper", "Connect OpcUaToLWMapper to Unit Overwrite",
          "Connect Unit Overwrite to Xml Overwrite", "Connect Xml Overwrite to Validator",
          "Connect Validator to Limit", "Connect Limit to Dataset Log",
          "Connect Dataset Log to fakeTarget"}) {
        // indexOf returns -1 when the link is absent, which fails next >= position just as a match
        // before the previous link would.
        const int next = log.indexOf(QLatin1String(link), position);
        QVERIFY2(
            next >= position,
            qPrintable(
                QStringLiteral("%1 missing or out of order in\n%2").arg(QLatin1String(link), log)));
        position = next;
    }
}

void TestProcessorChain::datasetPassesEveryProcessor()
{
    // The XML comment file lives in a temporary directory removed when files goes out of scope; it
    // is written and closed before FakeChain is built with a configuration naming its path.
    QTemporaryDir files;
    const QString comments = files.filePath(QStringLiteral("m7.xml"));
    QFile xml(comments);
    QVERIFY(xml.open(QIODevice::WriteOnly));
    xml.write("<MaintenanceComponents><MaintenanceComponent ID=\"12\">"
              "<Comment>from the file</Comment></MaintenanceComponent></MaintenanceComponents>");
    xml.close();

    // Item 12 of M7 gets unit h and factor 0.5, so warning 120 should arrive as 120 * 0.5 = 60;
    // the XML overwrite is pointed at the file and the limit gets waitTime 30000.
    FakeChain chain("[unitOverwrite]\nM7/MAINTENANCE/12/unitText=h\nM7/MAINTENANCE/12/factor=0.5\n"
                    "[xmlOverwrite]\nM7/xml=" +
                    comments.toUtf8() + "\n[limit]\nwaitTime=30000\n");

    MaintenanceDefinitionV1 definition;
    definition.id = QStringLiteral("12");
    definition.unit = QStringLiteral("min");
    definition.unitCode = QStringLiteral("MIN");
    definition.warning = 120;
    definition.comment = QStringLiteral("from the machine");
    MaintenanceDefinitionsV1 list;
    list.timestamp = c_time;
    list.definitions << definition;
    chain.feed(QStringLiteral("M7"), QVariant::fromValue(list));

    // A default StateV1 carries state 0, as the log line checked at the end shows, so the
    // validator is expected to drop it.
    StateV1 invalid;
    chain.feed(QStringLiteral("M7"), QVariant::fromValue(invalid));
    SwVerV1 version;
    version.version = QStringLiteral("1.0");
    // The same version is fed twice; only the first is expected at the target.
    chain.feed(QStringLiteral("M7"), QVariant::fromValue(version));
    chain.feed(QStringLiteral("M7"), QVariant::fromValue(version));

    const QVariantList received = chain.received();
    // Two arrivals, the list and one version; each arrival is a list whose element 2 is the source
    // and element 3 the dataset.
    QCOMPARE(received.size(), 2);

    // Unit overwrite empties the code and rescales, the file gives the comment, the validator
    // derives the code from the new unit, and the limit sends the first list at once.
    const QVariantList first = received.at(0).toList();
    // The list arrives with source Limiter, while the version further down keeps src.
    QCOMPARE(first.at(2).toString(), QStringLiteral("Limiter"));
    const MaintenanceDefinitionsV1 out = first.at(3).value<MaintenanceDefinitionsV1>();
    QCOMPARE(out.definitions.size(), 1);
    QCOMPARE(out.definitions.first().unit, QStringLiteral("h"));
    QCOMPARE(out.definitions.first().unitCode, QStringLiteral("HUR"));
    QCOMPARE(out.definitions.first().warning, 60.0);
    QCOMPARE(out.definitions.first().comment, QStringLiteral("from the file"));

    // The invalid state stops at the validator, the repeated version at the limit.
    const QVariantList second = received.at(1).toList();
    QCOMPARE(second.at(2).toString(), QStringLiteral("src"));
    QCOMPARE(second.at(3).value<SwVerV1>().version, QStringLiteral("1.0"));
    QVERIFY(chain.log().contains(QStringLiteral("WARNING validator: \"Dataset StateV1 from M7(src) "
                                                "is invalid: received State 0.")));
}

QTEST_GUILESS_MAIN(TestProcessorChain)
#include "tst_processorchain.moc"
