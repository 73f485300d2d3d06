/*
 * Tests readS7MachineDescription by feeding it XML from memory and checking the machine
 * description it fills in and the messages it reports. parse wraps the bytes in a QBuffer, hands
 * it to the reader together with lwS7TypeSizes(), and gathers every message of type 1 into
 * Parsed::warnings. parseBody adds the XML declaration and the S7 root around a fragment. The
 * data-driven slots cover where notification bits and condition values land in their blocks, how
 * limits and ranges are read, which oddities are accepted or only warned about, and which make the
 * reader return false, and with which message.
 */
#include "plugins/lws7/s7descriptionreader.h"

#include <QBuffer>
#include <QtTest>

namespace {

// Holds what one call of the reader gave back: its return value, the machine it filled in, and the
// messages that parse chose to keep.
struct Parsed
{
    bool ok = false;
    lwS7StaticMachine machine;
    QStringList warnings;
};

// The buffer only lives for this call, so the reader must finish with the device before it
// returns; every slot goes through here.
Parsed parse(const QByteArray& xml)
{
    Parsed result;
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    // The callback keeps only messages of type 1 and drops all others. The failure cases still
    // expect their reason as the last kept message, so the reader reports those with type 1 as
    // well.
    result.ok = readS7MachineDescription(
        &buffer, lwS7TypeSizes(),
        [&result](int type, const QString& message) {
            if (type == 1)
                result.warnings.append(message);
        },
        &result.machine);
    return result;
}

Parsed parseBody(const QByteArray& body)
{
    return parse("<?xml version=\"1.0\"?>\n<S7>\n" + body + "\n</S7>\n");
}

} // namespace

using BitTexts = QMap<QString, QList<qint32>>;
// The declaration lets QTest store a language-to-bit-numbers map in a data column.
Q_DECLARE_METATYPE(BitTexts)

class TestS7DescriptionReader : public QObject
{
    Q_OBJECT

private slots:
    void stateAndOperatingData()
    {
        // Within OpData the Refresh comes before the DB, so the order of children does not matter.
        // The DB inside Unknown is skipped rather than taken for OpData's own. The State inside
        // Other is not read as the machine's state, since 5 stays.
        const Parsed parsed = parseBody("<State><DB>5</DB><Offset>4</Offset><Refresh>1000</Refresh>"
                                        "</State><OpData><Refresh>60000</Refresh><DB>6</DB>"
                                        "<Offset>24</Offset><Unknown><DB>x</DB></Unknown></OpData>"
                                        "<Other><State/></Other>");
        QVERIFY(parsed.ok);
        QCOMPARE(parsed.machine.stateDb, 5);
        QCOMPARE(parsed.machine.stateOffset, 4);
        QCOMPARE(parsed.machine.stateRefresh, 1000);
        QCOMPARE(parsed.machine.opDataDb, 6);
        QCOMPARE(parsed.machine.opDataOffset, 24);
        QCOMPARE(parsed.machine.opDataRefresh, 60000);
        QVERIFY(parsed.machine.notifications.isEmpty());
    }

