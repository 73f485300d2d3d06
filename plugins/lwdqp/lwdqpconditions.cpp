// Condition groups, condition definitions with their tags, current condition values, and the
// machine's complete condition list.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"
#include "lwdqpreading.h"

#include <QXmlStreamReader>

namespace {

// The four data type names; anything else is no data type.
bool datatypeFromText(const QString& upperText, E_ConditionDatatypeV1& datatype)
{
    // Built once on first call. The lookup is exact, so callers must upper-case the text first. A
    // text with surrounding spaces is found only when the caller also trims it.
    static const QMap<QString, E_ConditionDatatypeV1> types = {
        {QStringLiteral("STRING"), STRING},
        {QStringLiteral("INTEGER"), INTEGER},
        {QStringLiteral("FLOAT"), FLOAT},
        {QStringLiteral("BOOLEAN"), BOOLEAN},
    };
    const auto found = types.constFind(upperText);
    if (found == types.cend())
        return false;
    // The out parameter is written only on a match; on false it keeps whatever the caller had,
    // such as the default of a fresh definition.
    datatype = *found;
    return true;
}

// Machines name their own display tags "title_..."; the cloud knows them as "tile_...".
QString tagFromAttribute(const QString& text)
{
    // QString::replace changes every occurrence, not only a leading one: "title_speed" becomes
    // "tile_speed", and "a_title_b" becomes "a_tile_b".
    QString tag = text;
    return tag.replace(QLatin1String("title_"), QLatin1String("tile_"));
}

} // namespace

// Walks the whole content token by token: a Group start resets the group being built, its child
// elements fill it, and its end element appends it to the list. A missing serial or unreadable
// time only warns, and the list is still emitted. A group without ID, or a Name or Description
// that readRequiredText rejects, drops the whole event, so no partial list goes out.
void LwDqp::parseConditionGroupsChangedFull(const QString& source, const QString& content)
{
    QDateTime timestamp;
    QString serial;
    ConditionGroupDefinitionsV1 list;
    ConditionGroupDefinitionV1 group;

    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        const QStringRef name = reader.name();
        if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("Group"))
                list.groups.append(group);
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == QLatin1String("Groups")) {
            // Serial and time come from the root and apply to every group; an absent one warns but
            // does not stop the parse.
            serial = attributes.value(QLatin1String("SERIAL")).toString();
            if (serial.isEmpty())
                warnOutside(
                    QStringLiteral("%1: Serial is missing from condition group definitions."),
                    source);
            const QString timeText = attributes.value(QLatin1String("TIME")).toString();
            timestamp = stringToTime(timeText);
            if (!timestamp.isValid())
                warnOutside(QStringLiteral("%1: Condition Group Timestamp couldn't be parsed: %2"),
                            source, timeText);
        } else if (name == QLatin1String("Group")) {
            // Every group starts from defaults: a group without "Parent" is a top group, not a
            // child of the group before it.
            group = ConditionGroupDefinitionV1();
            // The ID is the one attribute a group needs; returning here also discards the groups
            // already collected.
            group.id = attributes.value(QLatin1String("ID")).toString();
            if (group.id.isEmpty()) {
                warnOutside(QStringLiteral("%1: Condition Group ID was missing on Group."), source);
                return;
            }
        } else if (name == QLatin1String("Name")) {
            if (!readRequiredText(reader, source, "%1: Condition Group Name was missing on Group.",
                                  &group.name))
                return;
        } else if (name == QLatin1String("Description")) {
            if (!readRequiredText(reader, source,
                                  "%1: Condition Group Description was missing on Group.",
                                  &group.description))
                return;
        } else if (name == QLatin1String("Parent")) {
            // Parent is optional and taken as text without a check; readElementText consumes up to
            // the Parent end element, so the loop resumes with the next sibling.
            group.parent = reader.readElementText();
        }
    }
    // Content without any complete Group, for example only a Groups root, emits nothing.
    if (list.groups.isEmpty()) {
        warnOutside(QStringLiteral("%1: Condition Groups seems empty."), source);
        return;
    }
    list.timestamp = timestamp;
    emit dataParsed(source, timestamp, serial, QVariant::fromValue(list));
}

