/*
 * Feeds condition XML to the LwDqp plugin through LwDqpUnderTest, as condition-group,
 * condition-definition and actual-value events and as a ConditionDefinitionList answer, and
 * compares the records it produces and the warnings it logs. The _data tables fill content,
 * records and warnings columns that checkEvent and checkListAnswer read for the current row, so a
 * table's column names must stay as those functions expect. Definitions with a TAG replace the
 * condition id in later actual values, with "title_" changed to "tile_", and the tag only applies
 * to values from the same serial. Expected records are built with the small helpers and wrapped
 * with v(), using t0() as the timestamp for rows carrying the usual TIME attribute.
 */
#include "lwdqpundertest.h"

// Condition groups, condition definitions with their tags, current values translated through
// the tags, and the complete condition list. The device is known as "KNOWN" beforehand.
class TestLwDqpConditions : public QObject
{
    Q_OBJECT

    static ConditionDefinitionV2 condition(const QString& id, const QString& name = QString(),
                                           const QString& description = QString())
    {
        // Only id, name and description are set; every other field keeps its default, matching a
        // condition that leaves those elements out.
        ConditionDefinitionV2 record;
        record.id = id;
        record.name = name;
        record.description = description;
        return record;
    }

    static QVariant definitions(const QList<ConditionDefinitionV2>& list,
                                const QDateTime& time = t0())
    {
        // The default time t0() matches rows with the usual TIME attribute; rows with an
        // unparseable time pass a null QDateTime.
        return v(ConditionDefinitionsV2{time, list});
    }

    static QVariant values(const QList<QPair<QString, QString>>& list, const QDateTime& time = t0())
    {
        // Each pair becomes one value in the given order, with the value kept as a string
        // QVariant.
        ConditionDatasV2 record;
        record.timestamp = time;
        for (const auto& value : list)
            record.values.append(ConditionDataV2{value.first, QVariant(value.second)});
        return v(record);
    }

private slots:
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    void groups_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // All rows but the last share this root, carrying serial S1 and a parseable time.
        const QString head = QStringLiteral("<Groups SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">");
        // Each group starts from defaults: no parent is a top group.
        QTest::newRow("second group without parent")
            << head + "<Group ID=\"g1\"><Name>Saw</Name><Description>Saw unit</Description>"
                      "<Parent>root</Parent></Group>"
                      "<Group ID=\"g2\"><Name>Feed</Name><Description>Feed unit</Description>"
                      "</Group></Groups>"
            << QVariantList{v(ConditionGroupDefinitionsV1{
                   t0(), {{"g1", "Saw", "Saw unit", "root"}, {"g2", "Feed", "Feed unit", ""}}})}
            << QStringList();
        // An empty group list produces no record, only a warning prefixed with the source.
        QTest::newRow("no group") << head + "</Groups>" << QVariantList()
                                  << QStringList{src + ": Condition Groups seems empty."};
        // One group without an ID drops the whole record, though g1 before it is complete.
        QTest::newRow("group without id")
            << head + "<Group ID=\"g1\"><Name>a</Name><Description>b</Description></Group>"
                      "<Group><Name>c</Name></Group></Groups>"
            << QVariantList() << QStringList{src + ": Condition Group ID was missing on Group."};
        // An empty Name element counts as missing.
        QTest::newRow("empty name")
            << head + "<Group ID=\"g1\"><Name/></Group></Groups>" << QVariantList()
            << QStringList{src + ": Condition Group Name was missing on Group."};
        QTest::newRow("empty description")
            << head + "<Group ID=\"g1\"><Description/></Group></Groups>" << QVariantList()
            << QStringList{src + ": Condition Group Description was missing on Group."};
        // A missing serial and an unparseable time only warn: the record still arrives, with a
        // null timestamp, and the serial warning comes first.
        QTest::newRow("no serial, bad time")
            << "<Groups TIME=\"x\"><Group ID=\"g1\"><Name>a</Name><Description>b</Description>"
               "</Group></Groups>"
            << QVariantList{v(ConditionGroupDefinitionsV1{QDateTime(), {{"g1", "a", "b", ""}}})}
            << QStringList{src + ": Serial is missing from condition group definitions.",
                           src + ": Condition Group Timestamp couldn't be parsed: x"};
    }

