// Maintenance items: one changed item, the counters of many, and the machine's complete list.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"
#include "lwdqpreading.h"

#include <QXmlStreamReader>

namespace {

// The texts an item may carry, taken as they are, in the event and in the list alike.
using PlainText = ElementRow<MaintenanceDefinitionV1, QString>;

// Each row pairs an element name with the member its text is stored in. rowFor looks up the row
// for a name in both parsers.
const PlainText c_plainTexts[] = {
    {"Locations", &MaintenanceDefinitionV1::affectedMachineParts},
    {"Instruction", &MaintenanceDefinitionV1::instructions},
    {"OperatingMaterials", &MaintenanceDefinitionV1::operatingMaterials},
    {"Comment", &MaintenanceDefinitionV1::comment},
};

// Case-insensitive match against "TRUE". An absent attribute reads as empty and so as false, and
// so do "1" and "yes".
bool isTrue(const QXmlStreamAttributes& attributes, const char* name)
{
    return attributes.value(QLatin1String(name)).toString().toUpper() == QLatin1String("TRUE");
}

// The list reads flags through stringToBool instead of the exact TRUE test the event uses.
bool isBoolWord(const QXmlStreamAttributes& attributes, const char* name)
{
    bool isBool = false;
    return stringToBool(attributes.value(QLatin1String(name)).toString(), isBool);
}

// An absent attribute keeps the earlier value; a present but empty one sets an empty text.
void setWhenPresent(QString& target, const QXmlStreamAttributes& attributes, const char* name)
{
    if (attributes.hasAttribute(QLatin1String(name)))
        target = attributes.value(QLatin1String(name)).toString();
}

} // namespace

// Sends the definition of one maintenance item, and its counters too when an Actual value was
// read.
void LwDqp::parseMaintenanceChanged(const QString& source, const QString& content)
{
    QDateTime timestamp;
    QString serial;
    MaintenanceDefinitionV1 definition;
    MaintenanceDataV1 values;
    // Only a parsed Actual lets the counters be sent; a Total alone is not enough.
    bool actualRead = false;
    bool maintenanceSeen = false;

    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        // A second Maintenance element would overwrite the id and time taken from the first.
        if (name == QLatin1String("Maintenance")) {
            maintenanceSeen = true;
            definition.id = attributes.value(QLatin1String("ID")).toString();
            values.id = definition.id;
            const QString timeText = attributes.value(QLatin1String("TIME")).toString();
            // An invalid or absent TIME drops the whole event, and neither record is sent.
            timestamp = stringToTime(timeText);
            if (!timestamp.isValid()) {
                warnOutside(QStringLiteral("%1: Maintenance TIME is invalid: %2"), source,
                            timeText);
                return;
            }
            definition.time = timestamp;
        } else if (name == QLatin1String("Serial") || name == QLatin1String("SERIALNO")) {
            // An empty serial only warns; both records still go out with serial "".
            serial = reader.readElementText();
            if (serial.isEmpty())
                warnOutside(QStringLiteral("%1: Serial is missing from maintenance definitions."),
                            source);
        } else if (name == QLatin1String("Code")) {
            // A false from readRequiredText drops the event with no record sent.
            if (!readRequiredText(reader, source,
                                  "%1: Maintenance Definitions Code value is missing.",
                                  &definition.code))
                return;
        } else if (name == QLatin1String("Flags")) {
            // An absent flag attribute reads as false.
            definition.isUser = isTrue(attributes, "IsUser");
            definition.once = isTrue(attributes, "Once");
            definition.disabled = isTrue(attributes, "Disabled");
            definition.warningRelative = isTrue(attributes, "WarningRelative");
        } else if (name == QLatin1String("Name")) {
            if (!readRequiredText(reader, source,
                                  "%1: Maintenance Definition Name value is missing.",
                                  &definition.name))
                return;
        } else if (const PlainText* item = rowFor(c_plainTexts, name)) {
            // The text is stored through the row's member pointer, e.g. "Comment" goes to comment.
            definition.*item->member = reader.readElementText();
        } else if (name == QLatin1String("Pictogram")) {
            const QString text = reader.readElementText();
            bool ok = false;
            // toUInt rejects negatives. "300" sets the pictogram to 0 with a warning, and the
            // definition is still sent.
            const uint pictogram = text.toUInt(&ok, 10);
            // Pictograms are numbered 0 to 255; cutting a larger number would show another.
            if (!ok || pictogram > 255) {
                warnOutside(
                    QStringLiteral("%1: Maintenance Definition Invalid Pictogram value: %2"),
                    source, text);
                definition.pictogram = 0;
            } else {
                definition.pictogram = quint8(pictogram);
            }
        } else if (name == QLatin1String("Values")) {
            // Only attributes present on Values replace the unit fields.
            setWhenPresent(definition.unit, attributes, "UNIT");
            setWhenPresent(definition.unitCode, attributes, "UNITCODE");
            setWhenPresent(definition.unitDisplay, attributes, "DISPLAYUNIT");
        } else if (name == QLatin1String("Actual")) {
            bool ok = false;
            // An unparsable Actual becomes 0 and does not count as read. The counters are sent
            // only if some Actual parses.
            values.actual = reader.readElementText().toDouble(&ok);
            if (ok) {
                actualRead = true;
            } else {
                // The warning's kind is its own text, so the log guard counts this pattern apart
                // from the others.
                LWDQP_WARNING("Invalid Actual value.") << QStringLiteral("Invalid Actual value.");
                values.actual = 0;
            }
        } else if (name == QLatin1String("Total")) {
            bool ok = false;
            // An unparsable Total becomes 0 and does not stop the counters from being sent.
            values.total = reader.readElementText().toDouble(&ok);
            if (!ok) {
                LWDQP_WARNING("Invalid total value.") << QStringLiteral("Invalid total value.");
                values.total = 0;
            }
        } else if (name == QLatin1String("Warning") || name == QLatin1String("Critical")) {
            // Warning and Critical share this branch. The flag picks which message code and which
            // threshold receive the attribute and the number.
            const bool warning = name == QLatin1String("Warning");
            (warning ? definition.msgCodeWarning : definition.msgCodeCritical) =
                attributes.value(QLatin1String("MESSAGECODE")).toString();
            const QString text = reader.readElementText();
            bool ok = false;
            double number = text.toDouble(&ok);
            if (!ok) {
                warnOutside(
                    warning
                        ? QStringLiteral("%1: Maintenance Definition Invalid Warning value: %2")
                        : QStringLiteral("%1: Maintenance Definition Invalid Critical value: %2"),
                    source, text);
                // A bad threshold is warned about and stored as 0.
                number = 0;
            }
            (warning ? definition.warning : definition.critical) = number;
        }
    }
    // Without its element the event names no maintenance item.
    if (!maintenanceSeen) {
        // Without it nothing is sent, however many other elements were read.
        warnOutside(QStringLiteral("%1: Maintenance element is missing."), source);
        return;
    }
    // The definition goes first, then the counters, both with the event's time and serial.
    emit dataParsed(source, timestamp, serial, QVariant::fromValue(definition));
    if (actualRead)
        emit dataParsed(source, timestamp, serial, QVariant::fromValue(values));
}

