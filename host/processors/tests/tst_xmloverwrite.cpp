/*
 * Tests a processor that reads a per-machine XML file during init and replaces the comment of each
 * maintenance definition whose ID appears in that file. Every record, changed or not, is forwarded
 * through the dataProcessed signal. Each test writes a file into a temporary directory and
 * configures the processor through a nested map: "xmlOverwrite", then the machine name, then
 * "xml". It compares the warning or debug lines captured under the "xmlOverwrite" category during
 * init, then feeds one record through run and inspects what was emitted. The comment cases are
 * table-driven; the other tests cover lists, broken configuration, message wording and records of
 * other types.
 */
#include "datasets/datasets.h"
#include "host/processors/xmloverwrite.h"
#include "tests/support/logcapture.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Builds a definition whose comment is "machine comment", so any other comment after processing
// can only have come from the file; the other fields let tests compare whole records and see that
// nothing but the comment changed.
MaintenanceDefinitionV1 definition(const QString& id)
{
    MaintenanceDefinitionV1 record;
    record.id = id;
    record.name = QStringLiteral("Grease the chain");
    record.unit = QStringLiteral("h");
    record.warning = 40;
    record.comment = QStringLiteral("machine comment");
    return record;
}

// Gives machine "M1" the file at path.
bool initWithFile(XmlOverwrite& processor, const QString& path)
{
    // The shape init reads: a section "xmlOverwrite" holding one map per machine name, each with
    // the file path under "xml".
    QVariantMap configuration{
        {QStringLiteral("xmlOverwrite"),
         QVariantMap{{QStringLiteral("M1"), QVariantMap{{QStringLiteral("xml"), path}}}}}};
    // A separate, empty map goes in as the shared argument; missingFileOrPath passes its
    // configuration for both arguments instead.
    QVariantMap shared;
    return processor.init(&configuration, &shared);
}

} // namespace

class TestXmlOverwrite : public QObject
{
    Q_OBJECT

private slots:
    void comment_data();
    void comment();
    void replacesOnlyTheComment();
    void listKeepsOrderAndTime();
    void missingFileOrPath();
    void readErrorNamesThePathAsItIs();
    void otherRecordsPass();

private:
    // Writes the file, gives it to machine "M1" and returns the processor's emissions for data.
    QVariant run(XmlOverwrite& processor, const QString& machine, const QVariant& data);
    QString writeFile(const QString& name, const QByteArray& content);

    // One temporary directory serves the whole test object; every written file lands there and is
    // removed with it.
    QTemporaryDir dir;
};

QString TestXmlOverwrite::writeFile(const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // A failed open or short write only prints a warning and the path is still returned, so the
    // failure shows up in the test's later checks.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        qWarning("cannot write %s", qPrintable(path));
    }
    return path;
}

QVariant TestXmlOverwrite::run(XmlOverwrite& processor, const QString& machine,
                               const QVariant& data)
{
    // The spy is connected before processData so that an emission made during that call is
    // recorded; reading count() right afterwards relies on the emission being synchronous.
    QSignalSpy spy(&processor, &XmlOverwrite::dataProcessed);
    // A fixed time, compared below to show that the processor hands on the received timestamp
    // unchanged.
    const QDateTime timestamp = QDateTime::fromMSecsSinceEpoch(1700000000000);
    processor.processData(timestamp, machine, QStringLiteral("src"), data);
    // Exactly one emission must arrive, carrying the received time and machine; the source at
    // index 2 is not checked.
    if (spy.count() != 1 || spy.at(0).at(0).toDateTime() != timestamp ||
        spy.at(0).at(1).toString() != machine) {
        qWarning("expected one emission with the received arguments");
        // On any mismatch an invalid QVariant is returned, so the caller's value<T>() yields a
        // default record and its comparisons fail visibly.
        return QVariant();
    }
    // Index 3 is the data argument, after timestamp, machine and source.
    return spy.at(0).at(3);
}