    // Each row gives a Notification's inner elements, the bit numbers expected per language, and
    // the block size in bytes, which is the highest bit's byte plus one.
    void notificationBits_data()
    {
        QTest::addColumn<QByteArray>("notification");
        QTest::addColumn<BitTexts>("bits");
        QTest::addColumn<int>("size");

        // A code maps to the bit code minus one: 1, 2 and 17 give bits 0, 1 and 16. Bit 16 lies in
        // byte 2, so the block is 3 bytes.
        QTest::newRow("codes without hmi offset")
            << QByteArray("<Texts LANG=\"DE\"><Text CODE=\"1\">a</Text><Text CODE=\"2\">b</Text>"
                          "<Text CODE=\"17\">c</Text></Texts>")
            << BitTexts{{"DE", {0, 1, 16}}} << 3;
        // HmiOffset is taken off as well, giving the bit code − 100 − 1: 101 gives bit 0 and 109
        // gives bit 8, in byte 1, for a size of 2.
        QTest::newRow("codes less hmi offset")
            << QByteArray("<HmiOffset>100</HmiOffset><Texts LANG=\"DE\"><Text CODE=\"101\">a</Text>"
                          "<Text CODE=\"108\">b</Text><Text CODE=\"109\">c</Text></Texts>")
            << BitTexts{{"DE", {0, 7, 8}}} << 2;
        // ADDRESS wins over CODE and counts bytes from the block's Offset: (12 − 10) × 8 + 3 = 19,
        // in byte 2, so the size is 3.
        QTest::newRow("address less block offset")
            << QByteArray("<Offset>10</Offset><Texts LANG=\"DE\"><Text CODE=\"5\" ADDRESS=\"12.3\">"
                          "a</Text></Texts>")
            << BitTexts{{"DE", {19}}} << 3;
        // An Offset that comes after the text does not reach back to it. The address is counted
        // from 0, 12 × 8 + 3 = 99, so the block needs 13 bytes.
        QTest::newRow("address read before the offset")
            << QByteArray("<Texts LANG=\"DE\"><Text CODE=\"5\" ADDRESS=\"12.3\">a</Text></Texts>"
                          "<Offset>10</Offset>")
            << BitTexts{{"DE", {99}}} << 13;
        // An empty Texts element still enters its language with no bits, and the expected size is
        // 1, against 0 when there is no Texts element at all.
        QTest::newRow("texts without text")
            << QByteArray("<Texts LANG=\"DE\"/>") << BitTexts{{"DE", {}}} << 1;
        QTest::newRow("no texts at all")
            << QByteArray("<HmiOffset>3</HmiOffset>") << BitTexts{} << 0;
        // A CODE that is not an integer yields no bit but leaves the language entered. The
        // warnings cases show such a text is reported as lying before its block.
        QTest::newRow("code that is no integer lies before the block")
            << QByteArray("<Texts LANG=\"DE\"><Text CODE=\"A12\">a</Text></Texts>")
            << BitTexts{{"DE", {}}} << 1;
        // Each language fills its own bit map, and the block size follows the language that
        // reaches furthest: EN's bit 20 needs 3 bytes while DE needs 1.
        QTest::newRow("largest language sets the size")
            << QByteArray("<Texts LANG=\"EN\"><Text CODE=\"21\">a</Text></Texts>"
                          "<Texts LANG=\"DE\"><Text CODE=\"1\">b</Text></Texts>")
            << BitTexts{{"DE", {0}}, {"EN", {20}}} << 3;
        // Both texts land on bit 2, so the language map holds a single entry for it.
        QTest::newRow("same bit twice keeps the last text")
            << QByteArray("<Texts LANG=\"DE\"><Text CODE=\"3\">a</Text><Text CODE=\"3\">b</Text>"
                          "</Texts>")
            << BitTexts{{"DE", {2}}} << 1;
    }

    void notificationBits()
    {
        QFETCH(QByteArray, notification);
        QFETCH(BitTexts, bits);
        QFETCH(int, size);

        // The DB and Refresh are fixed here so every row also checks that they reach the block
        // next to the bits.
        const Parsed parsed =
            parseBody("<Notifications><Notification><DB>9</DB><Refresh>500</Refresh>" +
                      notification + "</Notification></Notifications>");
        QVERIFY(parsed.ok);
        QCOMPARE(parsed.machine.notifications.size(), 1);
        const auto& block = parsed.machine.notifications.first();
        // Only the bit numbers of each language are compared. keys() returns them in ascending
        // order, which matches the order written in the expected lists.
        BitTexts actual;
        for (auto it = block.texts.cbegin(); it != block.texts.cend(); ++it)
            actual.insert(it.key(), it.value().keys());
        QCOMPARE(actual, bits);
        QCOMPARE(block.size, size);
        QCOMPARE(block.db, 9);
        QCOMPARE(block.refresh, 500);
    }