// Built the same way as the groups, with Condition elements as the items. A TAG attribute renames
// the definition and records the plain ID to tag mapping that parseConditionActualvaluesChangedAdd
// later uses to rename values. A missing ID, a rejected Name or Description, an unknown Values
// type or an unreadable Reference drops the whole event.
void LwDqp::parseConditionDefinitionsChangedFull(const QString& source, const QString& content)
{
    QDateTime timestamp;
    QString serial;
    ConditionDefinitionsV2 list;
    ConditionDefinitionV2 definition;

    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        const QStringRef name = reader.name();
        if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("Condition"))
                list.definitions.append(definition);
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == QLatin1String("Conditions")) {
            serial = attributes.value(QLatin1String("SERIAL")).toString();
            if (serial.isEmpty())
                warnOutside(QStringLiteral("%1: Serial is missing from condition definitions."),
                            source);
            const QString timeText = attributes.value(QLatin1String("TIME")).toString();
            timestamp = stringToTime(timeText);
            if (!timestamp.isValid())
                warnOutside(
                    QStringLiteral("%1: Condition Definition Timestamp couldn't be parsed: %2"),
                    source, timeText);
        } else if (name == QLatin1String("Condition")) {
            // Every condition starts from defaults: ranges, units and group of one condition
            // must not pass to the next one that leaves them out.
            definition = ConditionDefinitionV2();
            const QString id = attributes.value(QLatin1String("ID")).toString();
            if (id.isEmpty()) {
                warnOutside(QStringLiteral("%1: Condition Definition ID was missing."), source);
                return;
            }
            // The Conditions root is read before its children, so the serial is already set here.
            // Example: ID "17" with TAG "title_temp" gives the definition id "tile_temp" and keeps
            // "17" to "tile_temp" under that serial. The mapping is stored at once, so it remains
            // even when a later element of this event stops the parse.
            if (attributes.hasAttribute(QLatin1String("TAG"))) {
                definition.id = tagFromAttribute(attributes.value(QLatin1String("TAG")).toString());
                storeConditionTag(tagSerial(serial, source), id, definition.id);
            } else {
                definition.id = id;
            }
        } else if (name == QLatin1String("Name")) {
            if (!readRequiredText(reader, source, "%1: Condition Definition Name was missing.",
                                  &definition.name))
                return;
        } else if (name == QLatin1String("Description")) {
            if (!readRequiredText(reader, source,
                                  "%1: Condition Definition Description was missing.",
                                  &definition.description))
                return;
        } else if (name == QLatin1String("Group")) {
            // Group is optional and taken as text without matching it against any group list.
            definition.groupId = reader.readElementText();
        } else if (name == QLatin1String("Values")) {
            // Upper-cased, so "float" and "Float" are accepted. The text is not trimmed, so "
            // FLOAT" is rejected and ends the event.
            const QString type = attributes.value(QLatin1String("TYPE")).toString().toUpper();
            if (!datatypeFromText(type, definition.datatype)) {
                warnOutside(QStringLiteral("%1: Condition Definition Type couldn't be parsed: %2"),
                            source, type);
                return;
            }
            // An absent UNIT or TEXTUNIT gives an empty string.
            definition.unitCode = attributes.value(QLatin1String("UNIT")).toString();
            definition.unitString = attributes.value(QLatin1String("TEXTUNIT")).toString();
        } else if (name == QLatin1String("Warning")) {
            definition.warningMsgId = attributes.value(QLatin1String("MESSAGECODE")).toString();
            definition.warning = reader.readElementText();
        } else if (name == QLatin1String("Critical")) {
            definition.criticalMsgId = attributes.value(QLatin1String("MESSAGECODE")).toString();
            definition.critical = reader.readElementText();
        } else if (name == QLatin1String("Reference")) {
            // Only a PERCENTAGE equal to "true", in any letter case, marks the reference as a
            // percentage; an absent attribute means false.
            definition.referencePercentage =
                attributes.value(QLatin1String("PERCENTAGE")).toString().toUpper() ==
                QLatin1String("TRUE");
            const QString text = reader.readElementText();
            bool ok = false;
            definition.reference = text.toDouble(&ok);
            if (!ok) {
                warnOutside(
                    QStringLiteral("%1: Condition Definition Reference couldn't be parsed: %2"),
                    source, text);
                return;
            }
        }
    }
    if (list.definitions.isEmpty()) {
        qCWarning(lwdqp) << QStringLiteral("Conditions seems empty.");
        return;
    }
    list.timestamp = timestamp;
    emit dataParsed(source, timestamp, serial, QVariant::fromValue(list));
}

