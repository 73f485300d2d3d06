/*
 * Checks how LwDqp turns each kind of machine-data event content into records, warnings, a machine
 * name and a time stamp. Each row of event_data gives an event type, its content, the expected
 * records, the expected machine name and the warnings in the order they are logged. event() hands
 * one row to a fresh LwDqpUnderTest that knows the serial "KNOWN", captures the "lwdqp" log and
 * compares everything that came out. The static helpers build the expected records and the order
 * and raw contents, so a row only spells out what it varies.
 */
#include "lwdqpundertest.h"

// Machine state, operating data, software version, order data and raw machine JSON records,
// each from a recorded event content. The device is known as "KNOWN" beforehand, so a record
// without serial of its own goes out under that one.
class TestLwDqpMachineData : public QObject
{
    Q_OBJECT

    static QVariant state(qint32 value) { return QVariant::fromValue(StateV1{value}); }

    // The arguments go to GeneralV1 in its member order: OPHOURS, FEEDHOURS, OPPERFQ, OPPERFF,
    // OPPERFA and OPPERFV as the rows use them. For example, general(12.5, 3, 42, 100, 0.5, -1) is
    // the full opdata row.
    static QVariant general(double opHours, double feedHours, quint64 q, double f, double a,
                            double v)
    {
        return QVariant::fromValue(GeneralV1{opHours, feedHours, q, f, a, v});
    }

    static QVariant version(const QString& text) { return QVariant::fromValue(SwVerV1{text}); }

    // A raw event whose message (state 4 of machine S8) is padded to that many UTF-8 bytes with
    // a member of ASCII or two-byte characters.
    static QString rawContent(int bytes, QChar pad)
    {
        // The head is pure ASCII, so its count of QChars equals its count of UTF-8 bytes, and the
        // subtraction below relies on that.
        const QString head = QStringLiteral(R"({"table":"tmpstatus","data":["S8",4],"pad":")");
        const QString tail = QStringLiteral(R"("})");
        // With bytes 2097152 and an ASCII pad, padBytes is 2097152 - 44 - 2 = 2097106, so the
        // message comes out at exactly that many bytes.
        const int padBytes = bytes - head.size() - tail.size();
        // A pad at or above 0x80 is counted as two bytes. That holds for the é (0xe9) the rows
        // use.
        const int width = pad.unicode() < 0x80 ? 1 : 2;
        QString message = head + QString(padBytes / width, pad) + tail;
        // When the pad bytes are odd for a two-byte pad, one ASCII 'y' makes up the missing byte.
        // For example, 5 pad bytes give two é (4 bytes) plus 'y'. The 'y' goes inside the pad
        // string, so the JSON stays valid.
        if (padBytes % width != 0)
            message.insert(head.size(), QLatin1Char('y'));
        // Only the JSON message is sized; the XML around it is not counted.
        return QStringLiteral("<Event><CONTENT>%1</CONTENT></Event>").arg(message);
    }

    // A valid order content with one element replaced or left out.
    static QString order(const QString& replaced = QString(), const QString& with = QString())
    {
        // The template carries serial S1 and an all-zero ENDTIME, so orderRecord() leaves endTime
        // unset.
        QString content = QStringLiteral(
            "<Event><SERIALNO>S1</SERIALNO><MACHINENAME>Planer</MACHINENAME>"
            "<ORDERNUMBER>A-17</ORDERNUMBER><DESCRIPTION>Skirting</DESCRIPTION>"
            "<RUNNINGMETERS>120.5</RUNNINGMETERS><UNIT>2</UNIT><TOTALUNITS>40</TOTALUNITS>"
            "<ACTUALUNITS>12</ACTUALUNITS><REPRODUCTIONUNITS>1</REPRODUCTIONUNITS>"
            "<STARTTIME>2026-03-01 08:00:00</STARTTIME><ENDTIME>0000-00-00 00:00:00</ENDTIME>"
            "<DURATION>3.5</DURATION><OPERATOR>Mia</OPERATOR>"
            "<IDENTIFICATION>badge 4</IDENTIFICATION></Event>");
        // With no name given, the template comes back unchanged.
        if (!replaced.isEmpty()) {
            // The element to replace must appear with both an opening and a closing tag. The span
            // from its opening tag to the end of its closing tag is swapped for `with`, so an
            // empty `with` drops the element.
            const int start = content.indexOf(QLatin1Char('<') + replaced + QLatin1Char('>'));
            const QString end = QStringLiteral("</") + replaced + QLatin1Char('>');
            const int stop = content.indexOf(end) + end.size();
            content.replace(start, stop - start, with);
        }
        return content;
    }

    // This is the record order() should give. The serial is not part of it; each row checks the
    // serial through its machine column instead.
    static OrderV1 orderRecord()
    {
        OrderV1 record;
        record.machineName = QStringLiteral("Planer");
        record.orderNumber = QStringLiteral("A-17");
        record.description = QStringLiteral("Skirting");
        record.runningMeters = 120.5;
        record.unit = 2;
        record.totalUnits = 40;
        record.actualUnits = 12;
        record.reproductionUnits = 1;
        record.startTime = QDateTime(QDate(2026, 3, 1), QTime(8, 0));
        record.duration = 3.5;
        record.user = QStringLiteral("Mia");
        record.identification = QStringLiteral("badge 4");
        return record;
    }

    // Takes a copy of the full order record and applies one change, so a row states only how its
    // expectation differs.
    static QVariant orderWith(const std::function<void(OrderV1&)>& change)
    {
        OrderV1 record = orderRecord();
        change(record);
        return QVariant::fromValue(record);
    }