// Gathers ActualValue and TotalValue elements by item id and sends them as one list with no
// serial.
void LwDqp::parseMaintenanceActualvaluesChanged(const QString& source, const QString& content)
{
    MaintenanceDatasV1 list;
    // Ordered by id, so the list comes out sorted.
    QMap<QString, MaintenanceDataV1> byId;

    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        // Without an ActualValues element the list is sent with a null timestamp.
        if (name == QLatin1String("ActualValues")) {
            const QString timeText = reader.attributes().value(QLatin1String("TIME")).toString();
            list.timestamp = stringToTime(timeText);
            if (!list.timestamp.isValid()) {
                warnOutside(
                    QStringLiteral("%1: Maintenance Actualvalues Timestamp couldn't be parsed: %2"),
                    source, timeText);
                return;
            }
        } else if (name == QLatin1String("ActualValue") || name == QLatin1String("TotalValue")) {
            const bool actual = name == QLatin1String("ActualValue");
            // A value without an item id drops the whole event.
            const QString id = reader.attributes().value(QLatin1String("MaintenanceID")).toString();
            if (id.isEmpty()) {
                warnOutside(
                    actual ? QStringLiteral("%1: Maintenance Actualvalues ID was missing on Group.")
                           : QStringLiteral("%1: Maintenance ID was missing on Group."),
                    source);
                return;
            }
            const QString text = reader.readElementText();
            bool ok = false;
            // One unparsable value, actual or total, drops the whole list.
            const double number = text.toDouble(&ok);
            if (!ok) {
                warnOutside(QStringLiteral("%1: Maintenance ActualValue couldn't be parsed: %2"),
                            source, text);
                return;
            }
            // The first sight of an id creates its entry. ActualValue A = 5 and TotalValue A = 9
            // merge into one entry {A, 5, 9}, and a repeated value overwrites the earlier one.
            MaintenanceDataV1& values = byId[id];
            values.id = id;
            (actual ? values.actual : values.total) = number;
        }
    }
    // The values come out in key order, so they are sorted by id.
    list.values = byId.values();
    // The serial is empty because the event carries none here.
    emit dataParsed(source, list.timestamp, QString(), QVariant::fromValue(list));
}

