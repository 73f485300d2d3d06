// The workpiece on a machine, presented as conditions: the chain has no workpiece record.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

#include <QHash>
#include <QSet>
#include <QXmlStreamReader>

namespace {

// One item kind: the definition that every item of the kind carries. Made once, so all records
// of a kind share its texts and a workpiece with many items costs no copy of them per item.
struct WorkpieceItem
{
    // The literal texts are converted from UTF-8 once, when the static tables are first built; the
    // umlauts in the captions depend on that.
    WorkpieceItem(const char* id, const char* caption, const char* description,
                  E_ConditionDatatypeV1 datatype, const char* unitCode)
    {
        definition.id = QString::fromUtf8(id);
        definition.name = QString::fromUtf8(caption);
        definition.description = QString::fromUtf8(description);
        definition.datatype = datatype;
        definition.unitCode = QString::fromUtf8(unitCode);
    }
    // This is copied whole into a record's definitions for each item appended, and its id also
    // keys the matching value.
    ConditionDefinitionV2 definition;
};

// The captions and descriptions travel unchanged to the cloud, which shows them as they are.
const WorkpieceItem& workpieceId()
{
    // A function-local static, built on the first call and shared by every later parse.
    static const WorkpieceItem item("tile_workpieceId", "Werkstück ID", "Die ID des Werkstücks",
                                    STRING, "");
    return item;
}

// Path below "Workpiece" of every leaf that becomes an item.
const QHash<QString, WorkpieceItem>& leafItems()
{
    // Keys are the element names below Workpiece joined by '/', as readChildren builds them.
    // Adding an item needs a row here and each of its parent paths in branches(); without those
    // the walk never reaches it.
    static const QHash<QString, WorkpieceItem> items = {
        {QStringLiteral("OrderId"),
         {"tile_orderId", "Auftrags ID", "Die ID des Auftrags", STRING, ""}},
        {QStringLiteral("Name"),
         {"tile_workpieceName", "Werkstücks Name", "Der Name des Werkstücks", STRING, ""}},
        {QStringLiteral("WoodType"),
         {"tile_workpieceWoodType", "Werkstück Holzart", "Die Holzart des Werkstücks", STRING, ""}},
        {QStringLiteral("Quality"),
         {"tile_workpieceQuality", "Werkstück Qualität", "Die Qualität des Werkstücks", STRING,
          ""}},
        {QStringLiteral("DisplayInformation/OrderName"),
         {"tile_orderName", "Auftragsname", "Der Name des Auftrags", STRING, ""}},
        {QStringLiteral("DisplayInformation/OrderSubName"),
         {"tile_subOrderName", "Unterauftragsname", "Der Name des Unter-Auftrags", STRING, ""}},
        {QStringLiteral("DisplayInformation/OrderSize"),
         {"tile_orgWorkpieceCountOfOrder", "Werkstücks menge",
          "Die Anzahl die von diesem Werkstück produziert werden soll", INTEGER, ""}},
        {QStringLiteral("DisplayInformation/ProducedCount"),
         {"tile_currentWorkpieceCountOfOrder", "Werkstück produzierte Menge",
          "Die Anzahl der Teile die von diesem Werkstück bereits Produziert wurden.", INTEGER, ""}},
        {QStringLiteral("DisplayInformation/ProducedLength"),
         {"tile_currentWorkpieceLengthOfOrder", "Werkstück produzierte Länge",
          "Die Länge die von diesem Werkstück bereits produziert wurde", FLOAT, "MMT"}},
        {QStringLiteral("DisplayInformation/OrderType"),
         {"tile_orderType", "Werkstück Auftragstyp", "Der Auftragstyp des aktuellen Werkstücks",
          INTEGER, ""}},
        {QStringLiteral("DisplayInformation/Turn"),
         {"tile_workpieceTurn", "Werkstück umdrehen", "Ob das Werkstück umgedreht werden muss",
          BOOLEAN, ""}},
        {QStringLiteral("RawMaterial/Dimension/Length"),
         {"tile_rawMaterialLength", "Werkstück Rohmaterial Länge",
          "Die Länge des Werkstück Rohmaterials", FLOAT, "MMT"}},
        {QStringLiteral("RawMaterial/Dimension/Width"),
         {"tile_rawMaterialWidth", "Werkstück Rohmaterial Breite",
          "Die Breite des Werkstück Rohmaterials", FLOAT, "MMT"}},
        {QStringLiteral("RawMaterial/Dimension/Height"),
         {"tile_rawMaterialHeight", "Werkstück Rohmaterial Höhe",
          "Die Höhe des Werkstück Rohmaterials", FLOAT, "MMT"}},
        {QStringLiteral("Finished/Dimension/Length"),
         {"tile_workpieceLength", "Werkstück fertige Länge", "Die Länge des fertigen Werkstücks",
          FLOAT, "MMT"}},
        {QStringLiteral("Finished/Dimension/Width"),
         {"tile_workpieceWidth", "Werkstück fertige Breite", "Die Breite des fertigen Werkstücks",
          FLOAT, "MMT"}},
        {QStringLiteral("Finished/Dimension/Height"),
         {"tile_workpieceHeight", "Werkstück fertige Höhe", "Die Höhe des fertigen Werkstücks",
          FLOAT, "MMT"}},
        {QStringLiteral("LengthProfiles/LengthProfile/UsedProfiles/ProfileName"),
         {"tile_profileName", "Profilename", "Der Name des Profils", STRING, ""}},
    };
    return items;
}

// Paths below "Workpiece" that lead to leaves.
const QSet<QString>& branches()
{
    // Each prefix of a leaf path has to be listed. For example, reaching
    // LengthProfiles/LengthProfile/UsedProfiles/ProfileName needs all three LengthProfiles
    // entries, or readChildren skips the element above it whole.
    static const QSet<QString> paths = {
        QStringLiteral("DisplayInformation"),
        QStringLiteral("RawMaterial"),
        QStringLiteral("RawMaterial/Dimension"),
        QStringLiteral("Finished"),
        QStringLiteral("Finished/Dimension"),
        QStringLiteral("LengthProfiles"),
        QStringLiteral("LengthProfiles/LengthProfile"),
        QStringLiteral("LengthProfiles/LengthProfile/UsedProfiles"),
    };
    return paths;
}

// Gathers, in document order, one definition and one value per item into two lists that stay the
// same length, up to maxItems items.
struct WorkpieceConditions
{
    ConditionDefinitionsV2 definitions;
    ConditionDatasV2 values;
    // Zero by default, which would count every item as left out, so the caller sets it before
    // reading.
    int maxItems = 0;
    // Items dropped at the cap; they are reported once, after the whole content is read.
    int leftOut = 0;