void TestXmlOverwrite::comment_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("id");
    // A null text: the record keeps its own comment.
    QTest::addColumn<QString>("expected");
    // The expected warning lines, in order. An entry "read error" stands for a message whose tail
    // comes from Qt's XML reader, and "{path}" is replaced by the written file's path.
    QTest::addColumn<QStringList>("warnings");

    // One file serves several lookups: a plain ID, an empty and a missing Comment, an ID used
    // twice, and a Comment mixing an entity, CDATA and surrounding spaces.
    const QByteArray usual = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<MaintenanceComponents>\n"
                             "  <MaintenanceComponent ID=\"7\">\n"
                             "    <Comment>Use grease type B</Comment>\n"
                             "  </MaintenanceComponent>\n"
                             "  <MaintenanceComponent ID=\"a\"><Comment/></MaintenanceComponent>\n"
                             "  <MaintenanceComponent ID=\"b\"></MaintenanceComponent>\n"
                             "  <MaintenanceComponent ID=\"d\"><Comment>one</Comment>"
                             "</MaintenanceComponent>\n"
                             "  <MaintenanceComponent ID=\"d\"><Comment>two</Comment>"
                             "</MaintenanceComponent>\n"
                             "  <MaintenanceComponent ID=\"e\"><Comment> a &amp; b "
                             "<![CDATA[<c>]]> </Comment></MaintenanceComponent>\n"
                             "</MaintenanceComponents>\n";
    QTest::newRow("ID in the file") << usual << "7"
                                    << "Use grease type B" << QStringList();
    // "8" appears nowhere and "A" differs from "a" only in case, so both rows expect the record's
    // own comment.
    QTest::newRow("ID not in the file") << usual << "8" << QString() << QStringList();
    QTest::newRow("IDs are case-sensitive") << usual << "A" << QString() << QStringList();
    // An empty but non-null expectation means the comment is replaced with nothing; an empty
    // Comment element and a component without one give the same result.
    QTest::newRow("empty Comment") << usual << "a"
                                   << "" << QStringList();
    QTest::newRow("no Comment") << usual << "b"
                                << "" << QStringList();
    // Both "d" components are read and the second one's text wins.
    QTest::newRow("same ID twice: the later") << usual << "d"
                                              << "two" << QStringList();
    // The expected text holds the decoded "&amp;" and the CDATA content, with the leading and
    // trailing spaces kept.
    QTest::newRow("entities and CDATA, not trimmed") << usual << "e"
                                                     << " a & b <c> " << QStringList();

    const QByteArray withoutId = "<MaintenanceComponents>\n"
                                 "  <MaintenanceComponent>\n"
                                 "    <Comment>lost</Comment>\n"
                                 "  </MaintenanceComponent>\n"
                                 "  <MaintenanceComponent ID=\"7\">\n"
                                 "    <Comment>still read</Comment>\n"
                                 "  </MaintenanceComponent>\n"
                                 "</MaintenanceComponents>\n";
    // The component without an ID attribute is dropped with a warning naming its line, 2 here, and
    // reading continues with the next component.
    QTest::newRow("component without ID, then a valid one")
        << withoutId << "7"
        << "still read" << QStringList{QStringLiteral("ID missing at Line 2.")};

    const QByteArray unknownInside = "<MaintenanceComponents>\n"
                                     "  <MaintenanceComponent ID=\"7\">\n"
                                     "    <Picture><File>x.png</File></Picture>\n"
                                     "    <Comment>after the picture</Comment>\n"
                                     "  </MaintenanceComponent>\n"
                                     "  <MaintenanceComponent ID=\"8\">\n"
                                     "    <Comment>next component</Comment>\n"
                                     "  </MaintenanceComponent>\n"
                                     "</MaintenanceComponents>\n";
    // An unknown element such as Picture inside a component is passed over: the Comment after it
    // is still taken, and so are later components.
    QTest::newRow("unknown element before Comment") << unknownInside << "7"
                                                    << "after the picture" << QStringList();
    QTest::newRow("unknown element does not end the file") << unknownInside << "8"
                                                           << "next component" << QStringList();

    // An element inside the comment: that component is skipped whole, the file read on.
    const QByteArray elementInComment = "<MaintenanceComponents>\n"
                                        "  <MaintenanceComponent ID=\"7\">\n"
                                        "    <Comment>abc<i>x</i>def</Comment>\n"
                                        "  </MaintenanceComponent>\n"
                                        "  <MaintenanceComponent ID=\"8\">\n"
                                        "    <Comment>next component</Comment>\n"
                                        "  </MaintenanceComponent>\n"
                                        "</MaintenanceComponents>\n";
    const QStringList elementWarning{QStringLiteral(
        "Couldn't read {path} after line 3: element i inside the Comment of Maintenance 7, "
        "skipping that component")};
    QTest::newRow("element inside Comment: component skipped")
        << elementInComment << "7" << QString() << elementWarning;
    QTest::newRow("element inside Comment: later components read")
        << elementInComment << "8"
        << "next component" << elementWarning;

    const QByteArray otherRoot = "<Components><MaintenanceComponent ID=\"7\">"
                                 "<Comment>x</Comment></MaintenanceComponent></Components>";
    // With a root other than MaintenanceComponents nothing is taken from the file, and no warning
    // is expected either.
    QTest::newRow("other root element") << otherRoot << "7" << QString() << QStringList();

    const QByteArray broken = "<MaintenanceComponents>\n"
                              "  <MaintenanceComponent ID=\"7\"><Comment>kept</Comment>"
                              "</MaintenanceComponent>\n"
                              "  <MaintenanceComponent ID=\"8\"><Comment>x</Oops>\n"
                              "  <MaintenanceComponent ID=\"9\"><Comment>y</Comment>"
                              "</MaintenanceComponent>\n"
                              "</MaintenanceComponents>\n";
    QTest::newRow("malformed: what came before stays")
        << broken << "7"
        << "kept" << QStringList{QStringLiteral("read error")};
    QTest::newRow("malformed: what comes after is lost")
        << broken << "9" << QString() << QStringList{QStringLiteral("read error")};
}