// Reads each ActualValue as one value keyed by its condition id, renamed to the tag stored for the
// serial when one is known. Values stay as text and are not converted to the datatype of their
// definition. An ID that is empty after the lookup, or an empty value text, drops the whole event.
void LwDqp::parseConditionActualvaluesChangedAdd(const QString& source, const QString& content)
{
    QDateTime timestamp;
    QString serial;
    ConditionDatasV2 list;

    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        // Only start elements matter; the ActualValue text is read by readElementText below.
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (name == QLatin1String("ActualValues")) {
            serial = attributes.value(QLatin1String("SERIAL")).toString();
            if (serial.isEmpty())
                warnOutside(QStringLiteral("%1: Condition Actualvalues Serial is missing from "
                                           "condition actualvalues."),
                            source);
            const QString timeText = attributes.value(QLatin1String("TIME")).toString();
            timestamp = stringToTime(timeText);
            if (!timestamp.isValid())
                warnOutside(
                    QStringLiteral("%1: Condition Actualvalues Timestamp couldn't be parsed: %2"),
                    source, timeText);
        } else if (name == QLatin1String("ActualValue")) {
            const QString plainId = attributes.value(QLatin1String("ID")).toString();
            // Example: after a definition stored "17" to "tile_temp" for this serial, ID "17"
            // becomes "tile_temp", while an unmapped ID "18" stays "18".
            const auto tags = conditionTags.constFind(tagSerial(serial, source));
            const QString id =
                tags == conditionTags.cend() ? plainId : tags->value(plainId, plainId);
            if (id.isEmpty()) {
                warnOutside(QStringLiteral("%1: Condition Actualvalues ID was missing on Group."),
                            source);
                return;
            }
            // Whitespace is kept as given; only text that is exactly empty ends the parse.
            const QString text = reader.readElementText();
            if (text.isEmpty()) {
                warnOutside(QStringLiteral("%1: Condition Actualvalues ActualValue was missing a "
                                           "value on Group."),
                            source);
                return;
            }
            // Duplicate IDs are appended one after another; nothing merges them.
            list.values.append(ConditionDataV2{id, QVariant(text)});
        }
    }
    if (list.values.isEmpty()) {
        qCWarning(lwdqp) << QStringLiteral("ActualValues seems empty.");
        return;
    }
    list.timestamp = timestamp;
    emit dataParsed(source, timestamp, serial, QVariant::fromValue(list));
}

