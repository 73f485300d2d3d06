/*
 * Feeds woodworking XML to LwDqpUnderTest through response() or event(), then checks the emitted
 * records, the machine serials, sources and times it recorded, and the warning and debug lines
 * that LogCapture catches for the "lwdqp" category. Builders compose the input XML (mandatory(),
 * identification(), state()) and the expected records (identified(), withMachine()). answer() runs
 * one row of the identification or state table with the checks those two tables share.
 * Capabilities tests run on LwDqpOnStandIn, which calls sync() and then reads the requests sent
 * with requestsTo(). Each test function creates its own plug-in object, so records and serials
 * from one row never reach the next.
 */
#include "lwdqponstandin.h"

#include <limits>

// Woodworking capabilities, identification and state as machines answer them and as they arrive
// in the two woodworking events, and the requests a capabilities answer leads to.
class TestLwDqpWoodworking : public QObject
{
    Q_OBJECT

    // The five mandatory texts and a year: the least a machine must identify itself with.
    static QString mandatory()
    {
        // Identification rows build on this text, using QString::remove or replace to make one
        // item missing, empty or wrong; its values match the fields set in identified().
        return QStringLiteral("<ProductInstanceUri>urn:m7</ProductInstanceUri>"
                              "<Manufacturer>Holzwerk</Manufacturer><Model>P-200</Model>"
                              "<DeviceClass>Planer</DeviceClass><SerialNumber>4711</SerialNumber>"
                              "<YearOfConstruction>2024</YearOfConstruction>");
    }

    // Expected record for an answer holding exactly mandatory() under the default attributes of
    // identification(). Rows copy it and change single fields to build their expectation.
    static WwIdentification identified()
    {
        WwIdentification record;
        // The locale comes from the LOCALE attribute that identification() adds by default, not
        // from a child element.
        record.locale = "de-DE";
        record.productInstanceUri = "urn:m7";
        record.manufacturer = "Holzwerk";
        record.model = "P-200";
        record.deviceClass = "Planer";
        record.serialNumber = "4711";
        record.yearOfConstruction = 2024;
        return record;
    }

    // Wraps the children in a WwIdentification element. The default attributes give serial S1, a
    // readable time and a locale, and rows about a missing or bad attribute pass their own
    // attribute text. The two-argument arg() fills %1 and %2 in one pass, so a percent sign inside
    // the children is not substituted again.
    static QString
    identification(const QString& children,
                   const QString& attributes = QStringLiteral(
                       "SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"de-DE\""))
    {
        return QStringLiteral("<WwIdentification %1>%2</WwIdentification>")
            .arg(attributes, children);
    }

    // Same as identification() but without LOCALE. Empty children give a state that holds only
    // serial and time, which the tables expect as a default WwState().
    static QString
    state(const QString& children,
          const QString& attributes = QStringLiteral("SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\""))
    {
        return QStringLiteral("<WwState %1>%2</WwState>").arg(attributes, children);
    }

    // Expected state record whose machine block is the one given; every other member keeps its
    // default.
    static WwState withMachine(const WwBaseState& machine)
    {
        WwState record;
        record.machine = machine;
        return record;
    }

    // A warning made of several items as the logging stream writes them: texts quoted, numbers
    // bare, one blank between.
    static QString items(const QStringList& texts, const QString& number = QString())
    {
        // Example: items({"invalid ", "Hold", ": ", "true"}) gives four quoted texts joined by
        // blanks, while items({"invalid CurrentState: "}, "5") gives one quoted text followed by a
        // bare 5.
        QStringList quoted;
        for (const QString& text : texts)
            quoted << LogCapture::quoted(text);
        // isNull rather than isEmpty: only the default QString() means "no number", so an explicit
        // empty string would still add an empty field.
        if (!number.isNull())
            quoted << number;
        return quoted.join(QLatin1Char(' '));
    }

    // Expected warnings as the log shows them: a message of one text is quoted whole; one made
    // with items() is already in its logged form.
    static QStringList asLogged(const QStringList& warnings)
    {
        QStringList lines;
        for (const QString& warning : warnings)
            lines << (warning.startsWith(QLatin1Char('"')) ? warning : LogCapture::quoted(warning));
        return lines;
    }

    // The lines in the log that tell how an element parse ended.
    static QStringList outcomeLines(const LogCapture& log)
    {
        QStringList lines;
        for (const QString& line : log.lines(QtDebugMsg)) {
            // Debug lines that do not start with the record name prefix are not outcome lines and
            // are dropped.
            if (line.startsWith(QLatin1String("WwCs")))
                lines << line;
        }
        return lines;
    }