// Reads a machine's complete maintenance list as definitions plus counters, then passes both to
// emitListAnswer.
void LwDqp::parseMaintenanceDefinitionList(const QString& deviceID, QXmlStreamReader& reader)
{
    QString serial;
    MaintenanceDefinitionsV1 definitions;
    // A false from readListRoot has already warned, so the list is dropped silently here.
    if (!readListRoot(reader, deviceID, "MaintenanceDefinitionList", &serial,
                      &definitions.timestamp))
        return;
    MaintenanceDatasV1 values;
    // Counters carry the time of the list root.
    values.timestamp = definitions.timestamp;

    // The pattern given is the warning for an item without an ID.
    while (readNextListItem(reader, "Maintenance", deviceID,
                            "%1: MaintenanceDefinitionList ID Attribute missing at line %2")) {
        MaintenanceDefinitionV1 definition;
        definition.id = reader.attributes().value(QLatin1String("ID")).toString();
        // readNextStartElement reads only the item's direct children and returns false at its end
        // tag.
        while (reader.readNextStartElement()) {
            const QStringRef name = reader.name();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (name == QLatin1String("Code")) {
                // Unlike the event, the list takes an empty Code or Name as it is.
                definition.code = reader.readElementText();
            } else if (name == QLatin1String("Flags")) {
                definition.isUser = isBoolWord(attributes, "IsUser");
                definition.once = isBoolWord(attributes, "Once");
                definition.disabled = isBoolWord(attributes, "Disabled");
                definition.warningRelative = isBoolWord(attributes, "WarningRelative");
                // Skipping leaves the reader after Flags, so the next call finds a sibling and not
                // a child.
                reader.skipCurrentElement();
            } else if (name == QLatin1String("Name")) {
                definition.name = reader.readElementText();
            } else if (const PlainText* item = rowFor(c_plainTexts, name)) {
                definition.*item->member = reader.readElementText();
            } else if (name == QLatin1String("Pictogram")) {
                bool ok = false;
                // toInt lets negatives through; they fail the range test below and become 0
                // without a warning.
                const int pictogram = reader.readElementText().toInt(&ok, 10);
                // Pictograms are numbered 0 to 255; cutting another number would show another.
                definition.pictogram =
                    ok && pictogram >= 0 && pictogram <= 255 ? quint8(pictogram) : quint8(0);
            } else if (name == QLatin1String("Values")) {
                setWhenPresent(definition.unit, attributes, "UNIT");
                setWhenPresent(definition.unitCode, attributes, "UNITCODE");
                setWhenPresent(definition.unitDisplay, attributes, "DISPLAYUNIT");
                // Counters take the id of the item they belong to.
                MaintenanceDataV1 counters;
                counters.id = definition.id;
                while (reader.readNextStartElement()) {
                    const QStringRef child = reader.name();
                    if (child == QLatin1String("Actual")) {
                        // An unparsable Actual or Total reads as 0 here, without a warning.
                        counters.actual = reader.readElementText().toDouble();
                    } else if (child == QLatin1String("Total")) {
                        counters.total = reader.readElementText().toDouble();
                    } else if (child == QLatin1String("Warning")) {
                        setWhenPresent(definition.msgCodeWarning, reader.attributes(),
                                       "MESSAGECODE");
                        definition.warning = reader.readElementText().toDouble();
                    } else if (child == QLatin1String("Critical")) {
                        setWhenPresent(definition.msgCodeCritical, reader.attributes(),
                                       "MESSAGECODE");
                        definition.critical = reader.readElementText().toDouble();
                    } else {
                        // Unknown children are skipped whole to keep the reader at the children of
                        // Values.
                        reader.skipCurrentElement();
                    }
                }
                // Counters that are both 0 say nothing; a NaN differs from 0 and is kept.
                if (!reader.hasError() && (counters.actual != 0 || counters.total != 0))
                    values.values.append(counters);
            } else {
                // Unknown children of the item are skipped whole.
                reader.skipCurrentElement();
            }
        }
        // An item cut off by broken XML is incomplete; the list ends there.
        if (reader.hasError())
            break;
        // Definitions are appended in the order the list gives them.
        definitions.definitions.append(definition);
    }

    // Both lists go out together, the counters possibly empty.
    emitListAnswer<MaintenanceDefinitionList>(deviceID, serial, definitions, values);
}