    void notificationTypesAndTexts()
    {
        // A Type element sets the type for the texts that follow it in the same Notification, not
        // for those before it. A TYPE attribute on a Text overrides it. The trailing empty
        // Notifications adds no block.
        const Parsed parsed = parseBody(
            "<Notifications><Notification><DB>1</DB><Texts LANG=\"DE\">"
            "<Text CODE=\"1\">kein Typ</Text></Texts><Type>error</Type><Texts LANG=\"DE\">"
            "<Text CODE=\"2\">Fehler</Text><Text CODE=\"3\" TYPE=\"error\">klein</Text>"
            "<Text CODE=\"4\" TYPE=\"INFO\">Info</Text></Texts></Notification>"
            "<Notification><DB>2</DB><Type>warning</Type><Texts LANG=\"EN\"><Text CODE=\"0815\">w"
            "</Text></Texts></Notification></Notifications><Notifications/>");
        QVERIFY(parsed.ok);
        // Only the TYPE attribute "error" is rejected. The Type elements "error" and "warning"
        // give no message, so the element and the attribute do not accept the same words.
        QCOMPARE(parsed.warnings, QStringList{"Couldn't parse notification type: error."});
        QCOMPARE(parsed.machine.notifications.size(), 2);
        const auto de = parsed.machine.notifications.at(0).texts.value("DE");
        QCOMPARE(de.value(0).type, 0);
        // Code 2 comes after <Type>error</Type> and takes its type 3. Code 1 came before it and
        // kept 0.
        QCOMPARE(de.value(1).type, 3);
        QCOMPARE(de.value(1).text, QString("Fehler"));
        QCOMPARE(de.value(2).type, 0);
        // Code 3, whose attribute failed, falls back to 0 rather than to the element's 3. The
        // attribute "INFO" gives 1.
        QCOMPARE(de.value(3).type, 1);
        const auto en = parsed.machine.notifications.at(1).texts.value("EN");
        // Code "0815" is read as the integer 815, giving bit 814, while the code is kept as
        // written, leading zero included.
        QCOMPARE(en.value(814).type, 2);
        QCOMPARE(en.value(814).code, QString("0815"));
    }

    // Each row places condition components inside a block whose Offset is 100. The expected
    // definition offsets are counted from the block's start, not from the data block.
    void conditionLayout_data()
    {
        QTest::addColumn<QByteArray>("components");
        QTest::addColumn<QList<int>>("offsets");
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("blockSize");

        // Without an OFFSET each value follows the one before: INT takes 2 bytes and REAL 4,
        // giving 0, 2, 4 and a block of 8.
        QTest::newRow("back to back")
            << QByteArray("<ConditionComponent><Values DATATYPE=\"INT\"/>"
                          "</ConditionComponent><ConditionComponent>"
                          "<Values DATATYPE=\"INT\"/></ConditionComponent>"
                          "<ConditionComponent><Values DATATYPE=\"REAL\"/>"
                          "</ConditionComponent>")
            << QList<int>{0, 2, 4} << QList<int>{2, 2, 4} << 8;
        // An explicit OFFSET of 20 places the DINT there, and the next value follows it at 24. A
        // BOOL takes 2 bytes, so the block ends at 26.
        QTest::newRow("explicit offset moves the rest")
            << QByteArray("<ConditionComponent><Values DATATYPE=\"DINT\" OFFSET=\"20\"/>"
                          "</ConditionComponent><ConditionComponent><Values DATATYPE=\"BOOL\" "
                          "BIT=\"3\"/></ConditionComponent>")
            << QList<int>{20, 24} << QList<int>{4, 2} << 26;
        // A STRING of SIZE 10 takes 12 bytes, two of them for its lengths, while a CHAR of SIZE 3
        // takes just 3.
        QTest::newRow("string holds two length bytes")
            << QByteArray("<ConditionComponent><Values DATATYPE=\"STRING\" SIZE=\"10\"/>"
                          "</ConditionComponent><ConditionComponent><Values DATATYPE=\"CHAR\" "
                          "SIZE=\"3\"/></ConditionComponent>")
            << QList<int>{0, 12} << QList<int>{12, 3} << 15;
        // LINT, ULINT and LREAL take 8 bytes, UINT 2, UDINT 4, and a CHAR without SIZE 1; the sums
        // give the offsets 0, 8, 10, 14, 22 and 30.
        QTest::newRow("every fixed size")
            << QByteArray("<ConditionComponent><Values DATATYPE=\"LINT\"/></ConditionComponent>"
                          "<ConditionComponent><Values DATATYPE=\"UINT\"/></ConditionComponent>"
                          "<ConditionComponent><Values DATATYPE=\"UDINT\"/></ConditionComponent>"
                          "<ConditionComponent><Values DATATYPE=\"ULINT\"/></ConditionComponent>"
                          "<ConditionComponent><Values DATATYPE=\"LREAL\"/></ConditionComponent>"
                          "<ConditionComponent><Values DATATYPE=\"CHAR\"/></ConditionComponent>")
            << QList<int>{0, 8, 10, 14, 22, 30} << QList<int>{8, 2, 4, 8, 8, 1} << 31;
        // With no components the block still exists, with size 0 and the DB it names.
        QTest::newRow("no components")
            << QByteArray("<DB>4</DB>") << QList<int>{} << QList<int>{} << 0;
    }