void TestXmlOverwrite::comment()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, id);
    QFETCH(QString, expected);
    QFETCH(QStringList, warnings);

    // Every row writes to the same file name, replacing the previous row's content.
    const QString path = writeFile(QStringLiteral("comments.xml"), xml);
    XmlOverwrite processor;
    {
        // The capture is scoped to init, so only warnings raised while the file is read are
        // compared; run() below happens after the scope ends.
        LogCapture log("xmlOverwrite");
        QVERIFY(initWithFile(processor, path));
        const QStringList logged = log.lines(QtWarningMsg);
        // Sizes are compared first, so an extra or missing warning fails before the line-by-line
        // checks.
        QCOMPARE(logged.size(), warnings.size());
        for (int i = 0; i < warnings.size(); ++i) {
            // Only the start of the line is compared. chopped(1) drops the last character of the
            // quoted form so that it can match a line that goes on with the reader's own error
            // text.
            if (warnings.at(i) == QLatin1String("read error")) {
                // Qt words the reader's error; the line and the file are ours.
                QVERIFY2(logged.at(i).startsWith(
                             LogCapture::quoted(
                                 QStringLiteral("Couldn't read %1 after line 3: ").arg(path))
                                 .chopped(1)),
                         qPrintable(logged.at(i)));
            } else {
                // Other warnings must match exactly once {path} is filled in; QString(...) makes a
                // copy because replace works in place.
                QCOMPARE(logged.at(i),
                         LogCapture::quoted(QString(warnings.at(i)).replace("{path}", path)));
            }
        }
    }

    // The record goes through run for "M1", the only machine initWithFile configures.
    const MaintenanceDefinitionV1 out =
        run(processor, QStringLiteral("M1"), QVariant::fromValue(definition(id)))
            .value<MaintenanceDefinitionV1>();
    QCOMPARE(out.id, id);
    // Only a null expectation falls back to "machine comment"; an empty one must come out empty.
    QCOMPARE(out.comment, expected.isNull() ? QStringLiteral("machine comment") : expected);
}