    // Reads the current row's content, records and warnings and raises the content as this event
    // type and subtype.
    void groups() { checkEvent("CONDITION_GROUPS_CHANGED", "FULL"); }

    void definitions_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        // The serial the expected record is filed under; rows that expect no record leave it
        // empty.
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        const QString head =
            QStringLiteral("<Conditions SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">");
        // The expected id is the TAG "title_speed" with "title_" changed to "tile_", not the
        // element's ID "c1".
        ConditionDefinitionV2 full = condition("tile_speed", "Speed", "Feed speed");
        full.groupId = "g1";
        // TYPE "float" in the XML is read as FLOAT, so the type is matched regardless of case
        // here.
        full.datatype = FLOAT;
        full.unitCode = "MTS";
        full.unitString = "m/s";
        full.warning = "1:5";
        full.warningMsgId = "W";
        full.critical = "7";
        full.criticalMsgId = "C";
        // PERCENTAGE="true" on Reference sets referencePercentage.
        full.reference = 2.5;
        full.referencePercentage = true;
        // The second condition leaves out what the first had: it gets defaults, not those.
        QTest::newRow("second condition gets defaults")
            << head + "<Condition ID=\"c1\" TAG=\"title_speed\"><Name>Speed</Name>"
                      "<Description>Feed speed</Description><Group>g1</Group>"
                      "<Values TYPE=\"float\" UNIT=\"MTS\" TEXTUNIT=\"m/s\">"
                      "<Warning MESSAGECODE=\"W\">1:5</Warning>"
                      "<Critical MESSAGECODE=\"C\">7</Critical>"
                      "<Reference PERCENTAGE=\"true\">2.5</Reference></Values></Condition>"
                      "<Condition ID=\"c2\"><Name>Temp</Name><Description>Motor</Description>"
                      "</Condition></Conditions>"
            << QVariantList{definitions({full, condition("c2", "Temp", "Motor")})} << "S1"
            << QStringList();
        // The value is upper-cased but not trimmed, so " float " fails and the warning shows "
        // FLOAT " with its blanks; the list answer accepts the same text.
        QTest::newRow("type with blanks")
            << head + "<Condition ID=\"c1\"><Values TYPE=\" float \"/></Condition></Conditions>"
            << QVariantList() << ""
            << QStringList{src + ": Condition Definition Type couldn't be parsed:  FLOAT "};
        // With no TYPE attribute the warning ends in empty text.
        QTest::newRow("type missing")
            << head + "<Condition ID=\"c1\"><Values/></Condition></Conditions>" << QVariantList()
            << "" << QStringList{src + ": Condition Definition Type couldn't be parsed: "};
        QTest::newRow("reference not a number")
            << head + "<Condition ID=\"c1\"><Reference>ref</Reference></Condition></Conditions>"
            << QVariantList() << ""
            << QStringList{src + ": Condition Definition Reference couldn't be parsed: ref"};
        QTest::newRow("condition without id")
            << head + "<Condition><Name>a</Name></Condition></Conditions>" << QVariantList() << ""
            << QStringList{src + ": Condition Definition ID was missing."};
        QTest::newRow("empty name")
            << head + "<Condition ID=\"c1\"><Name/></Condition></Conditions>" << QVariantList()
            << "" << QStringList{src + ": Condition Definition Name was missing."};
        QTest::newRow("empty description")
            << head + "<Condition ID=\"c1\"><Description/></Condition></Conditions>"
            << QVariantList() << ""
            << QStringList{src + ": Condition Definition Description was missing."};
        // This warning carries no source prefix, unlike the others in the table.
        QTest::newRow("no condition") << head + "</Conditions>" << QVariantList() << ""
                                      << QStringList{"Conditions seems empty."};
        // Without SERIAL the record is filed under the device's known serial "KNOWN".
        QTest::newRow("no serial, bad time")
            << "<Conditions TIME=\"x\"><Condition ID=\"c1\"/></Conditions>"
            << QVariantList{definitions({condition("c1")}, QDateTime())} << "KNOWN"
            << QStringList{src + ": Serial is missing from condition definitions.",
                           src + ": Condition Definition Timestamp couldn't be parsed: x"};
    }

    void definitions()
    {
        // Only the machine column is read here; the other columns are read for the current row by
        // checkEvent.
        QFETCH(QString, machine);
        checkEvent("CONDITION_DEFINITIONS_CHANGED", "FULL", machine);
    }