    void conditionLayout()
    {
        QFETCH(QByteArray, components);
        QFETCH(QList<int>, offsets);
        QFETCH(QList<int>, sizes);
        QFETCH(int, blockSize);

        const Parsed parsed = parseBody("<ConditionComponents><Offset>100</Offset>" + components +
                                        "</ConditionComponents>");
        QVERIFY2(parsed.ok, qPrintable(parsed.warnings.join('\n')));
        QCOMPARE(parsed.machine.conditions.size(), 1);
        const auto& block = parsed.machine.conditions.first();
        QList<int> actualOffsets, actualSizes;
        for (const auto& definition : block.definitions) {
            actualOffsets.append(definition.offset);
            actualSizes.append(definition.size);
        }
        QCOMPARE(actualOffsets, offsets);
        QCOMPARE(actualSizes, sizes);
        QCOMPARE(block.size, blockSize);
        QCOMPARE(block.offset, 100);
        // The component rows give no DB, and the block's DB is then −1. Only the empty row names
        // DB 4.
        QCOMPARE(block.db, blockSize ? -1 : 4);
    }

    // Each row puts a Warning range after a Critical one inside the same Values, so both kinds of
    // range are read side by side.
    void conditionTexts_data()
    {
        QTest::addColumn<QByteArray>("values");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");

        QTest::newRow("one number") << QByteArray("<Warning>5</Warning>") << 5.0 << 5.0;
        QTest::newRow("range") << QByteArray("<Warning>2:8</Warning>") << 2.0 << 8.0;
        // Only the first two colon-separated parts are used; "1:2:3" gives 1 to 2 without
        // complaint.
        QTest::newRow("third part ignored") << QByteArray("<Warning>1:2:3</Warning>") << 1.0 << 2.0;
        QTest::newRow("fractions") << QByteArray("<Warning>0.5:1e7</Warning>") << 0.5 << 1e7;
    }

    void conditionTexts()
    {
        QFETCH(QByteArray, values);
        QFETCH(double, low);
        QFETCH(double, high);

        const Parsed parsed = parseBody(
            "<ConditionComponents><DB>7</DB><Refresh>250</Refresh><ConditionComponent ID=\"T1\">"
            "<Name LANG=\"DE\">Temperatur</Name><Name LANG=\"EN\">Temperature</Name>"
            "<Description LANG=\"EN\">Spindle</Description>"
            "<Values DATATYPE=\"REAL\" UNIT=\"CEL\" DISPLAYUNIT=\"C\"><TextUnit LANG=\"DE\">Grad"
            "</TextUnit><Reference>20.5</Reference><Critical MESSAGECODE=\"C1\">-1:90</Critical>" +
            values + "</Values></ConditionComponent></ConditionComponents>");
        QVERIFY2(parsed.ok, qPrintable(parsed.warnings.join('\n')));
        const auto block = parsed.machine.conditions.value(0);
        QCOMPARE(block.db, 7);
        QCOMPARE(block.refresh, 250);
        const auto definition = block.definitions.value(0);
        QCOMPARE(definition.id, QString("T1"));
        QCOMPARE(definition.names.value("EN"), QString("Temperature"));
        QCOMPARE(definition.names.value("DE"), QString("Temperatur"));
        QCOMPARE(definition.descriptions.value("EN"), QString("Spindle"));
        QCOMPARE(definition.textUnits.value("DE"), QString("Grad"));
        QCOMPARE(definition.unit, QString("CEL"));
        QCOMPARE(definition.displayUnit, QString("C"));
        QCOMPARE(definition.reference, 20.5);
        QCOMPARE(definition.criticalLow, -1.0);
        QCOMPARE(definition.criticalHigh, 90.0);
        QCOMPARE(definition.criticalMsgId, QString("C1"));
        QCOMPARE(definition.warningMsgId, QString(""));
        QCOMPARE(definition.warningLow, low);
        QCOMPARE(definition.warningHigh, high);
    }

    // The Warning limit of a maintenance component goes into a quint32. Each row gives the text
    // and the number it must become.
    void maintenanceLimits_data()
    {
        QTest::addColumn<QByteArray>("limit");
        QTest::addColumn<quint32>("warning");

        // Fractions are cut toward zero: 12.9 becomes 12.
        QTest::newRow("cut toward zero") << QByteArray("12.9") << quint32(12);
        QTest::newRow("no number") << QByteArray("twelve") << quint32(0);
        QTest::newRow("negative") << QByteArray("-5") << quint32(0);
        // Values past the type's range are clamped to its largest value, 4294967295; text that is
        // no number and negative values become 0.
        QTest::newRow("beyond 32 bits") << QByteArray("1e20") << quint32(4294967295u);
    }