private slots:
    // Every row needs the plugin, so the whole test stops here if it cannot be loaded.
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    // A row whose records column is empty leaves nothing in machines(), so its machine column is
    // never compared and is written as "".
    void event_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QString>("machine");
        QTest::addColumn<QStringList>("warnings");

        // As the lines name it.
        const QString src = QLatin1String(LwDqpUnderTest::c_source);
        const QString st = QStringLiteral("LATHEWATCH_STATE");
        QTest::newRow("state") << st << "<Event><SERIALNO>S1</SERIALNO><STATUS>3</STATUS></Event>"
                               << QVariantList{state(3)} << "S1" << QStringList();
        // With no SERIALNO, the record goes out under the serial the plugin already knows.
        QTest::newRow("state -2") << st << "<Event><STATUS>-2</STATUS></Event>"
                                  << QVariantList{state(-2)} << "KNOWN" << QStringList();
        // SERIALNO is found even when nested, and of two STATUS elements the later one gives the
        // record.
        QTest::newRow("state nested and repeated")
            << st
            << "<Event><Data><SERIALNO>S1</SERIALNO></Data><STATUS>2</STATUS>"
               "<STATUS>5</STATUS></Event>"
            << QVariantList{state(5)} << "S1" << QStringList();
        // A status of 0 counts as no status: no record, and the same warning as a missing element.
        QTest::newRow("state 0") << st << "<Event><STATUS>0</STATUS></Event>" << QVariantList()
                                 << ""
                                 << QStringList{src + ": STATUS seems to be empty or missing."};
        // Text that is not a number logs two warnings, the invalid value first and then the
        // missing status.
        QTest::newRow("state not a number")
            << st << "<Event><STATUS>on</STATUS></Event>" << QVariantList() << ""
            << QStringList{src + ": Invalid STATUS value.",
                           src + ": STATUS seems to be empty or missing."};
        QTest::newRow("state missing")
            << st << "<Event/>" << QVariantList() << ""
            << QStringList{src + ": STATUS seems to be empty or missing."};
        // An element that is present but empty logs a different warning from a missing element.
        QTest::newRow("state empty")
            << st << "<Event><STATUS/><SERIALNO>S1</SERIALNO></Event>" << QVariantList() << ""
            << QStringList{src + ": Status value is missing."};
        QTest::newRow("state empty serial")
            << st << "<Event><SERIALNO/><STATUS>4</STATUS></Event>" << QVariantList{state(4)}
            << "KNOWN" << QStringList{src + ": Serial is missing from state."};
        // An XML error after STATUS still yields the state already read, with no warning.
        QTest::newRow("state broken after status")
            << st << "<Event><STATUS>6</STATUS><oops></Event>" << QVariantList{state(6)} << "KNOWN"
            << QStringList();

        const QString op = QStringLiteral("LATHEWATCH_OPDATA");
        // Spaces around a number and exponent notation both read: " 3 " gives 3 and 1e2 gives 100.
        QTest::newRow("opdata")
            << op
            << "<Event><SERIALNO>S1</SERIALNO><OPHOURS>12.5</OPHOURS><FEEDHOURS> 3 </FEEDHOURS>"
               "<OPPERFQ>42</OPPERFQ><OPPERFF>1e2</OPPERFF><OPPERFA>0.5</OPPERFA>"
               "<OPPERFV>-1</OPPERFV></Event>"
            << QVariantList{general(12.5, 3, 42, 100, 0.5, -1)} << "S1" << QStringList();
        // Unlike state, operating data without any element still yields an all-zero record and no
        // warning.
        QTest::newRow("opdata empty") << op << "<Event/>" << QVariantList{general(0, 0, 0, 0, 0, 0)}
                                      << "KNOWN" << QStringList();
        QTest::newRow("opdata empty elements")
            << op << "<Event><OPHOURS/><OPPERFQ/></Event>"
            << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN" << QStringList();
        // A decimal comma is refused for its own field only; FEEDHOURS is still read.
        QTest::newRow("opdata comma")
            << op << "<Event><OPHOURS>1,5</OPHOURS><FEEDHOURS>2</FEEDHOURS></Event>"
            << QVariantList{general(0, 2, 0, 0, 0, 0)} << "KNOWN"
            << QStringList{src + ": Invalid OPHOURS value: 1,5"};
        QTest::newRow("opdata bad numbers")
            << op
            << "<Event><FEEDHOURS>x</FEEDHOURS><OPPERFF>y</OPPERFF><OPPERFA>z</OPPERFA>"
               "<OPPERFV>w</OPPERFV></Event>"
            << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
            << QStringList{src + ": Invalid FEEDHOURS value: x", src + ": Invalid OPPERFF value: y",
                           src + ": Invalid OPPERFA value: z", src + ": Invalid OPPERFV value: w"};
        // A fractional piece count is cut down to 12 with a warning, not refused.
        QTest::newRow("OPPERFQ with a point")
            << op << "<Event><OPPERFQ>12.7</OPPERFQ></Event>"
            << QVariantList{general(0, 0, 12, 0, 0, 0)} << "KNOWN"
            << QStringList{src + ": OPPERFQ should be an integer, not a floating point: 12.7"};
        // A value that cannot be read as a number logs both the integer warning and the
        // invalid-value warning, and the field stays 0.
        QTest::newRow("OPPERFQ with two points")
            << op << "<Event><OPPERFQ>1.2.3</OPPERFQ></Event>"
            << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
            << QStringList{src + ": OPPERFQ should be an integer, not a floating point: 1.2.3",
                           src + ": Invalid OPPERFQ value: 1.2.3"};
        // 2147483647 is the largest signed 32-bit value and is kept.
        QTest::newRow("OPPERFQ largest")
            << op << "<Event><OPPERFQ>2147483647</OPPERFQ></Event>"
            << QVariantList{general(0, 0, 2147483647, 0, 0, 0)} << "KNOWN" << QStringList();
        // One above it is refused even though GeneralV1 takes a quint64.
        QTest::newRow("OPPERFQ beyond 32 bits")
            << op << "<Event><OPPERFQ>2147483648</OPPERFQ></Event>"
            << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
            << QStringList{src + ": Invalid OPPERFQ value: 2147483648"};
        QTest::newRow("OPPERFQ negative") << op << "<Event><OPPERFQ>-3</OPPERFQ></Event>"
                                          << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
                                          << QStringList{src + ": Invalid OPPERFQ value: -3"};
        // Read as numbers, yet no piece count: nothing to truncate.
        QTest::newRow("OPPERFQ not a number") << op << "<Event><OPPERFQ>nan</OPPERFQ></Event>"
                                              << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
                                              << QStringList{src + ": Invalid OPPERFQ value: nan"};
        QTest::newRow("OPPERFQ infinite") << op << "<Event><OPPERFQ>inf</OPPERFQ></Event>"
                                          << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
                                          << QStringList{src + ": Invalid OPPERFQ value: inf"};
        QTest::newRow("opdata empty serial")
            << op << "<Event><SERIALNO></SERIALNO></Event>"
            << QVariantList{general(0, 0, 0, 0, 0, 0)} << "KNOWN"
            << QStringList{src + ": Serial is missing from operating data."};
        // An unclosed content keeps what came before the break, OPHOURS 7 and FEEDHOURS 8, but not
        // the OPPERFA after it.
        QTest::newRow("opdata broken keeps what was read")
            << op << "<Event><OPHOURS>7</OPHOURS><FEEDHOURS>8<b/></FEEDHOURS><OPPERFA>1</OPPERFA>"
            << QVariantList{general(7, 8, 0, 0, 0, 0)} << "KNOWN" << QStringList();

        const QString sw = QStringLiteral("LATHEWATCH_SWVER");
        QTest::newRow("version") << sw
                                 << "<Event><SERIALNO>S1</SERIALNO><VERSION>4.2.1</VERSION></Event>"
                                 << QVariantList{version("4.2.1")} << "S1" << QStringList();
        // An empty VERSION and a missing one log different warnings, and neither yields a record.
        QTest::newRow("version empty")
            << sw << "<Event><VERSION></VERSION></Event>" << QVariantList() << ""
            << QStringList{src + ": VERSION value is missing."};
        QTest::newRow("version missing")
            << sw << "<Event><SERIALNO>S1</SERIALNO></Event>" << QVariantList() << ""
            << QStringList{src + ": VERSION seems to be empty or missing."};
        QTest::newRow("version empty serial")
            << sw << "<Event><SERIALNO/><VERSION>1</VERSION></Event>" << QVariantList{version("1")}
            << "KNOWN" << QStringList{src + ": Serial is missing from software version."};

        const QString od = QStringLiteral("LATHEWATCH_ORDERDATA");
        QTest::newRow("order") << od << order() << QVariantList{QVariant::fromValue(orderRecord())}
                               << "S1" << QStringList();
        // Operator and identification go by position: the operator is the record's user.
        QTest::newRow("order without operator")
            << od << order("OPERATOR")
            << QVariantList{orderWith([](OrderV1& r) { r.user = QStringLiteral(""); })} << "S1"
            << QStringList();
        QTest::newRow("order without identification")
            << od << order("IDENTIFICATION")
            << QVariantList{orderWith([](OrderV1& r) { r.identification.clear(); })} << "S1"
            << QStringList();
        // An empty IDENTIFICATION refuses the whole order, whereas a missing one only leaves the
        // field empty.
        QTest::newRow("order with empty identification")
            << od << order("IDENTIFICATION", "<IDENTIFICATION/>") << QVariantList() << ""
            << QStringList{src + ": IDENTIFICATION value is empty."};
        // The ISO form with a 'T' is read as well as the space-separated form.
        QTest::newRow("order end time")
            << od << order("ENDTIME", "<ENDTIME>2026-03-01T09:30:00</ENDTIME>")
            << QVariantList{orderWith(
                   [](OrderV1& r) { r.endTime = QDateTime(QDate(2026, 3, 1), QTime(9, 30)); })}
            << "S1" << QStringList();
        // An unreadable end time leaves the field invalid without a warning, while an unreadable
        // start time below is warned about.
        QTest::newRow("order end time month 13")
            << od << order("ENDTIME", "<ENDTIME>2026-13-01 09:30:00</ENDTIME>")
            << QVariantList{orderWith([](OrderV1& r) { r.endTime = QDateTime(); })} << "S1"
            << QStringList();
        QTest::newRow("order invalid start time")
            << od << order("STARTTIME", "<STARTTIME>yesterday</STARTTIME>")
            << QVariantList{orderWith([](OrderV1& r) { r.startTime = QDateTime(); })} << "S1"
            << QStringList{src + ": Invalid STARTTIME value: yesterday"};
        // 255 is the largest unit kept.
        QTest::newRow("order unit 255")
            << od << order("UNIT", "<UNIT>255</UNIT>")
            << QVariantList{orderWith([](OrderV1& r) { r.unit = 255; })} << "S1" << QStringList();
        // A larger code is not cut to another unit.
        QTest::newRow("order unit 300") << od << order("UNIT", "<UNIT>300</UNIT>")
                                        << QVariantList{orderWith([](OrderV1& r) { r.unit = 0; })}
                                        << "S1" << QStringList{src + ": Invalid UNIT value: 300"};
        QTest::newRow("order unit negative")
            << od << order("UNIT", "<UNIT>-1</UNIT>")
            << QVariantList{orderWith([](OrderV1& r) { r.unit = 0; })} << "S1"
            << QStringList{src + ": Invalid UNIT value: -1"};
        // These elements follow the template's originals, so the expectations rely on the later
        // occurrence being the one read.
        QTest::newRow("order bad numbers")
            << od
            << order("DURATION", "<DURATION>long</DURATION><RUNNINGMETERS>far</RUNNINGMETERS>"
                                 "<TOTALUNITS>many</TOTALUNITS><ACTUALUNITS>few</ACTUALUNITS>"
                                 "<REPRODUCTIONUNITS>some</REPRODUCTIONUNITS>")
            << QVariantList{orderWith([](OrderV1& r) {
                   // The chained assignment sets duration, running meters and the three counts to
                   // 0.
                   r.duration = r.runningMeters = r.totalUnits = r.actualUnits = 0;
                   r.reproductionUnits = 0;
               })}
            << "S1"
            << QStringList{src + ": Invalid DURATION value: long",
                           src + ": Invalid RUNNINGMETERS value: far",
                           src + ": Invalid TOTALUNITS value: many",
                           src + ": Invalid ACTUALUNITS value: few",
                           src + ": Invalid REPRODUCTIONUNITS value: some"};
        // Empty optional numbers read as 0 without a warning.
        QTest::newRow("order empty optional numbers")
            << od << order("DURATION", "<RUNNINGMETERS/><REPRODUCTIONUNITS/><DURATION/>")
            << QVariantList{orderWith(
                   [](OrderV1& r) { r.runningMeters = r.reproductionUnits = r.duration = 0; })}
            << "S1" << QStringList();
        // Each required element gets its own row: emptying it refuses the record and logs a
        // warning that names it.
        for (const char* required :
             {"ORDERNUMBER", "UNIT", "TOTALUNITS", "ACTUALUNITS", "STARTTIME"}) {
            const QString name = QLatin1String(required);
            QTest::newRow(qPrintable("order empty " + name))
                << od << order(name, "<" + name + "/>") << QVariantList() << ""
                << QStringList{src + ": " + name + " value is missing."};
        }
        // An empty SERIALNO still yields the full record, under the known serial, with a warning.
        QTest::newRow("order empty serial")
            << od << order("SERIALNO", "<SERIALNO/>")
            << QVariantList{QVariant::fromValue(orderRecord())} << "KNOWN"
            << QStringList{src + ": Serial is missing from orderdata."};
        // An order content with no elements at all yields a default OrderV1 and no warning.
        QTest::newRow("order with nothing")
            << od << "<Event/>" << QVariantList{QVariant::fromValue(OrderV1())} << "KNOWN"
            << QStringList();

        const QString raw = QStringLiteral("LATHEWATCH_RAWDATA");
        // For raw data, the machine is the first item of the JSON "data" array, not a SERIALNO
        // element.
        QTest::newRow("raw state")
            << raw << R"(<Event><CONTENT>{"table":"tmpstatus","data":["S8",4]}</CONTENT></Event>)"
            << QVariantList{state(4)} << "S8" << QStringList();
        // The last content gives the record; that the others were dropped is said once.
        QTest::newRow("raw, last of two contents counts")
            << raw
            << R"(<Event><CONTENT>{"table":"tmpstatus","data":["S8",4]}</CONTENT>)"
               R"(<CONTENT>{"table":"tmpswver","data":["S9","2.0"]}</CONTENT></Event>)"
            << QVariantList{version("2.0")} << "S9"
            << QStringList{src + ": RAWDATA held 2 CONTENT elements, only the last one was used"};
        // Eleven status contents come before the version content, making twelve in the warning
        // count.
        QTest::newRow("raw, last of twelve contents counts")
            << raw
            << R"(<Event>)" +
                   QStringLiteral(R"(<CONTENT>{"table":"tmpstatus","data":["S8",4]}</CONTENT>)")
                       .repeated(11) +
                   R"(<CONTENT>{"table":"tmpswver","data":["S9","2.0"]}</CONTENT></Event>)"
            << QVariantList{version("2.0")} << "S9"
            << QStringList{src + ": RAWDATA held 12 CONTENT elements, only the last one was used"};
        // A failing content earlier in the event ends it before the last content is read, so no
        // record comes out.
        QTest::newRow("raw, an earlier content that fails ends the event")
            << raw
            << R"(<Event><CONTENT>{"table":"tmpweather","data":["S8"]}</CONTENT>)"
               R"(<CONTENT>{"table":"tmpswver","data":["S9","2.0"]}</CONTENT></Event>)"
            << QVariantList() << ""
            << QStringList{src + ": Received invalid json data: Received lwJson with unknown "
                                 "table value: tmpweather"};
        QTest::newRow("raw unknown table")
            << raw << R"(<Event><CONTENT>{"table":"tmpweather","data":["S8"]}</CONTENT></Event>)"
            << QVariantList() << ""
            << QStringList{src + ": Received invalid json data: Received lwJson with unknown "
                                 "table value: tmpweather"};
        // A JSON array has no table member, so the warning names an empty table.
        QTest::newRow("raw not an object")
            << raw << "<Event><CONTENT>[1,2]</CONTENT></Event>" << QVariantList() << ""
            << QStringList{src + ": Received invalid json data: Received lwJson with unknown "
                                 "table value: "};
        // Qt's parser would leak the first object: the leak checker fails this row without the
        // refusal.
        QTest::newRow("raw repeated member name")
            << raw
            << R"(<Event><CONTENT>{"table":"tmpstatus","x":{"a":1},"x":{"b":2},)"
               R"("data":["S8",4]}</CONTENT></Event>)"
            << QVariantList() << ""
            << QStringList{src + ": Received invalid json data: duplicate key x at 33"};
        // An empty CONTENT and a missing one give the same warning.
        QTest::newRow("raw empty content")
            << raw << "<Event><CONTENT/></Event>" << QVariantList() << ""
            << QStringList{src + ": RAWDATA Conent was missing."};
        // Nothing to convert is no record for the chain.
        QTest::newRow("raw without content") << raw << "<Event/>" << QVariantList() << ""
                                             << QStringList{src + ": RAWDATA Conent was missing."};
        // A servicenotes table is accepted silently but gives no record.
        QTest::newRow("raw service notes")
            << raw
            << R"(<Event><CONTENT>{"table":"servicenotes","data":[1,"S8"]}</CONTENT></Event>)"
            << QVariantList() << "" << QStringList();
        // The machine JSON message's bound, counted in the UTF-8 bytes the parser reads.
        const QString tooLong = src + ": RAWDATA content is longer than the 2097152 bytes of a "
                                      "machine JSON message";
        // Exactly 2097152 bytes is still read.
        QTest::newRow("raw content of the most bytes")
            << raw << rawContent(2097152, QLatin1Char('x')) << QVariantList{state(4)} << "S8"
            << QStringList();
        QTest::newRow("raw content one byte longer")
            << raw << rawContent(2097153, QLatin1Char('x')) << QVariantList() << ""
            << QStringList{tooLong};
        // 2097154 bytes in UTF-8 is only about half as many characters, so the bound must be
        // counted in bytes to refuse it.
        QTest::newRow("raw content longer in UTF-8 than in characters")
            << raw << rawContent(2097154, QChar(0xe9)) << QVariantList() << ""
            << QStringList{tooLong};
    }

    // Runs one row of event_data.
    void event()
    {
        QFETCH(QString, type);
        QFETCH(QString, content);
        QFETCH(QVariantList, records);
        QFETCH(QString, machine);
        QFETCH(QStringList, warnings);

        LwDqpUnderTest lwdqp;
        // Rows without a serial of their own expect to come out under "KNOWN".
        lwdqp.knowSerial(QStringLiteral("KNOWN"));
        // The capture starts before the event so that every warning it logs is recorded.
        LogCapture log("lwdqp");
        // The times taken before and after bracket the event, so each record's time must fall
        // between them.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        lwdqp.event(type, QStringLiteral("ANY"), content);
        const QDateTime after = QDateTime::currentDateTimeUtc();

        // Records are compared in order, and the warnings must match one for one.
        COMPARE_RECORDS(lwdqp.records(), records);
        QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
        // When there are no records the loop does not run, so the "" machine values are never
        // compared.
        for (const QVariant& name : lwdqp.machines())
            QCOMPARE(name.toString(), machine);
        // The machine-data events are stamped in UTC at emission; a raw record without a
        // time of its own gets the local time of its conversion.
        for (const QVariant& time : lwdqp.times()) {
            if (type != QLatin1String("LATHEWATCH_RAWDATA"))
                QCOMPARE(time.toDateTime().timeSpec(), Qt::UTC);
            QVERIFY(isRecent(time.toDateTime(), before, after));
        }
    }

    // A raw record that carries a time of its own keeps it rather than being stamped at
    // conversion.
    void rawRecordKeepsItsTime()
    {
        LwDqpUnderTest lwdqp;
        // No serial is made known here, so the machine name can only come from the "data" array.
        lwdqp.event(QStringLiteral("LATHEWATCH_RAWDATA"), QString(),
                    QStringLiteral(R"(<Event><CONTENT>{"table":"maintenance_actualvalues","data":)"
                                   R"(["S8","m1","2026-02-03 04:05:06",5,9]}</CONTENT></Event>)"));
        QCOMPARE(lwdqp.received.count(), 1);
        QCOMPARE(lwdqp.machines(), QVariantList({"S8"}));
        // The expected time is built without a time spec, matching the local time a raw record is
        // given.
        QCOMPARE(lwdqp.times().at(0).toDateTime(), QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6)));
    }
};

QTEST_GUILESS_MAIN(TestLwDqpMachineData)
#include "tst_lwdqpmachinedata.moc"
