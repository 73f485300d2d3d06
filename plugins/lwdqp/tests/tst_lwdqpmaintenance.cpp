/*
 * Data-driven Qt tests feed maintenance XML to the plugin under test and check the records it
 * emits, the machine each record goes to and the warnings it logs. Most cases build a fresh
 * LwDqpUnderTest with a preset device serial, capture the lwdqp log, and deliver the content
 * either as an event or as a response. They then compare records, warnings, machines and times
 * with the row. The helper builders fill only id and time, so a row spells out just the fields its
 * XML sets. listRoot() also sends a second event afterwards, to see which serial the device is
 * left with.
 */
#include "lwdqpundertest.h"

// One changed maintenance item, the counters of many, and the complete maintenance list. The
// device is known as "KNOWN" beforehand.
class TestLwDqpMaintenance : public QObject
{
    Q_OBJECT

    static MaintenanceDefinitionV1 definition(const QString& id)
    {
        // Only id and t0() are set and every other field keeps its default, so an item whose XML
        // names nothing else should match this record as it stands.
        MaintenanceDefinitionV1 record;
        record.id = id;
        record.time = t0();
        return record;
    }

    // Wraps one counters record: a time plus the per-item actual and total triples, listed in the
    // order the plugin is expected to emit them.
    static QVariant datas(const QDateTime& time, const QList<MaintenanceDataV1>& values)
    {
        return v(MaintenanceDatasV1{time, values});
    }

private slots:
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    // Each row gives the event content, the records expected in order, the machine and the exact
    // warnings. The machine is only compared against emitted records, so rows that expect no
    // records leave it empty.
    void changed_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // Every field named in the XML is set except Once and Disabled. In this event form
        // Once="yes" is expected to leave once false, while IsUser="true" and
        // WarningRelative="TRUE" turn their fields on.
        MaintenanceDefinitionV1 full = definition("M1");
        full.code = "OIL";
        full.isUser = true;
        full.warningRelative = true;
        full.name = "Oil the chain";
        full.affectedMachineParts = "Chain";
        full.instructions = "Use oil";
        full.operatingMaterials = "Oil";
        full.comment = "weekly";
        full.pictogram = 12;
        full.unit = "h";
        full.unitCode = "HUR";
        full.unitDisplay = "hours";
        full.warning = 90;
        full.msgCodeWarning = "W1";
        full.critical = 100;
        full.msgCodeCritical = "C1";
        // Two records result: the definition, then a counters record built from Actual 50 and
        // Total 300. SERIALNO S1 becomes the machine, and the surrounding Event element does not
        // stop the Maintenance element from being found.
        QTest::newRow("full item")
            << "<Event><Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><SERIALNO>S1</SERIALNO>"
               "<Code>OIL</Code><Flags IsUser=\"true\" Once=\"yes\" Disabled=\"FALSE\" "
               "WarningRelative=\"TRUE\"/><Name>Oil the chain</Name><Locations>Chain</Locations>"
               "<Instruction>Use oil</Instruction><OperatingMaterials>Oil</OperatingMaterials>"
               "<Comment>weekly</Comment><Pictogram>12</Pictogram>"
               "<Values UNIT=\"h\" UNITCODE=\"HUR\" DISPLAYUNIT=\"hours\"><Actual>50</Actual>"
               "<Total>300</Total><Warning MESSAGECODE=\"W1\">90</Warning>"
               "<Critical MESSAGECODE=\"C1\">100</Critical></Values></Maintenance></Event>"
            << QVariantList{v(full), v(MaintenanceDataV1{"M1", 50, 300})} << "S1" << QStringList();
        // Without Actual no counters record follows the definition, even though Total is present.
        // With no serial element, the preset KNOWN is used as the machine.
        QTest::newRow("without actual, no values record")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Total>3</Total>"
               "</Maintenance>"
            << QVariantList{v(definition("M1"))} << "KNOWN" << QStringList();
        // An unparsable Actual logs one warning, and the later valid one still counts. The
        // counters record therefore has actual 5 and total 0.
        QTest::newRow("bad actual then good")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Actual>abc</Actual>"
               "<Actual>5</Actual></Maintenance>"
            << QVariantList{v(definition("M1")), v(MaintenanceDataV1{"M1", 5, 0})} << "KNOWN"
            << QStringList{"Invalid Actual value."};
        // A valid Actual followed by an invalid one leaves actual at 0, and the bad Total also
        // reads as 0. A counters record of zeros is still emitted, and each of the two warnings is
        // logged once.
        QTest::newRow("good actual then bad")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Actual>5</Actual>"
               "<Actual>abc</Actual><Total>x</Total></Maintenance>"
            << QVariantList{v(definition("M1")), v(MaintenanceDataV1{"M1", 0, 0})} << "KNOWN"
            << QStringList{"Invalid Actual value.", "Invalid total value."};
        // Unparsable thresholds are logged with the source prefix and left at their defaults,
        // while the critical message code is still kept on the definition.
        QTest::newRow("bad thresholds")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Warning>w</Warning>"
               "<Critical MESSAGECODE=\"C\">c</Critical></Maintenance>"
            << QVariantList{v([] {
                   MaintenanceDefinitionV1 r = definition("M1");
                   r.msgCodeCritical = "C";
                   return r;
               }())}
            << "KNOWN"
            << QStringList{src + ": Maintenance Definition Invalid Warning value: w",
                           src + ": Maintenance Definition Invalid Critical value: c"};
        // 255 is the highest pictogram that is stored as given, with no warning.
        QTest::newRow("pictogram 255")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Pictogram>255</Pictogram>"
               "</Maintenance>"
            << QVariantList{v([] {
                   MaintenanceDefinitionV1 r = definition("M1");
                   r.pictogram = 255;
                   return r;
               }())}
            << "KNOWN" << QStringList();
        // A larger number is not cut to another pictogram.
        for (const char* text : {"300", "-1", "pic"}) {
            // Each of 300, -1 and a non-number yields a definition without a pictogram, and one
            // warning that quotes the text as written.
            QTest::newRow(qPrintable(QStringLiteral("pictogram %1").arg(text)))
                << QStringLiteral("<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\">"
                                  "<Pictogram>%1</Pictogram></Maintenance>")
                       .arg(text)
                << QVariantList{v(definition("M1"))} << "KNOWN"
                << QStringList{src + ": Maintenance Definition Invalid Pictogram value: " + text};
        }
        // An unreadable TIME drops the whole item: no record is emitted and only the time warning
        // is logged.
        QTest::newRow("invalid time")
            << "<Maintenance ID=\"M1\" TIME=\"later\"/>" << QVariantList() << ""
            << QStringList{src + ": Maintenance TIME is invalid: later"};
        // An empty Code element refuses the item as a whole. An absent Code, as in the rows above,
        // simply leaves code empty.
        QTest::newRow("empty code")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Code/></Maintenance>"
            << QVariantList() << ""
            << QStringList{src + ": Maintenance Definitions Code value is missing."};
        // An empty Name is refused the same way, with its own message text.
        QTest::newRow("empty name")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Name></Name></Maintenance>"
            << QVariantList() << ""
            << QStringList{src + ": Maintenance Definition Name value is missing."};
        // An empty serial element does not reject the item: it logs a warning, and the definition
        // falls back to KNOWN.
        QTest::newRow("empty serial")
            << "<Maintenance ID=\"M1\" TIME=\"2026-03-01T10:00:00\"><Serial/></Maintenance>"
            << QVariantList{v(definition("M1"))} << "KNOWN"
            << QStringList{src + ": Serial is missing from maintenance definitions."};
        // Without its element the event names no maintenance item.
        QTest::newRow("without maintenance element")
            << "<Event><Serial>S1</Serial><Code>OIL</Code></Event>" << QVariantList() << ""
            << QStringList{src + ": Maintenance element is missing."};
    }

    // Runs one row: a fresh instance with KNOWN preset, one MAINTENANCE_CHANGED event, then
    // records, warnings, machines and times are checked.
    void changed()
    {
        QFETCH(QString, content);
        QFETCH(QVariantList, records);
        QFETCH(QString, machine);
        QFETCH(QStringList, warnings);

        LwDqpUnderTest lwdqp;
        // The preset serial gives rows without their own serial a machine to fall back to.
        lwdqp.knowSerial(QStringLiteral("KNOWN"));
        // The capture is made before the event, so the warnings the event logs are among its
        // lines.
        LogCapture log("lwdqp");
        lwdqp.event(QStringLiteral("MAINTENANCE_CHANGED"), QStringLiteral("ANY"), content);

        COMPARE_RECORDS(lwdqp.records(), records);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
        // The loop runs once per machine reported, so a row that expects no records checks no
        // machine.
        for (const QVariant& name : lwdqp.machines())
            QCOMPARE(name.toString(), machine);
        // Every emitted record of this event must carry t0(), not the moment it was received.
        for (const QVariant& time : lwdqp.times())
            QCOMPARE(time.toDateTime(), t0());
    }

    // Counters for many items arrive in one event. ActualValue and TotalValue lines for the same
    // id merge into one entry.
    void actualValues_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // B, A and a come out as A, B, a, so the ordering is case-sensitive with capitals first.
        // An id with only a total gets actual 0, and one with only an actual gets total 0.
        QTest::newRow("merged and ordered by id")
            << "<ActualValues TIME=\"2026-03-01T10:00:00\">"
               "<ActualValue MaintenanceID=\"B\">1</ActualValue>"
               "<ActualValue MaintenanceID=\"A\">2</ActualValue>"
               "<TotalValue MaintenanceID=\"B\">7</TotalValue>"
               "<TotalValue MaintenanceID=\"a\">8</TotalValue></ActualValues>"
            << QVariantList{datas(t0(), {{"A", 2, 0}, {"B", 1, 7}, {"a", 0, 8}})} << QStringList();
        // A later value for the same id replaces the earlier one instead of adding a second entry.
        QTest::newRow("repeated id overwrites")
            << "<ActualValues TIME=\"2026-03-01T10:00:00\">"
               "<ActualValue MaintenanceID=\"A\">1</ActualValue>"
               "<ActualValue MaintenanceID=\"A\">3</ActualValue></ActualValues>"
            << QVariantList{datas(t0(), {{"A", 3, 0}})} << QStringList();
        // An event without items still emits a counters record, with an empty list.
        QTest::newRow("no items") << "<ActualValues TIME=\"2026-03-01T10:00:00\"/>"
                                  << QVariantList{datas(t0(), {})} << QStringList();
        // One item without id discards the whole event, including the valid item before it.
        QTest::newRow("second without id")
            << "<ActualValues TIME=\"2026-03-01T10:00:00\">"
               "<ActualValue MaintenanceID=\"A\">1</ActualValue><ActualValue>2</ActualValue>"
               "</ActualValues>"
            << QVariantList()
            << QStringList{src + ": Maintenance Actualvalues ID was missing on Group."};
        // An empty MaintenanceID counts as missing, and for a total value the warning uses a
        // different message text.
        QTest::newRow("total without id")
            << "<ActualValues TIME=\"2026-03-01T10:00:00\"><TotalValue MaintenanceID=\"\">2"
               "</TotalValue></ActualValues>"
            << QVariantList() << QStringList{src + ": Maintenance ID was missing on Group."};
        // A value that is not a number also discards the event, and the warning quotes the text.
        QTest::newRow("not a number")
            << "<ActualValues TIME=\"2026-03-01T10:00:00\"><TotalValue MaintenanceID=\"A\">lots"
               "</TotalValue></ActualValues>"
            << QVariantList()
            << QStringList{src + ": Maintenance ActualValue couldn't be parsed: lots"};
        // An unreadable TIME discards the event before any item is kept.
        QTest::newRow("invalid time")
            << "<ActualValues TIME=\"x\"><ActualValue MaintenanceID=\"A\">1</ActualValue>"
               "</ActualValues>"
            << QVariantList()
            << QStringList{src + ": Maintenance Actualvalues Timestamp couldn't be parsed: x"};
    }

    // The event carries no serial: the device's one is used.
    void actualValues() { checkEvent("MAINTENANCE_ACTUALVALUES_CHANGED", "", "KNOWN"); }

    // A list answer emits the definitions, then an empty marker record. A counters record follows
    // only when at least one item has a non-zero actual or total.
    void list_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // The counters record of a list carries the list's own time.
        const QDateTime listTime = t0();
        // Builds the expected definitions record. The time defaults to t0(), and a null time is
        // passed for a list whose TIME cannot be read.
        auto definitions = [&](const QList<MaintenanceDefinitionV1>& list,
                               const QDateTime& time = t0()) {
            return v(MaintenanceDefinitionsV1{time, list});
        };
        // List items carry no time of their own, so unlike definition() this leaves time unset.
        auto plain = [](const QString& id) {
            MaintenanceDefinitionV1 r;
            r.id = id;
            return r;
        };
        // Empty MaintenanceDefinitionList value expected right after the definitions record.
        const QVariant marker = v(MaintenanceDefinitionList());

        // Flags spelled yes and 1 set isUser and once, while Disabled="no" stays off. unitDisplay,
        // warningRelative and msgCodeCritical stay at their defaults because the XML gives none of
        // them.
        MaintenanceDefinitionV1 full = plain("M1");
        full.code = "OIL";
        full.isUser = true;
        full.once = true;
        full.name = "Oil";
        full.affectedMachineParts = "Chain";
        full.instructions = "Use oil";
        full.operatingMaterials = "Oil";
        full.comment = "weekly";
        full.pictogram = 7;
        full.unit = "h";
        full.unitCode = "HUR";
        full.warning = 90;
        full.msgCodeWarning = "W1";
        full.critical = 100;
        // Only direct children are read: the Name inside Other, the Actual inside Extra and the
        // Maintenance inside Note are ignored. The empty X inside Flags is skipped, and M2's zero
        // counters give no entry in the counters record.
        QTest::newRow("full list")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
               "<Maintenance ID=\"M1\"><Code>OIL</Code>"
               "<Flags IsUser=\"yes\" Once=\"1\" Disabled=\"no\"><X/></Flags><Name>Oil</Name>"
               "<Locations>Chain</Locations><Instruction>Use oil</Instruction>"
               "<OperatingMaterials>Oil</OperatingMaterials><Comment>weekly</Comment>"
               "<Pictogram>7</Pictogram><Other><Name>no</Name></Other>"
               "<Values UNIT=\"h\" UNITCODE=\"HUR\"><Actual>5</Actual><Total>50</Total>"
               "<Warning MESSAGECODE=\"W1\">90</Warning><Critical>100</Critical>"
               "<Extra><Actual>9</Actual></Extra></Values></Maintenance>"
               "<Maintenance ID=\"M2\"><Values><Actual>0</Actual><Total>0</Total></Values>"
               "</Maintenance><Note><Maintenance ID=\"hidden\"/></Note>"
               "</MaintenanceDefinitionList>"
            << QVariantList{definitions({full, plain("M2")}), marker,
                            datas(listTime, {{"M1", 5, 50}})}
            << QStringList();
        // Actual 0 together with an unparsable Total counts as all zero. No counters record
        // follows the marker, and unlike the change event no warning is logged.
        QTest::newRow("counters all 0")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
               "<Maintenance ID=\"M1\"><Values><Actual>0</Actual><Total>x</Total></Values>"
               "</Maintenance></MaintenanceDefinitionList>"
            << QVariantList{definitions({plain("M1")}), marker} << QStringList();
        // An empty list still emits both the definitions record and the marker.
        QTest::newRow("empty list")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"/>"
            << QVariantList{definitions({}), marker} << QStringList();
        // An unreadable list TIME is not refused: the definitions carry a null time instead.
        QTest::newRow("invalid list time")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"x\"/>"
            << QVariantList{definitions({}, QDateTime()), marker} << QStringList();
        // Pictograms are numbered 0 to 255; other numbers give 0 without a message.
        QTest::newRow("pictograms")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
               "<Maintenance ID=\"A\"><Pictogram>300</Pictogram></Maintenance>"
               "<Maintenance ID=\"B\"><Pictogram>-1</Pictogram></Maintenance>"
               "<Maintenance ID=\"C\"><Pictogram>255</Pictogram></Maintenance>"
               "</MaintenanceDefinitionList>"
            << QVariantList{definitions({plain("A"), plain("B"),
                                         [&] {
                                             MaintenanceDefinitionV1 r = plain("C");
                                             r.pictogram = 255;
                                             return r;
                                         }()}),
                            marker}
            << QStringList();
        // An item without id is passed over; the ones after it still arrive.
        QTest::newRow("second of three without id")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">\n"
               "<Maintenance ID=\"M1\"/>\n<Maintenance><Maintenance ID=\"inner\"/></Maintenance>"
               "\n<Maintenance ID=\"M3\"/></MaintenanceDefinitionList>"
            << QVariantList{definitions({plain("M1"), plain("M3")}), marker}
            << QStringList{"dev-1: MaintenanceDefinitionList ID Attribute missing at line 3"};
        // Malformed XML inside M2 stops reading there. M1 is kept, M2 is dropped, the marker is
        // still emitted, and no warning is logged.
        QTest::newRow("broken in the second item")
            << "<MaintenanceDefinitionList SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\">"
               "<Maintenance ID=\"M1\"/><Maintenance ID=\"M2\"><Name>a<b/></Name></Maintenance>"
               "</MaintenanceDefinitionList>"
            << QVariantList{definitions({plain("M1")}), marker} << QStringList();
    }

    void list() { checkListAnswer(); }

    // Faults in the root element itself. Each expected warning quotes the device id and the line
    // the root stands on.
    void listRoot_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("warning");

        QTest::newRow("without serial")
            << "<MaintenanceDefinitionList TIME=\"2026-03-01T10:00:00\"/>"
            << "dev-1: MaintenanceDefinitionList SERIAL Attribute missing at line 1";
        // An empty SERIAL counts as missing, with the same message as an absent one.
        QTest::newRow("empty serial")
            << "<MaintenanceDefinitionList SERIAL=\"\" TIME=\"2026-03-01T10:00:00\"/>"
            << "dev-1: MaintenanceDefinitionList SERIAL Attribute missing at line 1";
        QTest::newRow("without time") << "\n<MaintenanceDefinitionList SERIAL=\"S1\"/>"
                                      << "dev-1: MaintenanceDefinitionList TIME Attribute "
                                         "missing at line 2";
    }

    // Nothing is emitted, and the device's serial stays as it was.
    void listRoot()
    {
        QFETCH(QString, content);
        QFETCH(QString, warning);

        LwDqpUnderTest lwdqp;
        // The serial is preset for device dev-1, the same id the response and the follow-up event
        // use.
        lwdqp.knowSerial(QStringLiteral("KNOWN"), QStringLiteral("dev-1"));
        LogCapture log("lwdqp");
        lwdqp.response(content, QStringLiteral("dev-1"));
        // A rejected root emits nothing at all, not even the marker.
        QCOMPARE(lwdqp.received.count(), 0);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines({warning}));
        // An event from dev-1 that carries no serial of its own shows which serial the device now
        // has; it must still be KNOWN.
        lwdqp.event(QStringLiteral("LATHEWATCH_SWVER"), QString(),
                    QStringLiteral("<VERSION>1</VERSION>"), QStringLiteral("dev-1"));
        QCOMPARE(lwdqp.machines(), QVariantList({"KNOWN"}));
    }
};

QTEST_GUILESS_MAIN(TestLwDqpMaintenance)
#include "tst_lwdqpmaintenance.moc"
