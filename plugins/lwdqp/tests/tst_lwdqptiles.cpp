/*
 * Data-driven Qt tests check how a WORKPIECE_CHANGED event becomes two records: condition
 * definitions first, then condition values, one entry per item in the order the XML delivers them.
 * workpiece() covers where the serial, time and items come from. itemsAreBounded() lowers the
 * maxWorkpieceItems property to 3 to see the cut and its warning. itemDefinitions() sends one item
 * at a time and compares its whole definition. In workpiece() and itemsAreBounded(), the two
 * records must list the same ids in the same order.
 */
#include "lwdqpundertest.h"

// A workpiece event turned into condition definitions and values. The device is known as
// "KNOWN" beforehand.
class TestLwDqpTiles : public QObject
{
    Q_OBJECT

    // Item ids with their values, in the order the event delivers them.
    using Items = QList<QPair<QString, QString>>;

private slots:
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    // Rows give the content, the expected items, the machine, the expected timestamp and the
    // warnings. A row with warnings expects nothing to be emitted.
    void workpiece_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<Items>("items");
        QTest::addColumn<QString>("machine");
        // Null: the current local time.
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // The id attribute becomes the first item, ahead of any element.
        QTest::newRow("id and name")
            << "<Event><Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\" id=\"W7\">"
               "<Name>Board</Name></Workpiece></Event>"
            << Items{{"tile_workpieceId", "W7"}, {"tile_workpieceName", "Board"}} << "S1" << t0()
            << QStringList();
        // Nested groups are flattened into fixed ids. Other, the Length directly under RawMaterial
        // and the Name inside Unknown give no item. Each repeated ProfileName gives an item of its
        // own, and the upper-case SERIAL and TIME are read as well.
        QTest::newRow("every item")
            << "<Workpiece SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"><OrderId>O1</OrderId>"
               "<WoodType>Oak</WoodType><Quality>A</Quality><DisplayInformation>"
               "<OrderName>On</OrderName><OrderSubName>Os</OrderSubName><OrderSize>10</OrderSize>"
               "<ProducedCount>4</ProducedCount><ProducedLength>12.5</ProducedLength>"
               "<OrderType>2</OrderType><Turn>1</Turn><Other>x</Other></DisplayInformation>"
               "<RawMaterial><Dimension><Height>30</Height><Length>2000</Length>"
               "<Width>100</Width></Dimension><Length>9</Length></RawMaterial>"
               "<Finished><Dimension><Length>1990</Length><Width>95</Width><Height>28</Height>"
               "</Dimension></Finished><LengthProfiles><LengthProfile><UsedProfiles>"
               "<ProfileName>P1</ProfileName><ProfileName>P2</ProfileName></UsedProfiles>"
               "</LengthProfile></LengthProfiles><Unknown><Name>no</Name></Unknown></Workpiece>"
            << Items{{"tile_orderId", "O1"},
                     {"tile_workpieceWoodType", "Oak"},
                     {"tile_workpieceQuality", "A"},
                     {"tile_orderName", "On"},
                     {"tile_subOrderName", "Os"},
                     {"tile_orgWorkpieceCountOfOrder", "10"},
                     {"tile_currentWorkpieceCountOfOrder", "4"},
                     {"tile_currentWorkpieceLengthOfOrder", "12.5"},
                     {"tile_orderType", "2"},
                     {"tile_workpieceTurn", "1"},
                     {"tile_rawMaterialHeight", "30"},
                     {"tile_rawMaterialLength", "2000"},
                     {"tile_rawMaterialWidth", "100"},
                     {"tile_workpieceLength", "1990"},
                     {"tile_workpieceWidth", "95"},
                     {"tile_workpieceHeight", "28"},
                     {"tile_profileName", "P1"},
                     {"tile_profileName", "P2"}}
            << "S1" << t0() << QStringList();
        // When both spellings are present the lower-case serial and time are used, so the
        // unreadable upper-case TIME is ignored.
        QTest::newRow("lower-case attributes win")
            << "<Workpiece serial=\"S1\" SERIAL=\"S2\" time=\"2026-03-01T10:00:00\" TIME=\"x\"/>"
            << Items() << "S1" << t0() << QStringList();
        // An empty serial falls back to KNOWN without a warning. With no items, both records are
        // still emitted, empty.
        QTest::newRow("empty serial") << "<Workpiece serial=\"\" time=\"2026-03-01T10:00:00\"/>"
                                      << Items() << "KNOWN" << t0() << QStringList();
        // An unreadable time is not refused: both records get a null timestamp and are stamped
        // with the time of reception.
        QTest::newRow("invalid time") << "<Workpiece serial=\"S1\" time=\"noon\"/>" << Items()
                                      << "S1" << QDateTime() << QStringList();
        // An absent serial refuses the workpiece with a warning, and its items are never emitted.
        QTest::newRow("without serial")
            << "<Workpiece time=\"2026-03-01T10:00:00\"><Name>a</Name></Workpiece>" << Items() << ""
            << QDateTime() << QStringList{src + ": Workpiece is missing serial"};
        // An absent time is refused the same way.
        QTest::newRow("without time")
            << "<Workpiece serial=\"S1\"><Name>a</Name></Workpiece>" << Items() << "" << QDateTime()
            << QStringList{src + ": Workpiece is missing timestamp"};
        // The workpiece is found wherever it stands, also after elements that have ended.
        QTest::newRow("after an empty element")
            << "<Event><Header/><Data><Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\">"
               "<Name>a</Name></Workpiece></Data></Event>"
            << Items{{"tile_workpieceName", "a"}} << "S1" << t0() << QStringList();
        // Both workpieces feed one pair of records with their items in order, and the serial and
        // time of the later one are used.
        QTest::newRow("two workpieces")
            << "<Event><Workpiece serial=\"S1\" time=\"2026-03-01T09:00:00\"><Name>a</Name>"
               "</Workpiece><Workpiece serial=\"S2\" time=\"2026-03-01T10:00:00\"><Name>b</Name>"
               "</Workpiece></Event>"
            << Items{{"tile_workpieceName", "a"}, {"tile_workpieceName", "b"}} << "S2" << t0()
            << QStringList();
        // With no workpiece the two records are still emitted, empty and stamped with the time of
        // reception.
        QTest::newRow("no workpiece")
            << "<Event><Other/></Event>" << Items() << "KNOWN" << QDateTime() << QStringList();
        // Refused before any of it is read, so the entity never reaches a record.
        QTest::newRow("content with a DTD")
            << "<!DOCTYPE Event [<!ENTITY e \"LAUGH\">]><Event><Workpiece serial=\"S1\" "
               "time=\"2026-03-01T10:00:00\"><Name>&e;</Name></Workpiece></Event>"
            << Items() << "KNOWN" << QDateTime() << QStringList();
        // A leaf holding a child element keeps only the text before that child. Reading stops
        // there, so the later Name gives no item.
        QTest::newRow("leaf holding elements")
            << "<Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\"><OrderId>O<b/>1</OrderId>"
               "<Name>a</Name></Workpiece>"
            << Items{{"tile_orderId", "O"}} << "S1" << t0() << QStringList();
    }

    void workpiece()
    {
        QFETCH(QString, content);
        QFETCH(Items, items);
        QFETCH(QString, machine);
        QFETCH(QDateTime, time);
        QFETCH(QStringList, warnings);

        LwDqpUnderTest lwdqp;
        lwdqp.knowSerial(QStringLiteral("KNOWN"));
        LogCapture log("lwdqp");
        const QDateTime before = QDateTime::currentDateTime();
        lwdqp.event(QStringLiteral("WORKPIECE_CHANGED"), QString(), content);
        const QDateTime after = QDateTime::currentDateTime();
        QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
        // Any warning means the event was refused, so nothing may have been emitted.
        if (!warnings.isEmpty()) {
            QCOMPARE(lwdqp.received.count(), 0);
            return;
        }

        // Otherwise there are exactly two records: definitions at index 0 and values at index 1.
        QCOMPARE(lwdqp.received.count(), 2);
        const ConditionDefinitionsV2 definitions =
            lwdqp.records().at(0).value<ConditionDefinitionsV2>();
        const ConditionDatasV2 values = lwdqp.records().at(1).value<ConditionDatasV2>();
        QStringList definitionIds;
        for (const ConditionDefinitionV2& definition : definitions.definitions)
            definitionIds << definition.id;
        Items actual;
        for (const ConditionDataV2& value : values.values) {
            // Every value must be a QString, even for items whose definition says integer, float
            // or boolean.
            QCOMPARE(value.value.userType(), int(QMetaType::QString));
            actual << qMakePair(value.id, value.value.toString());
        }
        QCOMPARE(actual, items);
        QStringList expectedIds;
        for (const auto& item : items)
            expectedIds << item.first;
        // Definition ids must match the value ids one for one and in the same order, repeats
        // included.
        QCOMPARE(definitionIds, expectedIds);

        // Both records carry the same timestamp, which is null when the time could not be read.
        QCOMPARE(definitions.timestamp, time);
        QCOMPARE(values.timestamp, time);
        for (const QVariant& name : lwdqp.machines())
            QCOMPARE(name.toString(), machine);
        for (const QVariant& emitted : lwdqp.times()) {
            if (time.isValid())
                QCOMPARE(emitted.toDateTime(), time);
            else
                QVERIFY(isRecent(emitted.toDateTime(), before, after));
        }
    }

    // A workpiece has a few dozen items; an event with more is cut after the first ones, with
    // one warning that counts what was left out, so one event cannot take unbounded memory.
    void itemsAreBounded_data()
    {
        // Rows give the content, the items that survive a bound of 3, and the single warning
        // expected when the bound is exceeded.
        QTest::addColumn<QString>("content");
        QTest::addColumn<Items>("items");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        // The id, the first Name and p are kept. q and the second Name are the 2 left out, and
        // they are counted in one warning.
        QTest::newRow("more than the bound")
            << "<Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\" id=\"W\"><Name>a</Name>"
               "<LengthProfiles><LengthProfile><UsedProfiles><ProfileName>p</ProfileName>"
               "<ProfileName>q</ProfileName></UsedProfiles></LengthProfile></LengthProfiles>"
               "<Name>b</Name></Workpiece>"
            << Items{{"tile_workpieceId", "W"},
                     {"tile_workpieceName", "a"},
                     {"tile_profileName", "p"}}
            << QStringList{src + ": Workpiece holds more than 3 items; 2 left out"};
        // Exactly 3 items fit the bound and are kept without a warning.
        QTest::newRow("as many as the bound")
            << "<Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\" id=\"W\"><Name>a</Name>"
               "<Name>b</Name></Workpiece>"
            << Items{{"tile_workpieceId", "W"},
                     {"tile_workpieceName", "a"},
                     {"tile_workpieceName", "b"}}
            << QStringList();
        // The bound counts across all workpieces of one event: 4 names, 3 kept, 1 left out.
        QTest::newRow("over two workpieces of one event")
            << "<Event><Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\"><Name>a</Name>"
               "<Name>b</Name></Workpiece><Workpiece serial=\"S1\" "
               "time=\"2026-03-01T10:00:00\"><Name>c</Name><Name>d</Name></Workpiece></Event>"
            << Items{{"tile_workpieceName", "a"},
                     {"tile_workpieceName", "b"},
                     {"tile_workpieceName", "c"}}
            << QStringList{src + ": Workpiece holds more than 3 items; 1 left out"};
    }

    void itemsAreBounded()
    {
        QFETCH(QString, content);
        QFETCH(Items, items);
        QFETCH(QStringList, warnings);

        LwDqpUnderTest lwdqp;
        // The default bound is 10000. It is lowered through the property so that a handful of
        // items can exceed it.
        QCOMPARE(lwdqp.object->property("maxWorkpieceItems").toInt(), 10000);
        lwdqp.object->setProperty("maxWorkpieceItems", 3);
        LogCapture log("lwdqp");
        lwdqp.event(QStringLiteral("WORKPIECE_CHANGED"), QString(), content);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
        // An event that is cut is still emitted, not refused.
        QCOMPARE(lwdqp.received.count(), 2);
        Items definitions;
        for (const ConditionDefinitionV2& definition :
             lwdqp.records().at(0).value<ConditionDefinitionsV2>().definitions)
            definitions << qMakePair(definition.id, QString());
        Items values;
        for (const ConditionDataV2& value : lwdqp.records().at(1).value<ConditionDatasV2>().values)
            values << qMakePair(value.id, value.value.toString());
        QCOMPARE(values, items);
        // Definitions are cut at the same point as the values, id for id.
        QCOMPARE(definitions.size(), items.size());
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(definitions.at(i).first, items.at(i).first);
    }

    // Each of the items has its fixed caption, description, data type and unit, and no other
    // field of the definition is set.
    void itemDefinitions_data()
    {
        // Each row gives the XML for one item, then its expected id, caption, description, data
        // type and unit code.
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("datatype");
        QTest::addColumn<QString>("unit");
        // The workpiece id comes from an attribute, every other item from its element.
        QTest::newRow("workpiece id")
            << QString("") << QString("tile_workpieceId") << QString::fromUtf8("Werkstück ID")
            << QString::fromUtf8("Die ID des Werkstücks") << int(STRING) << QString("");
        QTest::newRow("order id") << QString("<OrderId>x</OrderId>") << QString("tile_orderId")
                                  << QString::fromUtf8("Auftrags ID")
                                  << QString::fromUtf8("Die ID des Auftrags") << int(STRING)
                                  << QString("");
        QTest::newRow("name") << QString("<Name>x</Name>") << QString("tile_workpieceName")
                              << QString::fromUtf8("Werkstücks Name")
                              << QString::fromUtf8("Der Name des Werkstücks") << int(STRING)
                              << QString("");
        QTest::newRow("wood type")
            << QString("<WoodType>x</WoodType>") << QString("tile_workpieceWoodType")
            << QString::fromUtf8("Werkstück Holzart")
            << QString::fromUtf8("Die Holzart des Werkstücks") << int(STRING) << QString("");
        QTest::newRow("quality") << QString("<Quality>x</Quality>")
                                 << QString("tile_workpieceQuality")
                                 << QString::fromUtf8("Werkstück Qualität")
                                 << QString::fromUtf8("Die Qualität des Werkstücks") << int(STRING)
                                 << QString("");
        QTest::newRow("order name")
            << QString("<DisplayInformation><OrderName>x</OrderName></DisplayInformation>")
            << QString("tile_orderName") << QString::fromUtf8("Auftragsname")
            << QString::fromUtf8("Der Name des Auftrags") << int(STRING) << QString("");
        QTest::newRow("sub-order name")
            << QString("<DisplayInformation><OrderSubName>x</OrderSubName></DisplayInformation>")
            << QString("tile_subOrderName") << QString::fromUtf8("Unterauftragsname")
            << QString::fromUtf8("Der Name des Unter-Auftrags") << int(STRING) << QString("");
        // The data type is fixed per item and does not depend on the value x. Counts and the order
        // type are INTEGER, the produced length and dimensions are FLOAT with unit MMT, the turn
        // is BOOLEAN and the rest are STRING.
        QTest::newRow("order size")
            << QString("<DisplayInformation><OrderSize>x</OrderSize></DisplayInformation>")
            << QString("tile_orgWorkpieceCountOfOrder") << QString::fromUtf8("Werkstücks menge")
            << QString::fromUtf8("Die Anzahl die von diesem Werkstück produziert werden soll")
            << int(INTEGER) << QString("");
        QTest::newRow("produced count")
            << QString("<DisplayInformation><ProducedCount>x</ProducedCount></DisplayInformation>")
            << QString("tile_currentWorkpieceCountOfOrder")
            << QString::fromUtf8("Werkstück produzierte Menge")
            << QString::fromUtf8(
                   "Die Anzahl der Teile die von diesem Werkstück bereits Produziert wurden.")
            << int(INTEGER) << QString("");
        QTest::newRow("produced length")
            << QString(
                   "<DisplayInformation><ProducedLength>x</ProducedLength></DisplayInformation>")
            << QString("tile_currentWorkpieceLengthOfOrder")
            << QString::fromUtf8("Werkstück produzierte Länge")
            << QString::fromUtf8("Die Länge die von diesem Werkstück bereits produziert wurde")
            << int(FLOAT) << QString("MMT");
        QTest::newRow("order type")
            << QString("<DisplayInformation><OrderType>x</OrderType></DisplayInformation>")
            << QString("tile_orderType") << QString::fromUtf8("Werkstück Auftragstyp")
            << QString::fromUtf8("Der Auftragstyp des aktuellen Werkstücks") << int(INTEGER)
            << QString("");
        QTest::newRow("turn") << QString("<DisplayInformation><Turn>x</Turn></DisplayInformation>")
                              << QString("tile_workpieceTurn")
                              << QString::fromUtf8("Werkstück umdrehen")
                              << QString::fromUtf8("Ob das Werkstück umgedreht werden muss")
                              << int(BOOLEAN) << QString("");
        // Raw and finished dimensions use the same element names under Dimension but map to
        // separate ids, chosen by the enclosing group.
        QTest::newRow("raw length")
            << QString("<RawMaterial><Dimension><Length>x</Length></Dimension></RawMaterial>")
            << QString("tile_rawMaterialLength") << QString::fromUtf8("Werkstück Rohmaterial Länge")
            << QString::fromUtf8("Die Länge des Werkstück Rohmaterials") << int(FLOAT)
            << QString("MMT");
        QTest::newRow("raw width")
            << QString("<RawMaterial><Dimension><Width>x</Width></Dimension></RawMaterial>")
            << QString("tile_rawMaterialWidth") << QString::fromUtf8("Werkstück Rohmaterial Breite")
            << QString::fromUtf8("Die Breite des Werkstück Rohmaterials") << int(FLOAT)
            << QString("MMT");
        QTest::newRow("raw height")
            << QString("<RawMaterial><Dimension><Height>x</Height></Dimension></RawMaterial>")
            << QString("tile_rawMaterialHeight") << QString::fromUtf8("Werkstück Rohmaterial Höhe")
            << QString::fromUtf8("Die Höhe des Werkstück Rohmaterials") << int(FLOAT)
            << QString("MMT");
        QTest::newRow("finished length")
            << QString("<Finished><Dimension><Length>x</Length></Dimension></Finished>")
            << QString("tile_workpieceLength") << QString::fromUtf8("Werkstück fertige Länge")
            << QString::fromUtf8("Die Länge des fertigen Werkstücks") << int(FLOAT)
            << QString("MMT");
        QTest::newRow("finished width")
            << QString("<Finished><Dimension><Width>x</Width></Dimension></Finished>")
            << QString("tile_workpieceWidth") << QString::fromUtf8("Werkstück fertige Breite")
            << QString::fromUtf8("Die Breite des fertigen Werkstücks") << int(FLOAT)
            << QString("MMT");
        QTest::newRow("finished height")
            << QString("<Finished><Dimension><Height>x</Height></Dimension></Finished>")
            << QString("tile_workpieceHeight") << QString::fromUtf8("Werkstück fertige Höhe")
            << QString::fromUtf8("Die Höhe des fertigen Werkstücks") << int(FLOAT)
            << QString("MMT");
        QTest::newRow("profile name")
            << QString("<LengthProfiles><LengthProfile><UsedProfiles><ProfileName>x</ProfileName></"
                       "UsedProfiles></LengthProfile></LengthProfiles>")
            << QString("tile_profileName") << QString::fromUtf8("Profilename")
            << QString::fromUtf8("Der Name des Profils") << int(STRING) << QString("");
    }

    void itemDefinitions()
    {
        QFETCH(QString, element);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(int, datatype);
        QFETCH(QString, unit);

        LwDqpUnderTest lwdqp;
        // A row with an empty element gets the id attribute instead, so every row yields exactly
        // one item.
        const QString attribute = element.isEmpty() ? QStringLiteral(" id=\"x\"") : QString();
        lwdqp.event(QStringLiteral("WORKPIECE_CHANGED"), QString(),
                    QStringLiteral("<Workpiece serial=\"S1\" time=\"2026-03-01T10:00:00\"%1>%2"
                                   "</Workpiece>")
                        .arg(attribute, element));
        QCOMPARE(lwdqp.received.count(), 2);
        ConditionDefinitionV2 definition;
        definition.id = id;
        definition.name = name;
        definition.description = description;
        definition.datatype = E_ConditionDatatypeV1(datatype);
        definition.unitCode = unit;
        // The expected definition sets only these five fields beyond its defaults and carries t0()
        // as the timestamp, so any other field that got set would make the comparison fail.
        const ConditionDefinitionsV2 expected{t0(), {definition}};
        COMPARE_RECORDS(QVariantList{lwdqp.records().at(0)},
                        QVariantList{QVariant::fromValue(expected)});
    }
};

QTEST_GUILESS_MAIN(TestLwDqpTiles)
#include "tst_lwdqptiles.moc"