    void maintenanceLimits()
    {
        QFETCH(QByteArray, limit);
        QFETCH(quint32, warning);

        const Parsed parsed = parseBody(
            "<MaintenanceComponents><DB>11</DB><Offset>4</Offset><Refresh>5000</Refresh>"
            "<MaintenanceComponent ID=\"M1\"><Name LANG=\"DE\">Kette</Name>"
            "<AffectedMachinePart LANG=\"DE\">Vorschub</AffectedMachinePart>"
            "<Instruction LANG=\"DE\">Schmieren</Instruction><Comment LANG=\"EN\">c</Comment>"
            "<OperatingMaterial LANG=\"DE\">Fett</OperatingMaterial>\n<Unit>h</Unit>"
            "<Values><Warning MESSAGECODE=\"W7\">" +
            limit +
            "</Warning><Critical>900</Critical></Values></MaintenanceComponent>"
            "<MaintenanceComponent/></MaintenanceComponents>");
        QVERIFY(parsed.ok);
        QCOMPARE(parsed.warnings,
                 QStringList{"Defining the unit in the XML isn't supported, since it's read from "
                             "the PLC. Please remove it from the XML. Line 4"});
        const auto block = parsed.machine.maintenances.value(0);
        QCOMPARE(block.db, 11);
        QCOMPARE(block.offset, 4);
        QCOMPARE(block.refresh, 5000);
        // Two components give 44 bytes, so each maintenance component takes 22 bytes, which
        // matches the 22 bytes reported for one component at offset 65520 in failures.
        QCOMPARE(block.size, 44);
        QCOMPARE(block.definitions.size(), 2);
        const auto definition = block.definitions.first();
        QCOMPARE(definition.id, QString("M1"));
        QCOMPARE(definition.names.value("DE"), QString("Kette"));
        QCOMPARE(definition.affectedMachineParts.value("DE"), QString("Vorschub"));
        QCOMPARE(definition.instructions.value("DE"), QString("Schmieren"));
        QCOMPARE(definition.comments.value("EN"), QString("c"));
        QCOMPARE(definition.operatingMaterials.value("DE"), QString("Fett"));
        QCOMPARE(definition.warning, warning);
        QCOMPARE(definition.critical, quint32(900));
        QCOMPARE(definition.msgCodeWarning, QString("W7"));
        QCOMPARE(definition.msgCodeCritical, QString(""));
        QVERIFY(definition.unit.isEmpty());
        // The empty second MaintenanceComponent still counts as a definition, with an empty id.
        QCOMPARE(block.definitions.at(1).id, QString());
    }

    // Each row is taken without error or warning. The state DB is checked, along with the state
    // Refresh, which stays −1 when none is given.
    void acceptedOddities_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<int>("stateDb");

