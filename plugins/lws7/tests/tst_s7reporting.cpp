/*
 * Drives S7Machine against an S7SimulatedPlc and checks, through an S7Recorder, which datasets and
 * log lines it produces. Each test writes an XML map into a temporary directory and loads it. It
 * then fills data blocks on the simulated PLC, calls the machine's read or send methods, and
 * compares the recorded datasets by type name and content. The helpers build maintenance records
 * byte by byte and flatten condition datasets into id and text lists, so a whole result compares
 * in one QCOMPARE. Each PLC test passes its own number to both startSimulatedPlc and
 * s7TestAddress.
 */
#include "s7testmap.h"

#include <QtTest>

namespace {

// Appends the lowest `width` bytes of value, most significant first; for example 600 with width 4
// gives 00 00 02 58.
void appendBigEndian(QByteArray* bytes, quint64 value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        bytes->append(char((value >> (8 * i)) & 0xff));
}

// Builds one 22-byte maintenance record: a 2-byte unit, then warning, critical, a filler word,
// actual and total as 4-byte big-endian words. Two records make the 44 bytes named in the
// failed-read log line below.
QByteArray maintenanceRecord(qint16 unit, quint32 warning, quint32 critical, quint32 actual,
                             quint32 total)
{
    QByteArray bytes;
    appendBigEndian(&bytes, quint16(unit), 2);
    appendBigEndian(&bytes, warning, 4);
    appendBigEndian(&bytes, critical, 4);
    // The fourth word is a filler that equals none of the expected values, so the checks tell it
    // apart from actual and total.
    appendBigEndian(&bytes, 0xdeadbeef, 4);
    appendBigEndian(&bytes, actual, 4);
    appendBigEndian(&bytes, total, 4);
    return bytes;
}

// Lists the ids of all values in dataset order.
QStringList ids(const ConditionDatasV2& datas)
{
    QStringList result;
    for (const auto& value : datas.values)
        result.append(value.id);
    return result;
}

QStringList texts(const ConditionDatasV2& datas)
{
    QStringList result;
    for (const auto& value : datas.values) {
        // Any value that is not a string turns the whole result into one marker entry, so a
        // comparison with the expected texts fails instead of converting the value.
        if (value.value.userType() != QMetaType::QString)
            return {"not a text"};
        result.append(value.value.toString());
    }
    return result;
}

// Two maintenance blocks: DB10 at offset 0 holds M1, with German and English names, and one
// component without ID; DB11 at offset 4 holds one component named only in English. Components
// without ID get block index and position as their id, as 0.1 and 1.0 below.
const QByteArray c_maintenanceMap =
    "<MaintenanceComponents><DB>10</DB><Offset>0</Offset><Refresh>1000</Refresh>"
    "<MaintenanceComponent ID=\"M1\"><Name LANG=\"DE\">Kette</Name><Name LANG=\"EN\">Chain</Name>"
    "<Instruction LANG=\"FR\">graisser</Instruction><Comment LANG=\"DE\">k</Comment>"
    "<Values><Warning MESSAGECODE=\"W1\">40</Warning><Critical>50</Critical></Values>"
    "</MaintenanceComponent><MaintenanceComponent/></MaintenanceComponents>"
    "<MaintenanceComponents><DB>11</DB><Offset>4</Offset><MaintenanceComponent>"
    "<Name LANG=\"EN\">Belt</Name></MaintenanceComponent></MaintenanceComponents>";

// DB20 holds C1 to C8, one per data type, back to back. DB21 at offset 2 holds an unnamed STRING
// of SIZE 4 and an INT, which take 6 and 2 bytes, as the read of start 2 and size 8 below shows.
const QByteArray c_conditionMap =
    "<ConditionComponents><DB>20</DB><Offset>0</Offset><Refresh>1000</Refresh>"
    "<ConditionComponent ID=\"C1\"><Name LANG=\"EN\">Temperature</Name>"
    "<Description LANG=\"EN\">spindle</Description><Values DATATYPE=\"INT\" UNIT=\"CEL\" "
    "DISPLAYUNIT=\"C\"><TextUnit LANG=\"EN\">deg</TextUnit><Reference>20</Reference>"
    "<Warning MESSAGECODE=\"W\">5</Warning><Critical MESSAGECODE=\"K\">2:8</Critical></Values>"
    "</ConditionComponent>"
    "<ConditionComponent ID=\"C2\"><Values DATATYPE=\"DINT\"/></ConditionComponent>"
    "<ConditionComponent ID=\"C3\"><Values DATATYPE=\"UDINT\"/></ConditionComponent>"
    "<ConditionComponent ID=\"C4\"><Values DATATYPE=\"REAL\"><Warning>0.5:1e7</Warning></Values>"
    "</ConditionComponent>"
    "<ConditionComponent ID=\"C5\"><Values DATATYPE=\"LREAL\"/></ConditionComponent>"
    "<ConditionComponent ID=\"C6\"><Values DATATYPE=\"BOOL\" BIT=\"3\"/></ConditionComponent>"
    "<ConditionComponent ID=\"C7\"><Values DATATYPE=\"STRING\" SIZE=\"4\"/></ConditionComponent>"
    "<ConditionComponent ID=\"C8\"><Values DATATYPE=\"CHAR\" SIZE=\"2\"/></ConditionComponent>"
    "</ConditionComponents>"
    "<ConditionComponents><DB>21</DB><Offset>2</Offset><ConditionComponent>"
    "<Values DATATYPE=\"STRING\" SIZE=\"4\"/></ConditionComponent><ConditionComponent>"
    "<Values DATATYPE=\"INT\"/></ConditionComponent></ConditionComponents>";

} // namespace