    void append(const WorkpieceItem& item, const QString& value)
    {
        // The cap counts items, not elements. With maxItems 3 and five leaves, the first three are
        // kept and leftOut ends at 2.
        if (values.values.size() >= maxItems) {
            ++leftOut;
            return;
        }
        // The value is stored as text, whatever datatype the definition names. The definition is
        // appended right after, so both lists grow together.
        values.values.append(ConditionDataV2{item.definition.id, QVariant(value)});
        definitions.definitions.append(item.definition);
    }

    // Reads the children of the element the reader stands on; `path` is its path below
    // "Workpiece" (empty for "Workpiece" itself).
    void readChildren(QXmlStreamReader& reader, const QString& path)
    {
        while (reader.readNextStartElement()) {
            // The path holds names only, not positions. A repeated element, such as a second
            // LengthProfile, maps to the same path and adds the item again.
            const QString childPath = path.isEmpty()
                                          ? reader.name().toString()
                                          : path + QLatin1Char('/') + reader.name().toString();
            // Leaves are looked up before branches, so a path listed in both tables would be read
            // as a leaf.
            const auto leaf = leafItems().constFind(childPath);
            if (leaf != leafItems().cend())
                append(*leaf, reader.readElementText());
            else if (branches().contains(childPath))
                readChildren(reader, childPath);
            else
                reader.skipCurrentElement();
        }
    }
};

// Returns the preferred attribute when present, else the other one, and sets present to whether
// either exists. An attribute that is present but empty still counts as found.
QString firstPresent(const QXmlStreamAttributes& attributes, const char* preferred,
                     const char* other, bool& present)
{
    present = true;
    if (attributes.hasAttribute(QLatin1String(preferred)))
        return attributes.value(QLatin1String(preferred)).toString();
    if (attributes.hasAttribute(QLatin1String(other)))
        return attributes.value(QLatin1String(other)).toString();
    present = false;
    return QString();
}

} // namespace

// Every Workpiece element found feeds the same record. Items from all of them collect under one
// cap, while serial and time end up as those of the last one. Content with no Workpiece still
// emits both records, empty, with an empty serial and a null time.
void LwDqp::parseWorkpieceChanged(const QString& source, const QString& content)
{
    QDateTime time;
    QString serial;
    WorkpieceConditions conditions;
    conditions.maxItems = maxWorkpieceItems;

    // The workpiece is looked for in the whole content, wherever it stands.
    Kestrum::OutsideXmlReader reader(content);
    // Scans token by token, so a Workpiece is found at any depth. After readChildren returns, the
    // reader stands on that Workpiece's end element and the scan resumes from there.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement ||
            reader.name() != QLatin1String("Workpiece"))
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        bool present = false;
        // The lowercase attribute names win over the upper-case ones when both are given.
        serial = firstPresent(attributes, "serial", "SERIAL", present);
        if (!present) {
            warnOutside(QStringLiteral("%1: Workpiece is missing serial"), source);
            // A missing serial or time drops the whole event, including items already gathered
            // from an earlier Workpiece, and nothing is emitted.
            return;
        }
        const QString timeText = firstPresent(attributes, "time", "TIME", present);
        if (!present) {
            warnOutside(QStringLiteral("%1: Workpiece is missing timestamp"), source);
            return;
        }
        time = stringToTime(timeText);
        // The id attribute becomes the first item, ahead of the children, and counts against the
        // cap like them.
        if (attributes.hasAttribute(QLatin1String("id")))
            conditions.append(workpieceId(), attributes.value(QLatin1String("id")).toString());
        conditions.readChildren(reader, QString());
    }

    // One warning is given for the event, however many items were dropped.
    if (conditions.leftOut > 0) {
        qCAccountWarning(lwdqp) << QStringLiteral(
                                       "%1: Workpiece holds more than %2 items; %3 left out")
                                       .arg(boundedOutside(source),
                                            QString::number(maxWorkpieceItems),
                                            QString::number(conditions.leftOut));
    }
    // Both records carry the event's time. The definitions go out first, then the values that use
    // their ids.
    conditions.definitions.timestamp = time;
    conditions.values.timestamp = time;
    emit dataParsed(source, time, serial, QVariant::fromValue(conditions.definitions));
    emit dataParsed(source, time, serial, QVariant::fromValue(conditions.values));
}