// Parses a full condition list answer with the reader on its ConditionList root: first the root's
// SERIAL and TIME, then each Condition item with its definition and, when present, its current
// Actual value. Unlike the change events, a faulty item does not drop the answer. A Values element
// without a known TYPE is skipped with its children, and the definition is still kept with the
// default datatype.
void LwDqp::parseConditionDefinitionList(const QString& deviceID, QXmlStreamReader& reader)
{
    QString serial;
    ConditionDefinitionsV2 definitions;
    // Without SERIAL or TIME on the root, no answer is handed on and the rest of the reader is
    // left unread here.
    if (!readListRoot(reader, deviceID, "ConditionList", &serial, &definitions.timestamp))
        return;
    ConditionDatasV2 values;
    values.timestamp = definitions.timestamp;

    while (readNextListItem(reader, "Condition", deviceID,
                            "%1: ConditionList ID Attribute missing at line %2")) {
        const QXmlStreamAttributes attributes = reader.attributes();
        // A fresh definition per item, so no field passes from one condition to the next.
        ConditionDefinitionV2 definition;
        const QString id = attributes.value(QLatin1String("ID")).toString();
        if (attributes.hasAttribute(QLatin1String("TAG"))) {
            definition.id = tagFromAttribute(attributes.value(QLatin1String("TAG")).toString());
            // Stored under the root's own serial, which readListRoot has ensured is not empty; the
            // event parsers go through tagSerial instead.
            storeConditionTag(serial, id, definition.id);
        } else {
            definition.id = id;
        }
        // readNextStartElement returns false at the Condition end element, so this loop reads only
        // the item's children; Name and Description are optional here.
        while (reader.readNextStartElement()) {
            const QStringRef name = reader.name();
            if (name == QLatin1String("Name")) {
                definition.name = reader.readElementText();
            } else if (name == QLatin1String("Description")) {
                definition.description = reader.readElementText();
            } else if (name == QLatin1String("Values")) {
                const QXmlStreamAttributes valueAttributes = reader.attributes();
                if (!valueAttributes.hasAttribute(QLatin1String("TYPE"))) {
                    warnAtListLine("%1: ConditionList TYPE Attribute missing at line %2", deviceID,
                                   reader);
                    reader.skipCurrentElement();
                    continue;
                }
                // Trimmed as well as upper-cased, so " float " is accepted here.
                if (!datatypeFromText(
                        valueAttributes.value(QLatin1String("TYPE")).toString().toUpper().trimmed(),
                        definition.datatype)) {
                    warnAtListLine("%1: ConditionList TYPE couldn't be parsed at line %2", deviceID,
                                   reader);
                    reader.skipCurrentElement();
                    continue;
                }
                if (valueAttributes.hasAttribute(QLatin1String("UNIT")))
                    definition.unitCode = valueAttributes.value(QLatin1String("UNIT")).toString();
                if (valueAttributes.hasAttribute(QLatin1String("TEXTUNIT")))
                    definition.unitString =
                        valueAttributes.value(QLatin1String("TEXTUNIT")).toString();
                while (reader.readNextStartElement()) {
                    const QStringRef child = reader.name();
                    const QXmlStreamAttributes childAttributes = reader.attributes();
                    if (child == QLatin1String("Reference")) {
                        // No check here: text that is not a number gives 0.
                        definition.reference = reader.readElementText().toDouble();
                    } else if (child == QLatin1String("Warning")) {
                        if (childAttributes.hasAttribute(QLatin1String("MESSAGECODE")))
                            definition.warningMsgId =
                                childAttributes.value(QLatin1String("MESSAGECODE")).toString();
                        definition.warning = reader.readElementText();
                    } else if (child == QLatin1String("Critical")) {
                        if (childAttributes.hasAttribute(QLatin1String("MESSAGECODE")))
                            definition.criticalMsgId =
                                childAttributes.value(QLatin1String("MESSAGECODE")).toString();
                        definition.critical = reader.readElementText();
                    } else if (child == QLatin1String("Actual")) {
                        // The value is kept under the definition id, which is the tag when one was
                        // given, since the id was set from the item's attributes before Values.
                        const QString text = reader.readElementText();
                        // A reader error while reading the text, as with broken XML, keeps the
                        // value out.
                        if (!reader.hasError())
                            values.values.append(ConditionDataV2{definition.id, QVariant(text)});
                    } else {
                        // Unknown children are skipped whole, so the loop stays on the children of
                        // Values.
                        reader.skipCurrentElement();
                    }
                }
            } else {
                reader.skipCurrentElement();
            }
        }
        // A condition cut off by broken XML is incomplete; the list ends there.
        if (reader.hasError())
            break;
        definitions.definitions.append(definition);
    }

    // Reached also when no item came or the list stopped at broken XML; whatever was read up to
    // there is passed on.
    emitListAnswer<ConditionDefinitionList>(deviceID, serial, definitions, values);
}