class TestS7Reporting : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test slot, ahead of any machine that records datasets.
    void initTestCase() { registerDatasetTypes(); }

    void maintenanceDefinitionsBeforeValues()
    {
        QTemporaryDir dir;
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 20), qPrintable(plc.errorString()));
        // Unit 0 divides by 60: 600 and 900 become warning 10 and critical 15, 90 becomes actual 1
        // and 300 total 5. The second record is all zero.
        plc.setDataBlock(10, maintenanceRecord(0, 600, 900, 90, 300) +
                                 maintenanceRecord(0, 0, 0, 0, 0));
        S7Machine machine(s7TestAddress(20), 0, 1, {"DE"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(writeMap(dir, "m.xml", c_maintenanceMap)));

        // The first read sends one definitions dataset per block, then the values.
        machine.readMaintenaceValues(0);
        QCOMPARE(recorder.typeNames(),
                 (QStringList{"MaintenanceDefinitionsV1", "MaintenanceDefinitionsV1",
                              "MaintenanceDatasV1"}));
        const auto definitions = recorder.all<MaintenanceDefinitionsV1>();
        QVERIFY(definitions.at(0).timestamp.isValid());
        QCOMPARE(definitions.at(0).definitions.size(), 2);
        const MaintenanceDefinitionV1 first = definitions.at(0).definitions.at(0);
        QCOMPARE(first.id, QString("M1"));
        // The machine language is DE, so the German name wins over the English one.
        QCOMPARE(first.name, QString("Kette"));
        QCOMPARE(first.unit, QString("Stunden"));
        QCOMPARE(first.unitCode, QString("HUR"));
        // The limits come from the PLC record scaled by its unit, not from the 40 and 50 in the
        // map.
        QCOMPARE(first.warning, 10.0);
        QCOMPARE(first.critical, 15.0);
        QCOMPARE(first.msgCodeWarning, QString("W1"));
        QCOMPARE(first.instructions, QString("graisser"));
        QCOMPARE(first.comment, QString("k"));
        QVERIFY(!first.time.isValid());
        // The component without ID is named by block 0 and position 1; its zero record gives
        // warning 0.
        QCOMPARE(definitions.at(0).definitions.at(1).id, QString("0.1"));
        QCOMPARE(definitions.at(0).definitions.at(1).warning, 0.0);
        // The second block was never read: its unit is still unknown.
        QCOMPARE(definitions.at(1).definitions.at(0).id, QString("1.0"));
        QCOMPARE(definitions.at(1).definitions.at(0).name, QString("Belt"));
        QVERIFY(definitions.at(1).definitions.at(0).unit.isEmpty());

        // The component still at 0 and 0 is not sent.
        auto values = recorder.all<MaintenanceDatasV1>();
        QCOMPARE(values.at(0).values.size(), 1);
        QCOMPARE(values.at(0).values.at(0).id, QString("M1"));
        QCOMPARE(values.at(0).values.at(0).actual, 1.0);
        QCOMPARE(values.at(0).values.at(0).total, 5.0);

        // A second read with unchanged PLC data sends nothing, so the dataset count stays 3.
        machine.readMaintenaceValues(0);
        QCOMPARE(recorder.datasets.size(), 3);

        // Only the second component's actual changes, to 120, which at 60 per hour gives 2.
        plc.setDataBlock(10, maintenanceRecord(0, 600, 900, 90, 300) +
                                 maintenanceRecord(0, 0, 0, 120, 0));
        machine.readMaintenaceValues(0);
        // Exactly one new dataset follows, a values one, and it holds only the changed component.
        QCOMPARE(recorder.typeNames().mid(3), QStringList{"MaintenanceDatasV1"});
        values = recorder.all<MaintenanceDatasV1>();
        QCOMPARE(values.at(1).values.size(), 1);
        QCOMPARE(values.at(1).values.at(0).id, QString("0.1"));
        QCOMPARE(values.at(1).values.at(0).actual, 2.0);

        // A failed read sends nothing and forgets nothing.
        plc.setFault(S7SimulatedPlc::Fault::ItemError, 0x05);
        recorder.logs.clear();
        machine.readMaintenaceValues(0);
        QCOMPARE(recorder.datasets.size(), 4);
        QVERIFY2(recorder.logsOfType(1).value(0).startsWith(
                     "Couldn't read maintenance values from DB10 with offset 0 and size 44: "),
                 qPrintable(recorder.logsOfType(1).value(0)));
        plc.setFault(S7SimulatedPlc::Fault::None);
        // With the fault gone the data equals what was last sent, so nothing new goes out: the
        // failed read left the remembered values as they were.
        machine.readMaintenaceValues(0);
        QCOMPARE(recorder.datasets.size(), 4);
    }

    void unknownUnitKeepsFileLimits()
    {
        QTemporaryDir dir;
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 21), qPrintable(plc.errorString()));
        // Unit 2 is not a known unit; the first record holds 7 and 9 raw, the second is all zero.
        plc.setDataBlock(10, maintenanceRecord(2, 40, 50, 7, 9) + maintenanceRecord(2, 0, 0, 0, 0));
        S7Machine machine(s7TestAddress(21), 0, 1, {"DE"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(writeMap(dir, "m.xml", c_maintenanceMap)));

        // Reading twice shows that the unknown unit is logged on every read, not only once.
        machine.readMaintenaceValues(0);
        machine.readMaintenaceValues(0);
        // Neither read sends definitions for these blocks, only one values dataset, with actual
        // left unscaled at 7.
        QCOMPARE(recorder.typeNames(), QStringList{"MaintenanceDatasV1"});
        QCOMPARE(recorder.all<MaintenanceDatasV1>().at(0).values.at(0).actual, 7.0);
        // Two records times two reads gives four warnings about unit 2.
        QCOMPARE(recorder.logsOfType(1).count("Don't know how to deal with unit 2"), 4);
    }

    void conditionDefinitions()
    {
        QTemporaryDir dir;
        // No simulated PLC runs here: sendStaticData builds the definitions from the map alone.
        S7Machine machine(s7TestAddress(22), 0, 1, {"EN"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(writeMap(dir, "m.xml", c_conditionMap)));

        machine.sendStaticData();
        // All notifications are removed first, then one definitions dataset is sent per block.
        QCOMPARE(recorder.typeNames(),
                 (QStringList{"NotificationsRemoveAllV1", "ConditionDefinitionsV2",
                              "ConditionDefinitionsV2"}));
        const auto blocks = recorder.all<ConditionDefinitionsV2>();
        const ConditionDefinitionV2 c1 = blocks.at(0).definitions.at(0);
        QCOMPARE(c1.id, QString("C1"));
        QCOMPARE(c1.name, QString("Temperature"));
        QCOMPARE(c1.description, QString("spindle"));
        QCOMPARE(c1.datatype, INTEGER);
        QCOMPARE(c1.unitCode, QString("CEL"));
        QCOMPARE(c1.unitDisplay, QString("C"));
        QCOMPARE(c1.unitString, QString("deg"));
        QCOMPARE(c1.reference, 20.0);
        QCOMPARE(c1.warning, QString("5"));
        QCOMPARE(c1.critical, QString("2:8"));
        QCOMPARE(c1.warningMsgId, QString("W"));
        QCOMPARE(c1.criticalMsgId, QString("K"));
        QCOMPARE(c1.groupId, QString(""));
        QVERIFY(!c1.referencePercentage);
        QList<int> types;
        for (const auto& definition : blocks.at(0).definitions)
            types.append(definition.datatype);
        // INT, DINT and UDINT map to INTEGER, REAL and LREAL to FLOAT, BOOL to BOOLEAN, and STRING
        // and CHAR to STRING.
        QCOMPARE(types,
                 (QList<int>{INTEGER, INTEGER, INTEGER, FLOAT, FLOAT, BOOLEAN, STRING, STRING}));
        // Limits are rewritten with six significant digits, so 1e7 comes out as 1e+07.
        QCOMPARE(blocks.at(0).definitions.at(3).warning, QString("0.5:1e+07"));
        QCOMPARE(blocks.at(1).definitions.at(0).id, QString("1.0"));
        QCOMPARE(blocks.at(1).definitions.at(1).id, QString("1.1"));
    }

    void conditionValuesOnChange()
    {
        QTemporaryDir dir;
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 23), qPrintable(plc.errorString()));
        // In map order: INT ff38 is -200, DINT and UDINT of all ones are -1 and 4294967295, REAL
        // is 1.5, LREAL has six digits, and BOOL bit 3 of 08 is True. The STRING header 04 00
        // gives length 0 followed by four unused bytes, and CHAR SIZE 2 holds a and a nul.
        const QByteArray block = QByteArray::fromHex("ff38 ffffffff ffffffff 3fc00000 "
                                                     "3fbf9add2aa3bc2d 0800 0400 00000000") +
                                 QByteArray("a\0", 2);
        plc.setDataBlock(20, block);
        // DB21 is read from offset 2: the STRING has room for 4 characters but claims 0xff, and
        // the INT 0007 follows it. The two leading dots and the trailing text lie outside the
        // read.
        plc.setDataBlock(21, QByteArray("..\x04\xff"
                                        "wxyz"
                                        "\x00\x07"
                                        "more",
                                        14));
        S7Machine machine(s7TestAddress(23), 0, 1, {"EN"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(writeMap(dir, "m.xml", c_conditionMap)));

        machine.readConditionValues(0);
        // The second read finds nothing changed and adds no dataset.
        machine.readConditionValues(0);
        auto values = recorder.all<ConditionDatasV2>();
        QCOMPARE(values.size(), 1);
        // The empty STRING equals the value of a component never read and is not sent.
        QCOMPARE(ids(values.at(0)), (QStringList{"C1", "C2", "C3", "C4", "C5", "C6", "C8"}));
        QCOMPARE(texts(values.at(0)), (QStringList{"-200", "-1", "4294967295", "1.5", "0.123457",
                                                   "True", QString::fromUtf8("a\0", 2)}));

        QByteArray changed = block;
        // ff01 makes C1 -255; only C1 differs, so only C1 is sent.
        changed[1] = 0x01;
        plc.setDataBlock(20, changed);
        machine.readConditionValues(0);
        values = recorder.all<ConditionDatasV2>();
        QCOMPARE(values.size(), 2);
        QCOMPARE(ids(values.at(1)), QStringList{"C1"});
        QCOMPARE(texts(values.at(1)), QStringList{"-255"});

        // A length byte beyond the string's own size never reaches the next value.
        machine.readConditionValues(1);
        values = recorder.all<ConditionDatasV2>();
        QCOMPARE(ids(values.at(2)), (QStringList{"1.0", "1.1"}));
        QCOMPARE(texts(values.at(2)), (QStringList{"wxyz", "7"}));
        // The read covers only the block's components: 6 bytes of STRING and 2 of INT, starting at
        // offset 2.
        QCOMPARE(plc.reads().last().start, 2);
        QCOMPARE(plc.reads().last().size, 8);
    }

    // A text the PLC holds is quoted in the log up to its first 1,000 characters.
    void longPlcTextIsCut()
    {
        QTemporaryDir dir;
        S7SimulatedPlc plc;
        QVERIFY2(startSimulatedPlc(&plc, 25), qPrintable(plc.errorString()));
        plc.setDataBlock(30, QByteArray(3000, 'z'));
        S7Machine machine(s7TestAddress(25), 0, 1, {"EN"});
        S7Recorder recorder(&machine);
        QVERIFY(machine.loadConfig(writeMap(
            dir, "m.xml",
            "<ConditionComponents><DB>30</DB><Offset>0</Offset><ConditionComponent ID=\"T\">"
            "<Values DATATYPE=\"CHAR\" SIZE=\"3000\"/></ConditionComponent>"
            "</ConditionComponents>")));

        machine.readConditionValues(0);
        // The value itself keeps all 3000 characters; only the log line is cut.
        QCOMPARE(texts(recorder.all<ConditionDatasV2>().value(0)), QStringList{QString(3000, 'z')});
        QStringList lines;
        // Only the value log lines are kept, so the other log lines of the read do not matter.
        for (const auto& log : qAsConst(recorder.logs)) {
            if (log.second.startsWith("Read value "))
                lines.append(log.second);
        }
        QCOMPARE(lines, QStringList{"Read value " + QString(1000, 'z') +
                                    "... (3000 characters) for condition component 0"});
    }

    void translation_data()
    {
        // A logType of -1 marks a row that expects no log line at all.
        QTest::addColumn<QVariantMap>("texts");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("logType");
        QTest::addColumn<QString>("logLine");

        // The machine prefers EN, then DE, so an EN text is taken even when a DE text is present.
        QTest::newRow("first language") << QVariantMap{{"DE", "d"}, {"EN", "e"}} << "e" << -1 << "";
        QTest::newRow("second language")
            << QVariantMap{{"DE", "d"}, {"IT", "i"}} << "d" << -1 << "";
        // With neither EN nor DE present, the text of the alphabetically smallest key is taken, FR
        // before IT, and a type 1 line is logged.
        QTest::newRow("smallest other language")
            << QVariantMap{{"IT", "i"}, {"FR", "f"}} << "f" << 1
            << "No translation for L 1. Falling back to FR.";
        // With no text at all the result is empty and the log line has type 0.
        QTest::newRow("no text at all") << QVariantMap{} << "" << 0 << "No translation for L 1.";
        // A language code from the map is written up to its first 1,000 characters.
        QTest::newRow("long other language") << QVariantMap{{QString(3000, 'X'), "x"}} << "x" << 1
                                             << "No translation for L 1. Falling back to " +
                                                    QString(1000, 'X') + "... (3000 characters).";
    }

    void translation()
    {
        QFETCH(QVariantMap, texts);
        QFETCH(QString, text);
        QFETCH(int, logType);
        QFETCH(QString, logLine);

        // The preference order is EN first, then DE; no PLC is needed to translate.
        S7Machine machine(s7TestAddress(24), 0, 1, {"EN", "DE"});
        S7Recorder recorder(&machine);
        // The row's QVariantMap is copied into the QMap<QString, QString> that the method takes.
        QMap<QString, QString> map;
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            map.insert(it.key(), it.value().toString());
        QCOMPARE(machine.getTranslatedDefinition(map, "L 1"), text);
        if (logType < 0)
            QVERIFY(recorder.logs.isEmpty());
        else
            QCOMPARE(recorder.logs, (QList<QPair<int, QString>>{{logType, logLine}}));
    }
};

QTEST_GUILESS_MAIN(TestS7Reporting)
#include "tst_s7reporting.moc"