        // A root other than S7 is accepted, but its State is not read, so the DB keeps −1.
        QTest::newRow("other root")
            << QByteArray("<Machine><State><DB>4</DB></State></Machine>") << -1;
        // Nothing after the closing S7 tag is parsed: the broken tail neither fails the read nor
        // warns.
        QTest::newRow("content after the root") << QByteArray("<S7><State><DB>4</DB></State></S7>"
                                                              "<garbage><")
                                                << 4;
        QTest::newRow("maintenance block without db or refresh")
            << QByteArray("<S7><MaintenanceComponents/></S7>") << -1;
        // 65535 is the highest DB accepted. The failures cases reject 0 and anything above 65535.
        QTest::newRow("highest db")
            << QByteArray("<S7><State><DB>65535</DB></State></S7>") << 65535;
        // Spaces around the number are allowed.
        QTest::newRow("lowest db") << QByteArray("<S7><State><DB> 1 </DB></State></S7>") << 1;
        // Left unread when the poller starts, as without a DB.
        QTest::newRow("negative db") << QByteArray("<S7><State><DB>-1</DB></State></S7>") << -1;
    }

    void acceptedOddities()
    {
        QFETCH(QByteArray, xml);
        QFETCH(int, stateDb);
        const Parsed parsed = parse(xml);
        QVERIFY(parsed.ok);
        QVERIFY(parsed.warnings.isEmpty());
        QCOMPARE(parsed.machine.stateDb, stateDb);
        // None of the rows give a Refresh, so the state Refresh stays at −1.
        QCOMPARE(parsed.machine.stateRefresh, -1);
    }

    // Oddities that leave the map usable but are worth a line in the log.
    void warnings_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QStringList>("warnings");

        // The block ends with the last component, here the INT at offset 0, so it is 2 bytes long.
        // The INT at 20 lies beyond that and is read as empty, with the line where its element
        // ends.
        QTest::newRow("value past its block")
            << QByteArray("<S7><ConditionComponents><ConditionComponent><Values DATATYPE=\"INT\" "
                          "OFFSET=\"20\"/></ConditionComponent>\n<ConditionComponent><Values "
                          "DATATYPE=\"INT\" OFFSET=\"0\"/></ConditionComponent>"
                          "</ConditionComponents></S7>")
            << QStringList{"Condition component ending at line 1 reaches past the 2 bytes of its "
                           "block and is read as empty."};
        // A text that runs past the block is cut at the block's end instead of being emptied,
        // unlike a number.
        QTest::newRow("text past its block")
            << QByteArray("<S7><ConditionComponents><ConditionComponent><Values DATATYPE=\"CHAR\" "
                          "SIZE=\"4\"/></ConditionComponent>\n<ConditionComponent><Values "
                          "DATATYPE=\"INT\" OFFSET=\"0\"/></ConditionComponent>"
                          "</ConditionComponents></S7>")
            << QStringList{"Condition component ending at line 1 reaches past the 2 bytes of its "
                           "block and is cut at its end."};
        // The code "%1" is no integer and is reported as lying before the block, with the code
        // echoed as written and the line of its Text element.
        QTest::newRow("text before its block")
            << QByteArray("<S7><Notifications><Notification><HmiOffset>5</HmiOffset>\n"
                          "<Texts LANG=\"DE\"><Text CODE=\"%1\">a</Text></Texts></Notification>"
                          "</Notifications></S7>")
            << QStringList{"Notification text %1 at line 2 lies before its block and is never "
                           "reported."};
        // A BOOL bit must be 0 to 7; bit 8 empties the condition but still allows the read to
        // succeed.
        QTest::newRow("bool bit outside its byte")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values DATATYPE=\"BOOL\""
                          " BIT=\"8\"/></ConditionComponent></ConditionComponents></S7>")
            << QStringList{
                   "Bit 8 at line 2 lies outside its byte; the condition is read as empty."};
        // A word from the map is written in the log only up to its first 1,000 characters.
        QTest::newRow("long notification type")
            << QByteArray("<S7><Notifications><Notification><Texts LANG=\"DE\"><Text CODE=\"1\" "
                          "TYPE=\"" +
                          QByteArray(3000, 'x') +
                          "\">a</Text></Texts></Notification></Notifications></S7>")
            << QStringList{"Couldn't parse notification type: " + QString(1000, 'x') +
                           "... (3000 characters)."};
        // The code of 2001 characters shows only its first 1000, "-" and 999 zeros, followed by
        // its full length.
        QTest::newRow("long code before its block")
            << QByteArray("<S7><Notifications><Notification><Texts LANG=\"DE\"><Text CODE=\"-" +
                          QByteArray(2000, '0') +
                          "\">a</Text></Texts></Notification></Notifications></S7>")
            << QStringList{"Notification text -" + QString(999, '0') +
                           "... (2001 characters) at line 1 lies before its block and is never "
                           "reported."};
        // The BIT attribute only matters for BOOL: on an INT even −1 is ignored without a message.
        QTest::newRow("bit of another type is not read")
            << QByteArray("<S7><ConditionComponents><ConditionComponent><Values DATATYPE=\"INT\""
                          " BIT=\"-1\"/></ConditionComponent></ConditionComponents></S7>")
            << QStringList{};
    }

    void warnings()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QStringList, warnings);
        const Parsed parsed = parse(xml);
        QVERIFY(parsed.ok);
        QCOMPARE(parsed.warnings, warnings);
    }

    void shippedExample()
    {
        // The path comes from the CORVANE_SOURCE_DIR environment variable, so the test can only
        // find the file when that variable points at the source tree.
        QFile file(qEnvironmentVariable("CORVANE_SOURCE_DIR") +
                   "/plugins/lws7/examples/s7machine.xml");
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Parsed parsed = parse(file.readAll());
        QVERIFY(parsed.ok);
        QVERIFY(parsed.warnings.isEmpty());
        QCOMPARE(parsed.machine.stateRefresh, 1000);
        QCOMPARE(parsed.machine.notifications.value(0).size, 2);
        QCOMPARE(parsed.machine.maintenances.value(0).size, 22);
        QCOMPARE(parsed.machine.conditions.value(0).size, 40);
    }

    // Each row must make the reader return false, and the expected text must be the last message
    // it reported.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("warning");

        const QString parseError = QStringLiteral("Couldn't parse XML at line %1.");
        QTest::newRow("empty file") << QByteArray() << parseError.arg(1);
        QTest::newRow("no element")
            << QByteArray("<?xml version=\"1.0\"?>\n\n") << parseError.arg(3);
        QTest::newRow("db no integer")
            << QByteArray("<S7>\n<State>\n<DB>one</DB></State></S7>") << parseError.arg(3);
        QTest::newRow("refresh with children")
            << QByteArray("<S7>\n<OpData><Refresh><x/></Refresh></OpData></S7>")
            << parseError.arg(2);
        QTest::newRow("hmi offset no integer")
            << QByteArray("<S7><Notifications><Notification>\n<HmiOffset>1.5</HmiOffset>"
                          "</Notification></Notifications></S7>")
            << parseError.arg(2);
        QTest::newRow("text without code")
            << QByteArray("<S7><Notifications><Notification><Texts LANG=\"DE\">\n<Text>a</Text>"
                          "</Texts></Notification></Notifications></S7>")
            << parseError.arg(2);
        // A Texts element without LANG has its own message rather than the generic one, and the
        // message names the line of that element.
        QTest::newRow("texts without lang")
            << QByteArray("<S7><Notifications><Notification>\n\n<Texts/></Notification>"
                          "</Notifications></S7>")
            << QStringLiteral("LANG Attribute missing at line 3.");
        QTest::newRow("maintenance name without lang")
            << QByteArray("<S7><MaintenanceComponents><MaintenanceComponent>\n<Comment>x</Comment>"
                          "</MaintenanceComponent></MaintenanceComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("condition description without lang")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Description>x"
                          "</Description></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("values without datatype")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values SIZE=\"2\"/>"
                          "</ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        // Data type names are matched case-sensitively: "int" is unknown while "INT" is read.
        QTest::newRow("unknown datatype")
            << QByteArray(
                   "<S7><ConditionComponents><ConditionComponent>\n<Values DATATYPE=\"int\"/>"
                   "</ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("bit no integer")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values DATATYPE=\"BOOL\""
                          " BIT=\"x\"/></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("size no integer")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values DATATYPE=\"CHAR\""
                          " SIZE=\"\"/></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("offset no integer")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values DATATYPE=\"INT\""
                          " OFFSET=\"2a\"/></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("string without size")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values "
                          "DATATYPE=\"STRING\"/></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("condition without values")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Name LANG=\"DE\">n"
                          "</Name></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("range no number")
            << QByteArray("<S7><ConditionComponents><ConditionComponent><Values DATATYPE=\"INT\">\n"
                          "<Warning>1:x</Warning></Values></ConditionComponent>"
                          "</ConditionComponents></S7>")
            << parseError.arg(2);
        QTest::newRow("reference no number")
            << QByteArray("<S7><ConditionComponents><ConditionComponent><Values DATATYPE=\"INT\">\n"
                          "<Reference/></Values></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        // The expected text writes "attribute" in lower case, unlike the Texts case's "Attribute",
        // and both are compared exactly.
        QTest::newRow("text unit without lang")
            << QByteArray("<S7><ConditionComponents><ConditionComponent><Values DATATYPE=\"INT\">\n"
                          "<TextUnit>x</TextUnit></Values></ConditionComponent>"
                          "</ConditionComponents></S7>")
            << QStringLiteral("LANG attribute missing at line 2.");
        QTest::newRow("document ends early")
            << QByteArray("<S7>\n<State><DB>1</DB></State>\n<OpData>") << parseError.arg(3);
        QTest::newRow("mismatched end tag")
            << QByteArray("<S7>\n<State><DB>1</DB></State>\n\n<OpData></Opdata></S7>")
            << parseError.arg(4);
        // Even inside a root that is otherwise ignored, XML that is not well-formed still fails
        // the read.
        QTest::newRow("not well-formed inside another root")
            << QByteArray("<Machine>\n<a></b></Machine>") << parseError.arg(2);
        // Code 2147483647 gives bit 2147483646, in byte 268435455, so the block would need
        // 268435456 bytes, far past 65535.
        QTest::newRow("huge code")
            << QByteArray("<S7><Notifications><Notification><Texts LANG=\"DE\">"
                          "<Text CODE=\"2147483647\">a</Text></Texts>\n</Notification>"
                          "</Notifications></S7>")
            << QStringLiteral("Notification ending at line 2 reaches beyond the 65535 bytes of a "
                              "data block (offset 0, size 268435456).");
        // The byte is 2147483647 − (−2147483648) = 4294967295, so with bit 7 the block needs
        // 4294967296 bytes. This only fits in 64 bits, so the size must be worked out without
        // 32-bit overflow.
        QTest::newRow("huge address")
            << QByteArray("<S7><Notifications><Notification><Offset>-2147483648</Offset><Texts "
                          "LANG=\"DE\"><Text CODE=\"1\" ADDRESS=\"2147483647.7\">a</Text></Texts>"
                          "</Notification></Notifications></S7>")
            << QStringLiteral("Notification ending at line 1 reaches beyond the 65535 bytes of a "
                              "data block (offset -2147483648, size 4294967296).");
        // 65520 plus the 22 bytes of one maintenance component ends at 65542, past the last byte
        // of a data block.
        QTest::newRow("maintenance block past the data block")
            << QByteArray("<S7><MaintenanceComponents><Offset>65520</Offset>"
                          "<MaintenanceComponent/></MaintenanceComponents></S7>")
            << QStringLiteral("MaintenanceComponents ending at line 1 reaches beyond the 65535 "
                              "bytes of a data block (offset 65520, size 22).");
        // A CHAR of this SIZE fails with the generic message, not with the "reaches beyond" one
        // that notification and maintenance blocks give.
        QTest::newRow("condition size beyond a data block")
            << QByteArray("<S7><ConditionComponents><ConditionComponent>\n<Values DATATYPE=\"CHAR\""
                          " SIZE=\"2147483647\"/></ConditionComponent></ConditionComponents></S7>")
            << parseError.arg(2);
        // The client could ask for none of these; every read would fail and drop the PLC.
        const QString badDb =
            QStringLiteral("Couldn't parse XML at line %1: DB %2 is no data block number (1 to "
                           "65535).");
        // A DB must be 1 to 65535, and the message names the line of the DB element, here 3. A DB
        // of −1 is accepted in acceptedOddities, but 0 is not.
        QTest::newRow("state db 0")
            << QByteArray("<S7>\n<State><Refresh>100</Refresh>\n<DB>0</DB></State></S7>")
            << badDb.arg(3).arg(0);
        QTest::newRow("operating data db above 65535")
            << QByteArray("<S7>\n<OpData><DB>65536</DB></OpData></S7>") << badDb.arg(2).arg(65536);
        QTest::newRow("notification db 0")
            << QByteArray("<S7><Notifications>\n<Notification>\n<DB>0</DB></Notification>"
                          "</Notifications></S7>")
            << badDb.arg(3).arg(0);
        QTest::newRow("maintenance db above 65535")
            << QByteArray("<S7><MaintenanceComponents>\n<DB>70000</DB></MaintenanceComponents>"
                          "</S7>")
            << badDb.arg(2).arg(70000);
        QTest::newRow("condition db above 65535")
            << QByteArray("<S7><ConditionComponents><DB>2147483647</DB></ConditionComponents>"
                          "</S7>")
            << badDb.arg(1).arg(2147483647);
        // A negative Offset counts as reaching beyond the data block; the state takes 2 bytes, so
        // it would cover −2 to −1.
        QTest::newRow("state offset negative")
            << QByteArray("<S7><State><Offset>-2</Offset></State></S7>")
            << QStringLiteral("State ending at line 1 reaches beyond the 65535 bytes of a data "
                              "block (offset -2, size 2).");
    }

    void failures()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, warning);
        const Parsed parsed = parse(xml);
        QVERIFY(!parsed.ok);
        // value() returns an empty string when nothing was reported, so a silent failure makes the
        // comparison fail instead of reading past the list.
        QCOMPARE(parsed.warnings.value(parsed.warnings.size() - 1), warning);
    }
};

QTEST_GUILESS_MAIN(TestS7DescriptionReader)
#include "tst_s7descriptionreader.moc"