void TestXmlOverwrite::replacesOnlyTheComment()
{
    const QString path =
        writeFile(QStringLiteral("only.xml"),
                  "<MaintenanceComponents><MaintenanceComponent ID=\"7\"><Comment>new</Comment>"
                  "</MaintenanceComponent></MaintenanceComponents>");
    XmlOverwrite processor;
    {
        LogCapture log("xmlOverwrite");
        QVERIFY(initWithFile(processor, path));
        // At debug level init logs one line when it starts parsing the file for M1 and one for
        // each component whose comment it will overwrite, and nothing else.
        QCOMPARE(log.lines(QtDebugMsg),
                 (QStringList{
                     LogCapture::quoted(
                         QStringLiteral("Parsing xmloverwrite %1 for machine M1").arg(path)),
                     LogCapture::quoted(QStringLiteral("Overwrite comment for Maintenance 7"))}));
    }
    // The plugin's reported name and priority are pinned to these values.
    QCOMPARE(processor.getPluginName(), QStringLiteral("Xml Overwrite"));
    QCOMPARE(processor.getPriority(), 600u);

    // The expected output is the input with only the comment changed; comparing whole records with
    // == shows that no other field moved.
    MaintenanceDefinitionV1 expected = definition(QStringLiteral("7"));
    expected.comment = QStringLiteral("new");
    const QVariant out =
        run(processor, QStringLiteral("M1"), QVariant::fromValue(definition(QStringLiteral("7"))));
    QVERIFY(out.value<MaintenanceDefinitionV1>() == expected);

    // Another machine's datasets do not see this machine's file.
    QCOMPARE(
        run(processor, QStringLiteral("M2"), QVariant::fromValue(definition(QStringLiteral("7"))))
            .value<MaintenanceDefinitionV1>()
            .comment,
        QStringLiteral("machine comment"));
}

void TestXmlOverwrite::listKeepsOrderAndTime()
{
    const QString path =
        writeFile(QStringLiteral("list.xml"),
                  "<MaintenanceComponents><MaintenanceComponent ID=\"2\"><Comment>second</Comment>"
                  "</MaintenanceComponent></MaintenanceComponents>");
    XmlOverwrite processor;
    QVERIFY(initWithFile(processor, path));

    MaintenanceDefinitionsV1 list;
    // The list carries a time different from the one run sends, so the check below shows the list
    // keeps its own timestamp.
    list.timestamp = QDateTime::fromMSecsSinceEpoch(1600000000000);
    list.definitions << definition(QStringLiteral("1")) << definition(QStringLiteral("2"))
                     << definition(QStringLiteral("3"));
    const MaintenanceDefinitionsV1 out =
        run(processor, QStringLiteral("M1"), QVariant::fromValue(list))
            .value<MaintenanceDefinitionsV1>();
    QCOMPARE(out.timestamp, list.timestamp);
    QCOMPARE(out.definitions.size(), 3);
    QStringList comments;
    for (const MaintenanceDefinitionV1& element : out.definitions) {
        comments << element.id + QLatin1Char(':') + element.comment;
    }
    // All three definitions come back in received order, and only ID 2 is changed.
    QCOMPARE(comments, (QStringList{QStringLiteral("1:machine comment"), QStringLiteral("2:second"),
                                    QStringLiteral("3:machine comment")}));
}