    // One answer of the current test row on the answer road: parsed, told by the response line
    // "<record> response: ", emitted on true. A row whose content holds `unreadTime` carries a
    // time the plug-in cannot read, and gets the time of arrival.
    static void answer(const char* record, const char* unreadTime)
    {
        // QFETCH needs the current row to have these columns, so answer() works only from test
        // functions whose data table defines content, records and warnings.
        QFETCH(QString, content);
        QFETCH(QVariantList, records);
        QFETCH(QStringList, warnings);

        // A fresh plug-in per row, so earlier records and serials cannot leak into this row's
        // comparisons.
        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        // before and after bracket the call, so a time taken on arrival must fall between them;
        // isRecent checks exactly that.
        const QDateTime before = QDateTime::currentDateTime();
        // "dev-1" is the device name that sources() must report later.
        lwdqp.response(content, QStringLiteral("dev-1"));
        const QDateTime after = QDateTime::currentDateTime();

        COMPARE_RECORDS(lwdqp.records(), records);
        QCOMPARE(log.lines(QtWarningMsg), asLogged(warnings));
        // Exactly one outcome line is expected: the record name, " response: " followed by a
        // second blank, then true if a record came out and false otherwise. For example,
        // answer("WwCsState", …) on a row with no records expects "WwCsState response:  false".
        QCOMPARE(outcomeLines(log),
                 QStringList{QStringLiteral("%1 response:  %2")
                                 .arg(QLatin1String(record), records.isEmpty()
                                                                 ? QLatin1String("false")
                                                                 : QLatin1String("true"))});
        // Serial, source and time are checked only when a record came out. Each table emits at
        // most one record per row, so index 0 is that record's time.
        if (!records.isEmpty()) {
            QCOMPARE(lwdqp.machines(), QVariantList{"S1"});
            QCOMPARE(lwdqp.sources(), QVariantList{"dev-1"});
            const QDateTime time = lwdqp.times().at(0).toDateTime();
            // The marker is searched in the whole content, so it may appear only in rows that
            // carry it as their TIME. Any other row must give the time that t0() returns.
            if (content.contains(QLatin1String(unreadTime)))
                QVERIFY(isRecent(time, before, after));
            else
                QCOMPARE(time, t0());
        }
    }

private slots:
    // If the plug-in instance cannot be obtained, the failure here skips every later test function
    // instead of letting each one fail separately.
    void initTestCase() { QVERIFY(LwDqpUnderTest::pluginInstance()); }

    // Flags follow the rows: Identification gives bit 1 and State gives bit 2. For example, both
    // set gives 1 | 2 = 3.
    void capabilities_data()
    {
        QTest::addColumn<QString>("content");
        // -1: no record.
        QTest::addColumn<int>("flags");
        // The requests the machine receives, by their element.
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<QStringList>("warnings");

        const QString identification = QStringLiteral("WwIdentification");
        const QString stateRequest = QStringLiteral("WwState");
        // Even without children a record with flags 0 goes out; only the requests stay empty.
        QTest::newRow("no children")
            << "<WwCapabilities SERIAL=\"S1\"/>" << 0 << QStringList() << QStringList();
        // State comes first in the content, yet the identification request is expected first: the
        // request order follows the bits, not the document.
        QTest::newRow("both, identification asked first")
            << "<WwCapabilities SERIAL=\"S1\"><State>1</State>"
               "<Identification>1</Identification></WwCapabilities>"
            << 3 << QStringList{identification, stateRequest} << QStringList();
        QTest::newRow("state only") << "<WwCapabilities SERIAL=\"S1\"><Identification>0"
                                       "</Identification><State>1</State></WwCapabilities>"
                                    << 2 << QStringList{stateRequest} << QStringList();
        QTest::newRow("identification only")
            << "<WwCapabilities SERIAL=\"S1\"><Identification>1</Identification>"
               "</WwCapabilities>"
            << 1 << QStringList{identification} << QStringList();
        QTest::newRow("2, yes and empty are no bits")
            << "<WwCapabilities SERIAL=\"S1\">\n<Identification>2</Identification>\n"
               "<State>yes</State>\n<Identification/></WwCapabilities>"
            << 0 << QStringList()
            << QStringList{"Identification wrong data at line 2", "State wrong data at line 3",
                           "Identification wrong data at line 4"};
        // A later valid value overwrites an earlier one, and an invalid value leaves the last
        // valid one. Identification 1 then 0 clears bit 1, and State 1 then x keeps bit 2, giving
        // 2.
        QTest::newRow("last valid value counts")
            << "<WwCapabilities SERIAL=\"S1\"><Identification>1</Identification>"
               "<Identification>0</Identification><State>1</State><State>x</State>"
               "</WwCapabilities>"
            << 2 << QStringList{stateRequest} << QStringList{"State wrong data at line 1"};
        // Children of an unknown element are not read even when their names are known ones, and
        // here no warning is expected for the unknown element.
        QTest::newRow("other child skipped whole")
            << "<WwCapabilities SERIAL=\"S1\"><Other><Identification>1</Identification>"
               "<State>1</State></Other><State>1</State></WwCapabilities>"
            << 2 << QStringList{stateRequest} << QStringList();
        // No serial means no record. -1 makes the expected list empty and skips the serial, source
        // and time checks.
        QTest::newRow("without serial")
            << "<WwCapabilities><Identification>1</Identification></WwCapabilities>" << -1
            << QStringList() << QStringList{"SERIAL Attribute missing at line 1"};
        // An empty serial would file the device under machine "".
        QTest::newRow("empty serial")
            << "<WwCapabilities SERIAL=\"\"><State>1</State></WwCapabilities>" << -1
            << QStringList() << QStringList{"SERIAL Attribute missing at line 1"};
    }