    void actualValues_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // Values stay text: "1.5" is not turned into a number.
        QTest::newRow("values")
            << "<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
               "<ActualValue ID=\"a\">1.5</ActualValue><ActualValue ID=\"b\">on</ActualValue>"
               "</ActualValues>"
            << QVariantList{values({{"a", "1.5"}, {"b", "on"}})} << QStringList();
        // One value without text drops the whole record, including the valid value before it.
        QTest::newRow("empty value")
            << "<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
               "<ActualValue ID=\"a\">1</ActualValue><ActualValue ID=\"b\"/></ActualValues>"
            << QVariantList()
            << QStringList{src +
                           ": Condition Actualvalues ActualValue was missing a value on Group."};
        QTest::newRow("empty id") << "<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
                                     "<ActualValue>1</ActualValue></ActualValues>"
                                  << QVariantList()
                                  << QStringList{
                                         src + ": Condition Actualvalues ID was missing on Group."};
        // A self-closing root gives no record and a warning without source prefix.
        QTest::newRow("no values") << "<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/>"
                                   << QVariantList() << QStringList{"ActualValues seems empty."};
        // An empty TIME gives a null timestamp, and the warning ends with the empty text.
        QTest::newRow("no serial, bad time")
            << "<ActualValues TIME=\"\"><ActualValue ID=\"a\">1</ActualValue></ActualValues>"
            << QVariantList{values({{"a", "1"}}, QDateTime())}
            << QStringList{src + ": Condition Actualvalues Serial is missing from condition "
                                 "actualvalues.",
                           src + ": Condition Actualvalues Timestamp couldn't be parsed: "};
    }

    // Raises each row's content as an ADD of actual values.
    void actualValues() { checkEvent("CONDITION_ACTUALVALUES_CHANGED", "ADD"); }

    // A tag replaces the condition's id, also in the values the machine sends with the plain
    // id; tags belong to one machine. Every "title_" in a tag becomes "tile_".
    void tags_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("definitionSerial");
        QTest::addColumn<QString>("valuesSerial");
        // An empty value means the device has no serial known beforehand.
        QTest::addColumn<QString>("knownSerial");
        QTest::addColumn<QString>("id");

        const QString tag = QStringLiteral("title_speed");
        QTest::newRow("same machine") << tag << "S1"
                                      << "S1"
                                      << ""
                                      << "tile_speed";
        // Values from S2 do not see tags written for S1 and keep the plain id c1.
        QTest::newRow("other machine") << tag << "S1"
                                       << "S2"
                                       << ""
                                       << "c1";
        // A definitions event without serial keeps its tags under the device's serial.
        QTest::newRow("definitions without serial") << tag << ""
                                                    << "S1"
                                                    << "S1"
                                                    << "tile_speed";
        QTest::newRow("values without serial") << tag << "S1"
                                               << ""
                                               << "S1"
                                               << "tile_speed";
        QTest::newRow("neither has a serial") << tag << ""
                                              << ""
                                              << "S1"
                                              << "tile_speed";
        // With neither event carrying a serial and none known, the tag is kept nowhere and the id
        // stays c1.
        QTest::newRow("no serial known, no tags") << tag << ""
                                                  << "S1"
                                                  << ""
                                                  << "c1";
        // Every "title_" is changed, not just the first.
        QTest::newRow("title_ twice") << "title_a_title_b"
                                      << "S1"
                                      << "S1"
                                      << ""
                                      << "tile_a_tile_b";
        // Back-to-back occurrences are both changed: "title_title_x" becomes "tile_tile_x".
        QTest::newRow("title_ twice in a row") << "title_title_x"
                                               << "S1"
                                               << "S1"
                                               << ""
                                               << "tile_tile_x";
        // The match is case-sensitive, so "Title_" stays as it is.
        QTest::newRow("other case kept") << "Title_speed"
                                         << "S1"
                                         << "S1"
                                         << ""
                                         << "Title_speed";
    }

    void tags()
    {
        QFETCH(QString, tag);
        QFETCH(QString, definitionSerial);
        QFETCH(QString, valuesSerial);
        QFETCH(QString, knownSerial);
        QFETCH(QString, id);

        LwDqpUnderTest lwdqp;
        if (!knownSerial.isEmpty())
            lwdqp.knowSerial(knownSerial);
        // An empty serial leaves the attribute out entirely rather than writing it empty.
        auto serialAttribute = [](const QString& serial) {
            return serial.isEmpty() ? QString() : QStringLiteral(" SERIAL=\"%1\"").arg(serial);
        };
        lwdqp.event(QStringLiteral("CONDITION_DEFINITIONS_CHANGED"), QStringLiteral("FULL"),
                    "<Conditions" + serialAttribute(definitionSerial) +
                        " TIME=\"2026-03-01T10:00:00\"><Condition ID=\"c1\" TAG=\"" + tag +
                        "\"/></Conditions>");
        // Drops the definitions record so only the values record is compared.
        lwdqp.received.clear();
        lwdqp.event(QStringLiteral("CONDITION_ACTUALVALUES_CHANGED"), QStringLiteral("ADD"),
                    "<ActualValues" + serialAttribute(valuesSerial) +
                        " TIME=\"2026-03-01T10:00:00\"><ActualValue ID=\"c1\">4</ActualValue>"
                        "</ActualValues>");
        COMPARE_RECORDS(lwdqp.records(), QVariantList{values({{id, "4"}})});
    }

    // Tags written before a definitions event stops stay written.
    void tagsSurviveAStop()
    {
        // c2's unparseable reference stops the event without a record, yet c1's tag, read before
        // it, still translates later values.
        LwDqpUnderTest lwdqp;
        lwdqp.event(QStringLiteral("CONDITION_DEFINITIONS_CHANGED"), QStringLiteral("FULL"),
                    QStringLiteral("<Conditions SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
                                   "<Condition ID=\"c1\" TAG=\"x_title_y\"/>"
                                   "<Condition ID=\"c2\"><Reference>no</Reference></Condition>"
                                   "</Conditions>"));
        QCOMPARE(lwdqp.received.count(), 0);
        lwdqp.event(QStringLiteral("CONDITION_ACTUALVALUES_CHANGED"), QStringLiteral("ADD"),
                    QStringLiteral("<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
                                   "<ActualValue ID=\"c1\">4</ActualValue></ActualValues>"));
        COMPARE_RECORDS(lwdqp.records(), QVariantList{values({{"x_tile_y", "4"}})});
    }

    void list_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // Every accepted list answer also yields an empty ConditionDefinitionList record after the
        // definitions.
        const QVariant marker = v(ConditionDefinitionList());
        const QString head =
            QStringLiteral("<ConditionDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">");
        // Unlike the event, the list leaves out Group, TEXTUNIT and the critical message code, and
        // PERCENTAGE="true" does not set referencePercentage.
        ConditionDefinitionV2 full = condition("tile_speed", "Speed", "Feed speed");
        full.datatype = FLOAT;
        full.unitCode = "MTS";
        full.reference = 2.5;
        full.warning = "1:5";
        full.warningMsgId = "W";
        full.critical = "7";
        // Only Actual elements directly inside Values become values, in order and including the
        // empty one; the Actual inside Other and the Note element are passed over, and c2's
        // non-numeric reference is dropped silently.
        QTest::newRow("full list")
            << head + "<Condition ID=\"c1\" TAG=\"title_speed\"><Name>Speed</Name>"
                      "<Description>Feed speed</Description><Group>ignored</Group>"
                      "<Values TYPE=\" float \" UNIT=\"MTS\"><Reference PERCENTAGE=\"true\">2.5"
                      "</Reference><Warning MESSAGECODE=\"W\">1:5</Warning><Critical>7</Critical>"
                      "<Actual>3</Actual><Actual/><Other><Actual>9</Actual></Other></Values>"
                      "</Condition><Condition ID=\"c2\"><Values TYPE=\"BOOLEAN\"><Reference>x"
                      "</Reference></Values></Condition><Note/></ConditionDefinitionList>"
            << QVariantList{definitions({full,
                                         [] {
                                             ConditionDefinitionV2 r = condition("c2");
                                             r.datatype = BOOLEAN;
                                             return r;
                                         }()}),
                            marker, values({{"tile_speed", "3"}, {"tile_speed", ""}})}
            << QStringList();
        // An empty list is not an error here: an empty definitions record and the list record
        // still arrive.
        QTest::newRow("zero conditions") << head + "</ConditionDefinitionList>"
                                         << QVariantList{definitions({}), marker} << QStringList();
        // Irregular elements are passed over; the conditions after them still arrive.
        QTest::newRow("condition without id")
            << head + "\n<Condition><Values TYPE=\"STRING\"><Actual>1</Actual></Values>"
                      "</Condition><Condition ID=\"c3\"/></ConditionDefinitionList>"
            << QVariantList{definitions({condition("c3")}), marker}
            << QStringList{"dev-1: ConditionList ID Attribute missing at line 2"};
        // Values without TYPE are passed over with their UNIT and Actual, but the Name after them
        // still counts.
        QTest::newRow("values without type")
            << head + "<Condition ID=\"c1\"><Values UNIT=\"MTS\"><Actual>1</Actual></Values>"
                      "<Name>N</Name></Condition><Condition ID=\"c2\"/></ConditionDefinitionList>"
            << QVariantList{definitions({condition("c1", "N"), condition("c2")}), marker}
            << QStringList{"dev-1: ConditionList TYPE Attribute missing at line 1"};
        // An unknown TYPE drops that Values element, and its UNIT with it, while the condition
        // itself is kept.
        QTest::newRow("values with unknown type")
            << head + "<Condition ID=\"c1\"><Values TYPE=\"DATE\" UNIT=\"x\"/></Condition>"
                      "<Condition ID=\"c2\"/></ConditionDefinitionList>"
            << QVariantList{definitions({condition("c1"), condition("c2")}), marker}
            << QStringList{"dev-1: ConditionList TYPE couldn't be parsed at line 1"};
        // Only direct children are read: the Name inside Extra is ignored and the later one is
        // used.
        QTest::newRow("child holding elements")
            << head + "<Condition ID=\"c1\"><Extra><Name>no</Name></Extra><Name>yes</Name>"
                      "</Condition><Condition ID=\"c2\"/></ConditionDefinitionList>"
            << QVariantList{definitions({condition("c1", "yes"), condition("c2")}), marker}
            << QStringList();
    }

    // Reads the current row and hands its content to the plugin as a list answer.
    void list() { checkListAnswer(); }

    // The list's tags translate the values of later events.
    void listTags()
    {
        LwDqpUnderTest lwdqp;
        // TIME only has to be present for the list to be read; its tags are stored under S1.
        lwdqp.response(QStringLiteral("<ConditionDefinitionList SERIAL=\"S1\" TIME=\"t\">"
                                      "<Condition ID=\"c1\" TAG=\"title_a\"/>"
                                      "</ConditionDefinitionList>"));
        lwdqp.received.clear();
        lwdqp.event(QStringLiteral("CONDITION_ACTUALVALUES_CHANGED"), QStringLiteral("ADD"),
                    QStringLiteral("<ActualValues SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
                                   "<ActualValue ID=\"c1\">4</ActualValue></ActualValues>"));
        COMPARE_RECORDS(lwdqp.records(), QVariantList{values({{"tile_a", "4"}})});
    }

    void listRoot_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("warning");

        // An empty SERIAL is reported the same way as a missing one, and neither gives a record.
        QTest::newRow("without serial")
            << "<ConditionDefinitionList TIME=\"t\"/>"
            << "dev-1: ConditionList SERIAL Attribute missing at line 1";
        QTest::newRow("empty serial") << "<ConditionDefinitionList SERIAL=\"\" TIME=\"t\"/>"
                                      << "dev-1: ConditionList SERIAL Attribute missing at line 1";
        QTest::newRow("without time") << "<ConditionDefinitionList SERIAL=\"S1\"/>"
                                      << "dev-1: ConditionList TIME Attribute missing at line 1";
    }

    void listRoot()
    {
        QFETCH(QString, content);
        QFETCH(QString, warning);

        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        // The source "dev-1" is what prefixes the expected warning.
        lwdqp.response(content, QStringLiteral("dev-1"));
        QCOMPARE(lwdqp.received.count(), 0);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines({warning}));
    }
};

// Creates a QCoreApplication, so the tests run without a GUI.
QTEST_GUILESS_MAIN(TestLwDqpConditions)
#include "tst_lwdqpconditions.moc"