void TestXmlOverwrite::missingFileOrPath()
{
    const QString good =
        writeFile(QStringLiteral("good.xml"),
                  "<MaintenanceComponents><MaintenanceComponent ID=\"7\"><Comment>good</Comment>"
                  "</MaintenanceComponent></MaintenanceComponents>");
    // missing.xml is never written, so opening it fails.
    const QString missing = dir.filePath(QStringLiteral("missing.xml"));
    // Four machines, iterated in key order A to D: a missing file, a map without "xml", an "xml"
    // holding a string list, and a readable file.
    QVariantMap section{
        {QStringLiteral("A"), QVariantMap{{QStringLiteral("xml"), missing}}},
        {QStringLiteral("B"), QVariantMap{{QStringLiteral("other"), QStringLiteral("x")}}},
        // An unquoted comma in the path reads as a list of texts.
        {QStringLiteral("C"), QVariantMap{{QStringLiteral("xml"),
                                           QStringList{QStringLiteral("a"), QStringLiteral("b")}}}},
        {QStringLiteral("D"), QVariantMap{{QStringLiteral("xml"), good}}},
    };
    QVariantMap configuration{{QStringLiteral("xmlOverwrite"), section}};
    XmlOverwrite processor;
    LogCapture log("xmlOverwrite");
    // init must still return true while some machines are misconfigured.
    QVERIFY(processor.init(&configuration, &configuration));
    // The warnings follow key order A, B, C, and machine D produces none.
    QCOMPARE(log.lines(QtWarningMsg),
             (QStringList{
                 LogCapture::quoted(QStringLiteral("Couldn't open file %1").arg(missing)),
                 LogCapture::quoted(QStringLiteral("xml parameter is missing for machine B")),
                 LogCapture::quoted(QStringLiteral("xml parameter is missing for machine C"))}));
    // D still works after the failures before it, while A, whose file could not be opened, keeps
    // its records' comment.
    QCOMPARE(
        run(processor, QStringLiteral("D"), QVariant::fromValue(definition(QStringLiteral("7"))))
            .value<MaintenanceDefinitionV1>()
            .comment,
        QStringLiteral("good"));
    QCOMPARE(
        run(processor, QStringLiteral("A"), QVariant::fromValue(definition(QStringLiteral("7"))))
            .value<MaintenanceDefinitionV1>()
            .comment,
        QStringLiteral("machine comment"));
}

void TestXmlOverwrite::readErrorNamesThePathAsItIs()
{
    const QString path = writeFile(QStringLiteral("50%2 %3.xml"), "<MaintenanceComponents>\n<");
    XmlOverwrite processor;
    LogCapture log("xmlOverwrite");
    QVERIFY(initWithFile(processor, path));
    const QStringList warnings = log.lines(QtWarningMsg);
    // A read error yields exactly one warning.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(
                 LogCapture::quoted(QStringLiteral("Couldn't read %1 after line 2: ").arg(path))
                     .chopped(1)),
             qPrintable(warnings.first()));
}

void TestXmlOverwrite::otherRecordsPass()
{
    XmlOverwrite processor;
    // An empty configuration: no machine has a file.
    QVariantMap configuration;
    LogCapture log("xmlOverwrite");
    QVERIFY(processor.init(&configuration, &configuration));

    MaintenanceDataV1 data;
    data.id = QStringLiteral("7");
    data.actual = 3;
    // Maintenance data and condition definitions pass through unchanged even when their ID is "7".
    QCOMPARE(run(processor, QStringLiteral("M1"), QVariant::fromValue(data))
                 .value<MaintenanceDataV1>()
                 .actual,
             3.0);
    ConditionDefinitionV2 condition;
    condition.id = QStringLiteral("7");
    condition.description = QStringLiteral("d");
    QVERIFY(run(processor, QStringLiteral("M1"), QVariant::fromValue(condition))
                .value<ConditionDefinitionV2>() == condition);
    // Neither init nor processing logs anything with this configuration.
    QVERIFY(log.lines(QtWarningMsg).isEmpty());
    QVERIFY(log.lines(QtDebugMsg).isEmpty());
}

QTEST_GUILESS_MAIN(TestXmlOverwrite)
#include "tst_xmloverwrite.moc"