    // Runs on LwDqpOnStandIn, which sees the requests that a capabilities record leads to.
    void capabilities()
    {
        QFETCH(QString, content);
        QFETCH(int, flags);
        QFETCH(QStringList, requests);
        QFETCH(QStringList, warnings);

        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        LwDqpUnderTest& lwdqp = dqp.lwdqp;
        // The same device name serves as the source of the answer and as the key for reading back
        // the requests.
        const QString device = QLatin1String(LwDqpOnStandIn::c_machine);
        LogCapture log("lwdqp");
        const QDateTime before = QDateTime::currentDateTime();
        lwdqp.response(content, device);
        const QDateTime after = QDateTime::currentDateTime();

        // -1 maps to no record; any other value gives one WwCapabilities holding that value as its
        // flags.
        const QVariantList expected =
            flags < 0 ? QVariantList()
                      : QVariantList{QVariant::fromValue(WwCapabilities{quint32(flags)})};
        COMPARE_RECORDS(lwdqp.records(), expected);
        QCOMPARE(log.lines(QtWarningMsg), asLogged(warnings));
        // sync() must succeed before requestsTo() is compared.
        QVERIFY(dqp.sync());
        QCOMPARE(dqp.requestsTo(device), requests);
        if (flags >= 0) {
            QCOMPARE(lwdqp.machines(), QVariantList{"S1"});
            QCOMPARE(lwdqp.sources(), QVariantList{device});
            QVERIFY(isRecent(lwdqp.times().at(0).toDateTime(), before, after));
        }

        // The serial is recorded for the device, for the events that follow without one.
        lwdqp.received.clear();
        // The event content carries no serial, so the machine it is filed under can only be the
        // serial the capabilities answer left for this device. Without a valid serial none is
        // expected.
        lwdqp.event(QStringLiteral("LATHEWATCH_SWVER"), QString(),
                    QStringLiteral("<VERSION>1</VERSION>"), device);
        QCOMPARE(lwdqp.machines(), flags < 0 ? QVariantList() : QVariantList{"S1"});
    }

    void identification_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // Every optional item is set here, and the "every item" XML gives each one the same value.
        // The initial operation date is written with a blank between date and time.
        WwIdentification full = identified();
        full.manufacturerUri = "http://holzwerk.example";
        full.productCode = "PC-1";
        full.hardwareRevision = "H2";
        full.softwareRevision = "S3";
        full.monthOfConstruction = 4;
        full.initialOperationDate = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9));
        full.assetId = "A-9";
        full.componentName = "Planer 2";
        full.location = "Hall 2";
        full.locationPlant = "Nord";
        full.locationGPS = "52.1 13.4";
        full.customerCompanyName = "Tischlerei";
        QTest::newRow("every item")
            << identification(
                   mandatory() +
                   "<ManufacturerUri>http://holzwerk.example</ManufacturerUri>"
                   "<ProductCode>PC-1</ProductCode><HardwareRevision>H2</HardwareRevision>"
                   "<SoftwareRevision>S3</SoftwareRevision><MonthOfConstruction>4"
                   "</MonthOfConstruction><InitialOperationDate>2024-05-06 07:08:09"
                   "</InitialOperationDate><AssetId>A-9</AssetId><ComponentName>Planer 2"
                   "</ComponentName><Location>Hall 2</Location><LocationPlant>Nord"
                   "</LocationPlant><LocationGPS>52.1 13.4</LocationGPS><CustomerCompanyName>"
                   "Tischlerei</CustomerCompanyName>")
            << QVariantList{v(full)} << QStringList();
        QTest::newRow("mandatory only")
            << identification(mandatory()) << QVariantList{v(identified())} << QStringList();

        // Of the empty optional items, only CustomerCompanyName is expected in the record, as a
        // null text. The others leave their fields as identified() has them, and none of them
        // warns.
        WwIdentification emptyItems = identified();
        emptyItems.customerCompanyName = QString();
        QTest::newRow("empty optional items")
            << identification(mandatory() +
                              "<LocationGPS/><ProductCode></ProductCode><MonthOfConstruction/>"
                              "<InitialOperationDate/><CustomerCompanyName/>")
            << QVariantList{v(emptyItems)} << QStringList();

        // SERIAL, TIME and LOCALE are each required. Missing any one, or an empty serial, gives no
        // record and one warning naming the attribute.
        QTest::newRow("without serial")
            << identification(mandatory(), "TIME=\"2026-03-01T10:00:00\" LOCALE=\"de-DE\"")
            << QVariantList() << QStringList{"SERIAL Attribute missing at line 1"};
        QTest::newRow("empty serial")
            << identification(mandatory(),
                              "SERIAL=\"\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"de-DE\"")
            << QVariantList() << QStringList{"SERIAL Attribute missing at line 1"};
        QTest::newRow("without time")
            << identification(mandatory(), "SERIAL=\"S1\" LOCALE=\"de-DE\"") << QVariantList()
            << QStringList{"TIME Attribute missing at line 1"};
        QTest::newRow("without locale")
            << identification(mandatory(), "SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"")
            << QVariantList() << QStringList{"LOCALE Attribute missing at line 1"};
        // The record still goes out, at the time it arrived.
        QTest::newRow("invalid time")
            << identification(mandatory(), "SERIAL=\"S1\" TIME=\"soon\" LOCALE=\"de-DE\"")
            << QVariantList{v(identified())} << QStringList{"TIME attribute invalid"};

        // An empty mandatory text drops the whole record and names the item in the warning.
        QTest::newRow("empty model") << identification(mandatory().replace("P-200", ""))
                                     << QVariantList() << QStringList{"Mandatory 'Model' is empty"};
        // Checking does not stop at the first empty text: all five warn, in document order.
        QTest::newRow("every mandatory text empty")
            << identification("<ProductInstanceUri/><Manufacturer/><Model/><DeviceClass/>"
                              "<SerialNumber/><YearOfConstruction>2024</YearOfConstruction>")
            << QVariantList()
            << QStringList{"Mandatory 'ProductInstanceUri' is empty",
                           "Mandatory 'Manufacturer' is empty", "Mandatory 'Model' is empty",
                           "Mandatory 'DeviceClass' is empty", "Mandatory 'SerialNumber' is empty"};
        // A missing mandatory element, unlike an empty one, drops the record without any warning.
        QTest::newRow("device class missing")
            << identification(mandatory().remove("<DeviceClass>Planer</DeviceClass>"))
            << QVariantList() << QStringList();

        const QString year = "<YearOfConstruction>2024</YearOfConstruction>";
        QTest::newRow("year missing")
            << identification(mandatory().remove(year)) << QVariantList() << QStringList();
        // Year 0 is refused without a warning.
        QTest::newRow("year 0") << identification(QString(mandatory())
                                                      .replace(year, "<YearOfConstruction>0"
                                                                     "</YearOfConstruction>"))
                                << QVariantList() << QStringList();
        // An empty or non-numeric year is logged as the number 0 and refused, which is the warning
        // that three rows share.
        const QStringList yearZero{items({"invalid yearOfConstrunction: "}, "0")};
        QTest::newRow("year empty")
            << identification(QString(mandatory()).replace(year, "<YearOfConstruction/>"))
            << QVariantList() << yearZero;
        QTest::newRow("year not a number")
            << identification(QString(mandatory())
                                  .replace(year, "<YearOfConstruction>MMXXIV"
                                                 "</YearOfConstruction>"))
            << QVariantList() << yearZero;
        // 65535 is accepted and kept whole.
        WwIdentification lastYear = identified();
        lastYear.yearOfConstruction = 65535;
        QTest::newRow("year 65535") << identification(QString(mandatory())
                                                          .replace(year, "<YearOfConstruction>65535"
                                                                         "</YearOfConstruction>"))
                                    << QVariantList{v(lastYear)} << QStringList();
        // Its low 16 bits (2024) would pass for a plausible year.
        QTest::newRow("year 67560 is not cut to 2024")
            << identification(QString(mandatory())
                                  .replace(year, "<YearOfConstruction>67560"
                                                 "</YearOfConstruction>"))
            << QVariantList() << QStringList{items({"invalid yearOfConstrunction: "}, "67560")};
        // A later unreadable year spoils the valid one before it, and the record is dropped,
        // unlike the capabilities rows where the last valid value counts.
        QTest::newRow("invalid year after a valid one")
            << identification(mandatory() + "<YearOfConstruction>x</YearOfConstruction>")
            << QVariantList() << yearZero;

        // The month is not checked as a calendar month: 13 and 255 are kept as given.
        WwIdentification month13 = identified();
        month13.monthOfConstruction = 13;
        QTest::newRow("month 13") << identification(mandatory() +
                                                    "<MonthOfConstruction>13</MonthOfConstruction>")
                                  << QVariantList{v(month13)} << QStringList();
        WwIdentification month255 = identified();
        month255.monthOfConstruction = 255;
        QTest::newRow("month 255")
            << identification(mandatory() + "<MonthOfConstruction>255</MonthOfConstruction>")
            << QVariantList{v(month255)} << QStringList();
        // Its low 8 bits would make month 44.
        QTest::newRow("month 300 is not cut to 44")
            << identification(mandatory() + "<MonthOfConstruction>300</MonthOfConstruction>")
            << QVariantList{v(identified())}
            << QStringList{items({"invalid monthOfConstruction:", "300"})};
        // An unreadable second month leaves the month unset rather than keeping the earlier 4,
        // while the record itself still goes out.
        QTest::newRow("month not a number")
            << identification(mandatory() + "<MonthOfConstruction>4</MonthOfConstruction>"
                                            "<MonthOfConstruction>May</MonthOfConstruction>")
            << QVariantList{v(identified())}
            << QStringList{items({"invalid monthOfConstruction:", "May"})};
        // An unreadable initial operation date is left unset; the record still goes out with a
        // warning.
        QTest::newRow("initial operation date not a date")
            << identification(mandatory() +
                              "<InitialOperationDate>yesterday</InitialOperationDate>")
            << QVariantList{v(identified())}
            << QStringList{items({"invalid InitialOperationDate:", "yesterday"})};

        // The unknown element's children are not taken for items, and the items after it are
        // still read.
        QTest::newRow("unknown element skipped whole")
            << identification("<Extra>\n<Model>Fake</Model><Note>x</Note></Extra>" + mandatory())
            << QVariantList{v(identified())} << QStringList{"Unknown element at line 1: Extra"};
        QTest::newRow("unknown text element")
            << identification("<ProductInstanceUri>urn:m7</ProductInstanceUri>\n<Color>red"
                              "</Color>" +
                              QString(mandatory())
                                  .remove("<ProductInstanceUri>urn:m7"
                                          "</ProductInstanceUri>"))
            << QVariantList{v(identified())} << QStringList{"Unknown element at line 2: Color"};

        // Cut short by broken XML after everything mandatory was read: incomplete, not reported
        // as identified.
        QTest::newRow("broken after the mandatory items")
            << "<WwIdentification SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\" LOCALE=\"de-DE\">" +
                   mandatory() + "\n<Location>Hall 2</Locat></WwIdentification>"
            << QVariantList()
            << QStringList{"WwIdentification unreadable at line 2: Opening and ending tag "
                           "mismatch."};
        // A child element inside a mandatory text makes the whole answer unreadable instead of
        // dropping just that item.
        QTest::newRow("element inside a text")
            << identification(QString(mandatory()).replace("P-200", "P<b/>200")) << QVariantList()
            << QStringList{"WwIdentification unreadable at line 1: Expected character data."};
    }

    // "soon" must match the marker used by the "invalid time" row of identification_data().
    void identification() { answer("WwCsIdentification", "soon"); }

    void state_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<QStringList>("warnings");

        // With only serial and time, the record is a default WwState.
        QTest::newRow("serial and time only")
            << state("") << QVariantList{v(WwState())} << QStringList();

        // Every flag is given a value, and the values include the largest quint32 and quint64,
        // both of which are expected back unchanged.
        WwBaseState full;
        full.currentState = 2;
        full.currentMode = 3;
        // The flags listed in allFlags are sent as 1. DustChipSuction, MaintenanceRequired and
        // FeedRuns are sent as 0, so they are expected as false rather than unset.
        WwFlags flags;
        flags.machineOn = flags.machineInitialized = flags.powerPresent = flags.emergency =
            flags.calibrated = flags.alarm = flags.warning = flags.error = true;
        flags.airPresent = true;
        flags.dustChipSuction = false;
        flags.safety = flags.remote = flags.workpiecePresent = flags.moving = true;
        flags.loadingEnabled = flags.hold = flags.recipeInRun = flags.recipeInSetup = true;
        flags.recipeInHold = flags.manualActivityRequired = flags.waitUnload = true;
        flags.waitLoad = flags.energySaving = flags.externalEmergency = true;
        flags.maintenanceRequired = flags.feedRuns = false;
        full.flags = flags;
        WwValues values;
        values.axisOverride = 100;
        // 4294967295 is 2^32 − 1 and is accepted; one more, 4294967296, is refused in the "value
        // texts" row.
        values.spindleOverride = 4294967295u;
        values.feedSpeed = 12.5;
        values.actualCycle = 3.25;
        values.absoluteMachineOffTime = 1;
        values.relativeStandbyTime = 2;
        values.absoluteProductionWaitWorkpieceTime = 3;
        // The largest quint64 must be read exactly, which rules out a path through a
        // floating-point type that would round it.
        values.absoluteLength = std::numeric_limits<quint64>::max();
        // An explicit 0 is kept as 0, while the empty RelativeRunsGood in the XML leaves its field
        // unset and raises no warning.
        values.relativePiecesOut = 0;
        full.values = values;
        full.manufacturerSpecific = WwManufacturerSpecific{QString("Door 12")};
        QString allFlags;
        // Builds an element of the form <Name>1</Name> for each flag name listed.
        for (const char* flag : {"MachineOn",
                                 "MachineInitialized",
                                 "PowerPresent",
                                 "AirPresent",
                                 "Emergency",
                                 "Safety",
                                 "Calibrated",
                                 "Remote",
                                 "WorkpiecePresent",
                                 "Moving",
                                 "LoadingEnabled",
                                 "Alarm",
                                 "Warning",
                                 "Error",
                                 "Hold",
                                 "RecipeInRun",
                                 "RecipeInSetup",
                                 "RecipeInHold",
                                 "ManualActivityRequired",
                                 "WaitUnload",
                                 "WaitLoad",
                                 "EnergySaving",
                                 "ExternalEmergency"})
            allFlags += QStringLiteral("<%1>1</%1>").arg(QLatin1String(flag));
        QTest::newRow("every block")
            << state("<Machine><Overview><CurrentState>2</CurrentState><CurrentMode>3"
                     "</CurrentMode></Overview><Flags>" +
                     allFlags +
                     "<DustChipSuction>0</DustChipSuction><MaintenanceRequired>0"
                     "</MaintenanceRequired><FeedRuns>0</FeedRuns></Flags><Values>"
                     "<AxisOverride>100</AxisOverride><SpindleOverride>4294967295"
                     "</SpindleOverride><FeedSpeed>12.5</FeedSpeed><ActualCycle>3.25"
                     "</ActualCycle><AbsoluteMachineOffTime>1</AbsoluteMachineOffTime>"
                     "<RelativeStandbyTime>2</RelativeStandbyTime>"
                     "<AbsoluteProductionWaitWorkpieceTime>3"
                     "</AbsoluteProductionWaitWorkpieceTime><AbsoluteLength>"
                     "18446744073709551615</AbsoluteLength><RelativePiecesOut>0"
                     "</RelativePiecesOut><RelativeRunsGood/></Values><ManufacturerSpecific>"
                     "<LastProgramName>Door 12</LastProgramName></ManufacturerSpecific>"
                     "</Machine>")
            << QVariantList{v(withMachine(full))} << QStringList();

        QTest::newRow("without serial")
            << state("", "TIME=\"2026-03-01T10:00:00\"") << QVariantList()
            << QStringList{"SERIAL Attribute missing at line 1"};
        QTest::newRow("empty serial")
            << state("", "SERIAL=\"\" TIME=\"2026-03-01T10:00:00\"") << QVariantList()
            << QStringList{"SERIAL Attribute missing at line 1"};
        // The expected text must match the plug-in's log character for character.
        QTest::newRow("without time") << state("", "SERIAL=\"S1\"") << QVariantList()
                                      << QStringList{"TIME sttribute missing at line 1"};
        // An unreadable time still gives a record; this TIME value is also the marker that state()
        // passes to answer().
        QTest::newRow("invalid time")
            << state("", "SERIAL=\"S1\" TIME=\"2026-13-01\"") << QVariantList{v(WwState())}
            << QStringList{"TIME attribute invalid"};

        // State 5 is refused with a warning while mode 5 is kept. The unknown Speed element warns
        // but does not stop the overview.
        WwBaseState mode5;
        mode5.currentMode = 5;
        QTest::newRow("state 5 refused, mode 5 accepted")
            << state("<Machine><Overview><CurrentState>5</CurrentState><CurrentMode>5"
                     "</CurrentMode><Speed>3</Speed></Overview></Machine>")
            << QVariantList{v(withMachine(mode5))}
            << QStringList{items({"invalid CurrentState: "}, "5"),
                           items({"unknown tag:", "Speed"})};
        // Mode 6 is refused. The later CurrentState "on" is logged as 0 and refused, and it leaves
        // the earlier valid 4 in place; the warnings follow document order.
        WwBaseState state4;
        state4.currentState = 4;
        QTest::newRow("mode 6 and a word refused")
            << state("<Machine><Overview><CurrentState>4</CurrentState><CurrentMode>6"
                     "</CurrentMode><CurrentState>on</CurrentState></Overview></Machine>")
            << QVariantList{v(withMachine(state4))}
            << QStringList{items({"invalid CurrentMode: "}, "6"),
                           items({"invalid CurrentState: "}, "0")};

        // Only 0 and 1 are taken: Alarm 1 gives true and Remote 0 gives false. The empty MachineOn
        // (logged as 0), Error 2 and Hold "true" are refused with warnings and stay unset.
        WwBaseState emptyFlags;
        WwFlags someFlags;
        someFlags.alarm = true;
        someFlags.remote = false;
        emptyFlags.flags = someFlags;
        QTest::newRow("flag texts")
            << state("<Machine><Flags><MachineOn/><AirPresent/><Alarm>1</Alarm><Error>2</Error>"
                     "<Remote>0</Remote><Hold>true</Hold></Flags></Machine>")
            << QVariantList{v(withMachine(emptyFlags))}
            << QStringList{items({"invalid ", "MachineOn", ": "}, "0"),
                           items({"invalid ", "Error", ": "}, "2"),
                           items({"invalid ", "Hold", ": ", "true"})};

        // The negative FeedSpeed −2 is kept. A negative AbsoluteLength, an AxisOverride one past
        // the quint32 range and the word "fast" are refused, and the unknown Torque warns.
        WwBaseState valueTexts;
        WwValues someValues;
        someValues.feedSpeed = -2;
        valueTexts.values = someValues;
        QTest::newRow("value texts")
            << state("<Machine><Values><AbsoluteLength>-1</AbsoluteLength><AxisOverride>"
                     "4294967296</AxisOverride><FeedSpeed>-2</FeedSpeed><ActualCycle>fast"
                     "</ActualCycle><Torque>9</Torque></Values></Machine>")
            << QVariantList{v(withMachine(valueTexts))}
            << QStringList{items({"invalid ", "AbsoluteLength", ": ", "-1"}),
                           items({"invalid ", "AxisOverride", ": ", "4294967296"}),
                           items({"invalid ", "ActualCycle", ": ", "fast"}),
                           items({"unknown tag:", "Torque"})};

        // A second Values block replaces the first whole: the AbsoluteLength 5 from the first
        // block is not in the record.
        WwBaseState secondValues;
        WwValues second;
        second.relativeLength = 7;
        secondValues.values = second;
        QTest::newRow("values given twice")
            << state("<Machine><Values><AbsoluteLength>5</AbsoluteLength></Values><Values>"
                     "<RelativeLength>7</RelativeLength></Values></Machine>")
            << QVariantList{v(withMachine(secondValues))} << QStringList();

        // An empty ManufacturerSpecific still sets the block, with no program name and no warning.
        WwBaseState noProgram;
        noProgram.manufacturerSpecific = WwManufacturerSpecific();
        QTest::newRow("manufacturer-specific without children")
            << state("<Machine><ManufacturerSpecific/></Machine>")
            << QVariantList{v(withMachine(noProgram))} << QStringList();
        // An empty LastProgramName is kept as an empty text, but it warns.
        WwBaseState emptyProgram;
        emptyProgram.manufacturerSpecific = WwManufacturerSpecific{QString("")};
        QTest::newRow("empty program name")
            << state("<Machine><ManufacturerSpecific><LastProgramName/></ManufacturerSpecific>"
                     "</Machine>")
            << QVariantList{v(withMachine(emptyProgram))}
            << QStringList{"LastProgramName is empty"};

        // Unknown elements are skipped whole at every level: what they hold is not read as
        // items of the level, and the items after them still are.
        WwBaseState afterUnknown;
        // Traced: the state 1 inside Unit, the state 3 inside Spindles, the state 4 inside Extra,
        // the MachineOn inside Group and the P1 inside Programs are all ignored. Mode 2, Alarm and
        // P2 are kept, and only Extra and Group warn, while Unit, Spindles and Programs are
        // skipped silently.
        afterUnknown.currentMode = 2;
        WwFlags alarm;
        alarm.alarm = true;
        afterUnknown.flags = alarm;
        afterUnknown.manufacturerSpecific = WwManufacturerSpecific{QString("P2")};
        QTest::newRow("unknown elements skipped whole")
            << state("<Unit><Machine><Overview><CurrentState>1</CurrentState></Overview>"
                     "</Machine></Unit><Machine><Spindles><Overview><CurrentState>3"
                     "</CurrentState></Overview></Spindles><Overview><Extra><CurrentState>4"
                     "</CurrentState></Extra><CurrentMode>2</CurrentMode></Overview><Flags>"
                     "<Group><MachineOn>1</MachineOn></Group><Alarm>1</Alarm></Flags>"
                     "<ManufacturerSpecific><Programs><LastProgramName>P1</LastProgramName>"
                     "</Programs><LastProgramName>P2</LastProgramName></ManufacturerSpecific>"
                     "</Machine>")
            << QVariantList{v(withMachine(afterUnknown))}
            << QStringList{items({"unknown tag:", "Extra"}), items({"unknown tag:", "Group"})};

        // Cut short by broken XML: not a state the machine sent.
        QTest::newRow("broken inside the flags")
            << "<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"><Machine><Overview>"
               "<CurrentState>2</CurrentState></Overview>\n<Flags><MachineOn>1</MachineOn>"
               "</Machine></WwState>"
            << QVariantList()
            << QStringList{"WwState unreadable at line 2: Opening and ending tag mismatch."};
        // No record, even though CurrentState was read before the document ended.
        QTest::newRow("cut off")
            << "<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"><Machine><Overview>"
               "<CurrentState>2</CurrentState>"
            << QVariantList()
            << QStringList{"WwState unreadable at line 1: Premature end of document."};
        // A child element inside a flag makes the whole state unreadable.
        QTest::newRow("element inside a flag")
            << state("<Machine><Flags><MachineOn>1<b/></MachineOn></Flags></Machine>")
            << QVariantList()
            << QStringList{"WwState unreadable at line 1: Expected character data."};
    }

    // The marker is the unreadable TIME value of the "invalid time" row of state_data().
    void state() { answer("WwCsState", "2026-13-01"); }

    // An answer with both records, and the serial that neither of them records.
    void identificationAndStateInOneAnswer()
    {
        LwDqpUnderTest lwdqp;
        // Both records come from one response wrapped in an Answer element and are emitted in
        // document order.
        lwdqp.response("<Answer>" + identification(mandatory()) + state("") + "</Answer>",
                       QStringLiteral("dev-1"));
        COMPARE_RECORDS(lwdqp.records(), (QVariantList{v(identified()), v(WwState())}));
        lwdqp.received.clear();
        // Neither record files S1 as the serial of dev-1, so this event, whose content has no
        // serial, produces no record.
        lwdqp.event(QStringLiteral("LATHEWATCH_SWVER"), QString(),
                    QStringLiteral("<VERSION>1</VERSION>"), QStringLiteral("dev-1"));
        QCOMPARE(lwdqp.received.count(), 0);
    }

    void events_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantList>("records");
        // Empty when no record is expected; the loops in events() then have nothing to check.
        QTest::addColumn<QString>("machine");
        // Null: the current local time.
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QStringList>("outcome");

        const QString stateEvent = "WW_STATE_CHANGED";
        const QString identificationEvent = "WW_IDENTIFICATION_CHANGED";
        WwBaseState working;
        working.currentState = 2;
        // Only the first WwState in the event content is used, so the S2 state with value 3 is
        // ignored. Event outcomes read "event:" where answers read "response:".
        QTest::newRow("state, first of two")
            << stateEvent
            << "<Event>" +
                   state("<Machine><Overview><CurrentState>2</CurrentState></Overview>"
                         "</Machine>") +
                   state("<Machine><Overview><CurrentState>3</CurrentState></Overview>"
                         "</Machine>",
                         "SERIAL=\"S2\" TIME=\"2026-03-01T10:00:00\"") +
                   "</Event>"
            << QVariantList{v(withMachine(working))} << "S1" << t0()
            << QStringList{"WwCsState event:  true"};
        // An empty TIME still gives a record, timed at its arrival.
        QTest::newRow("state, invalid time")
            << stateEvent << state("", "SERIAL=\"S1\" TIME=\"\"") << QVariantList{v(WwState())}
            << "S1" << QDateTime() << QStringList{"WwCsState event:  true"};
        QTest::newRow("state, broken")
            << stateEvent << "<WwState SERIAL=\"S1\" TIME=\"2026-03-01T10:00:00\"><Machine>"
            << QVariantList() << "" << QDateTime() << QStringList{"WwCsState event:  false"};
        // Without a WwState element in the content, not even a false outcome line is logged.
        QTest::newRow("state, none in the content")
            << stateEvent << "<Event><State/></Event>" << QVariantList() << "" << QDateTime()
            << QStringList();
        QTest::newRow("identification")
            << identificationEvent << "<Event>" + identification(mandatory()) + "</Event>"
            << QVariantList{v(identified())} << "S1" << t0()
            << QStringList{"WwCsIdentification event:  true"};
        QTest::newRow("identification, invalid time")
            << identificationEvent
            << identification(mandatory(), "SERIAL=\"S1\" TIME=\"x\" LOCALE=\"de-DE\"")
            << QVariantList{v(identified())} << "S1" << QDateTime()
            << QStringList{"WwCsIdentification event:  true"};
        // A record dropped for a missing year is reported as a false outcome.
        QTest::newRow("identification without year")
            << identificationEvent
            << identification(
                   QString(mandatory()).remove("<YearOfConstruction>2024</YearOfConstruction>"))
            << QVariantList() << "" << QDateTime()
            << QStringList{"WwCsIdentification event:  false"};
        // Content that breaks off inside the first element name logs no outcome line at all.
        QTest::newRow("not well-formed") << identificationEvent << "<Event><WwIdentif"
                                         << QVariantList() << "" << QDateTime() << QStringList();
    }

    void events()
    {
        QFETCH(QString, type);
        QFETCH(QString, content);
        QFETCH(QVariantList, records);
        QFETCH(QString, machine);
        QFETCH(QDateTime, time);
        QFETCH(QStringList, outcome);

        LwDqpUnderTest lwdqp;
        LogCapture log("lwdqp");
        const QDateTime before = QDateTime::currentDateTime();
        // No device is passed, so every emitted record must name LwDqpUnderTest::c_source as its
        // source.
        lwdqp.event(type, QStringLiteral("ANY"), content);
        const QDateTime after = QDateTime::currentDateTime();

        COMPARE_RECORDS(lwdqp.records(), records);
        QCOMPARE(outcomeLines(log), outcome);
        for (const QVariant& name : lwdqp.machines())
            QCOMPARE(name.toString(), machine);
        for (const QVariant& source : lwdqp.sources())
            QCOMPARE(source.toString(), QLatin1String(LwDqpUnderTest::c_source));
        for (const QVariant& emitted : lwdqp.times()) {
            // A null expected time means the arrival time, checked against the before and after
            // bracket.
            if (time.isValid())
                QCOMPARE(emitted.toDateTime(), time);
            else
                QVERIFY(isRecent(emitted.toDateTime(), before, after));
        }
    }

    // The road a machine takes: its capabilities ask for what it announced, and the answers to
    // those requests become records.
    void capabilitiesThenAnswers()
    {
        LwDqpOnStandIn dqp;
        QVERIFY(dqp.ready());
        LwDqpUnderTest& lwdqp = dqp.lwdqp;
        const QString device = QLatin1String(LwDqpOnStandIn::c_machine);
        // Both bits are set, so two requests are expected: identification first, then state.
        lwdqp.response(QStringLiteral("<WwCapabilities SERIAL=\"S1\"><Identification>1"
                                      "</Identification><State>1</State></WwCapabilities>"),
                       device);
        QVERIFY(dqp.sync());
        QCOMPARE(dqp.requestsTo(device), QStringList({"WwIdentification", "WwState"}));
        // The answers arrive from the same device and are appended after the capabilities record,
        // in arrival order.
        lwdqp.response(identification(mandatory()), device);
        lwdqp.response(state(""), device);
        COMPARE_RECORDS(lwdqp.records(), (QVariantList{QVariant::fromValue(WwCapabilities{3}),
                                                       v(identified()), v(WwState())}));
    }
};

// QTEST_GUILESS_MAIN builds main() on QCoreApplication; the moc include is needed because this
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestLwDqpWoodworking)
#include "tst_lwdqpwoodworking.moc"
