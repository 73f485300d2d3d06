/*
 * Parses the XML data-block map of one machine into an lwS7StaticMachine in a single forward pass.
 * readS7MachineDescription() builds a DescriptionPass around a QXmlStreamReader, and run() hands
 * each child of the S7 root to a reader for the state and operation-data parts, notification
 * blocks, maintenance blocks or condition blocks. Each reader consumes its element up to its end
 * tag. On the first error it logs a warning through the shared log callback and returns false.
 * Each block is checked to fit within one data block before it is appended. Parsing stops at the
 * first failure, which leaves the machine partly filled.
 */
#include "plugins/lws7/s7descriptionreader.h"

#include "outsidetext/outsidetext.h"

#include <QIODevice>
#include <QXmlStreamReader>

#include <algorithm>
#include <limits>
#include <optional>

// The lookup is case-sensitive, so "Int" or an unknown word gives E_S7None, which
// readConditionValues() rejects.
E_S7Datatype parseDatatype(const QString& word)
{
    static const QMap<QString, E_S7Datatype> words{
        {QStringLiteral("BOOL"), E_S7Bool},    {QStringLiteral("INT"), E_S7Int},
        {QStringLiteral("DINT"), E_S7DInt},    {QStringLiteral("LINT"), E_S7LInt},
        {QStringLiteral("UINT"), E_S7UInt},    {QStringLiteral("UDINT"), E_S7UDInt},
        {QStringLiteral("ULINT"), E_S7ULInt},  {QStringLiteral("REAL"), E_S7Real},
        {QStringLiteral("LREAL"), E_S7LReal},  {QStringLiteral("CHAR"), E_S7Char},
        {QStringLiteral("STRING"), E_S7String}};
    return words.value(word, E_S7None);
}

// Byte sizes used for a value without SIZE. STRING has -1 because its length must come from the
// map, and readConditionValues() fails on a size of 0 or less.
QMap<E_S7Datatype, lwS7TypeInfo> lwS7TypeSizes()
{
    return {{E_S7Bool, {2}},  {E_S7Int, {2}},   {E_S7DInt, {4}},   {E_S7LInt, {8}},
            {E_S7UInt, {2}},  {E_S7UDInt, {4}}, {E_S7ULInt, {8}},  {E_S7Real, {4}},
            {E_S7LReal, {8}}, {E_S7Char, {1}},  {E_S7String, {-1}}};
}

// The comparison is case-sensitive. readNotification() upper-cases its Type first, but a Text's
// TYPE attribute is passed as written. Any other word is logged at level 1 and yields 0.
int parseS7NotificationType(const QString& word, const lwS7LogFunction& log)
{
    if (word == QLatin1String("ERROR"))
        return 3;
    if (word == QLatin1String("INFO"))
        return 1;
    if (word == QLatin1String("WARNING"))
        return 2;
    log(1, QStringLiteral("Couldn't parse notification type: %1.").arg(boundedOutside(word)));
    return 0;
}

namespace {

// The log level handed to the callback for every parse problem; parseS7NotificationType() passes
// the same 1 directly.
constexpr int c_logWarning = 1;

// Maintenance limits are whole units in 32 bits; a limit outside that range (or not a number)
// must not reach the float-to-integer conversion, whose result would be undefined.
quint32 wholeLimit(double value)
{
    // Written as a negated comparison so that NaN, which compares false, yields 0 along with zero
    // and negative limits.
    if (!(value > 0))
        return 0;
    // E.g. 5e9 clamps to 4294967295. Smaller values are truncated toward zero, so 12.9 becomes 12.
    if (value >= double(std::numeric_limits<quint32>::max()))
        return std::numeric_limits<quint32>::max();
    return quint32(value);
}

// One parse over one device. It holds the reader and references to the caller's type sizes and
// log, which must outlive the pass. On success, each reading method is entered on a start element
// and leaves the reader on that element's end.
class DescriptionPass
{
public:
    DescriptionPass(QIODevice* device, const QMap<E_S7Datatype, lwS7TypeInfo>& typeSizes,
                    const lwS7LogFunction& log)
        : m_xml(device), m_typeSizes(typeSizes), m_log(log)
    {
    }

    bool run(lwS7StaticMachine* machine)
    {
        // An empty or malformed document fails here. A well-formed root other than S7 is skipped
        // and the map succeeds with the machine unchanged.
        if (!m_xml.readNextStartElement())
            return fail();
        if (m_xml.name() != QLatin1String("S7")) {
            m_xml.skipCurrentElement();
            return !m_xml.hasError() || fail();
        }
        // Children are read in document order. A repeated State or OpData element overwrites the
        // earlier fields, while each Notifications, MaintenanceComponents or ConditionComponents
        // element appends its blocks.
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            // State and OpData have fixed sizes of 2 and 24 bytes, which are checked against their
            // offsets.
            if (name == QLatin1String("State"))
                ok = readPart(&machine->stateDb, &machine->stateOffset, &machine->stateRefresh, 2);
            else if (name == QLatin1String("OpData"))
                ok = readPart(&machine->opDataDb, &machine->opDataOffset, &machine->opDataRefresh,
                              24);
            else if (name == QLatin1String("Notifications"))
                ok = readNotifications(&machine->notifications);
            else if (name == QLatin1String("MaintenanceComponents"))
                ok = readMaintenanceBlock(&machine->maintenances);
            else if (name == QLatin1String("ConditionComponents"))
                ok = readConditionBlock(&machine->conditions);
            else
                m_xml.skipCurrentElement();
            // The reader that failed has already logged the cause, so no second warning is given
            // here.
            if (!ok)
                return false;
        }
        // A map that ends early or stops being well-formed inside the root must not be taken
        // as complete; what follows the root element does not matter.
        return !m_xml.hasError() || fail();
    }

private:
    bool fail()
    {
        // The line is where the reader stands when failing; after a bad number has been read, this
        // is past its text.
        warn(QStringLiteral("Couldn't parse XML at line %1.").arg(m_xml.lineNumber()));
        return false;
    }

    void warn(const QString& message) { m_log(c_logWarning, message); }

    // readElementText() raises an error on a child element, so a text field with markup inside it
    // fails the whole map.
    bool readText(QString* text)
    {
        *text = m_xml.readElementText();
        return !m_xml.hasError() || fail();
    }

    // The text is trimmed before conversion, so " 12 " is accepted, while "12a", an empty element
    // or a value beyond 32 bits fails.
    bool readInt(qint32* value)
    {
        QString text;
        if (!readText(&text))
            return false;
        bool ok = false;
        const qint32 parsed = text.trimmed().toInt(&ok);
        if (!ok)
            return fail();
        *value = parsed;
        return true;
    }

    // A data block number the client can ask for. DB 0 does not exist and numbers above 65535
    // do not fit the request; either would fail every read and drop the PLC's connection, and
    // with it the machine's other reads, on every tick. A negative number leaves the part unread.
    bool readDb(qint32* db)
    {
        // The line is taken before reading, so the warning names where the DB element starts, not
        // where its text ended.
        const qint64 line = m_xml.lineNumber();
        qint32 value = 0;
        if (!readInt(&value))
            return false;
        // Only 0 and values above c_maxDataBlockNumber fail; e.g. DB 70000 is rejected, while DB
        // -1 passes.
        if (value == 0 || value > c_maxDataBlockNumber) {
            warn(QStringLiteral("Couldn't parse XML at line %1: DB %2 is no data block number (1 "
                                "to %3).")
                     .arg(line)
                     .arg(value)
                     .arg(c_maxDataBlockNumber));
            return false;
        }
        *db = value;
        return true;
    }

    // "DB", "Offset" and "Refresh" of a part; nothing when the element is none of them.
    std::optional<bool> readAddressField(qint32* db, qint32* offset, qint32* refresh)
    {
        // Every block reader uses this, so these three fields are accepted anywhere among a
        // block's children, and the last occurrence wins.
        const auto name = m_xml.name();
        if (name == QLatin1String("DB"))
            return readDb(db);
        if (name == QLatin1String("Offset"))
            return readInt(offset);
        if (name == QLatin1String("Refresh"))
            return readInt(refresh);
        // nullopt lets the caller try its own element names; a present value carries whether the
        // read succeeded.
        return std::nullopt;
    }

    // A text with its required "LANG" attribute, into a per-language map.
    bool readLanguageText(lwS7Texts* texts)
    {
        const auto attributes = m_xml.attributes();
        // The attribute must exist but may be empty. A repeated LANG replaces the earlier text of
        // that language.
        if (!attributes.hasAttribute(QLatin1String("LANG")))
            return fail();
        const QString language = attributes.value(QLatin1String("LANG")).toString();
        QString text;
        if (!readText(&text))
            return false;
        texts->insert(language, text);
        return true;
    }

    // No part may reach outside what one data block can address: such a read could never
    // succeed and would take the PLC's other blocks down with it on every tick.
    bool checkBlockRange(const QString& what, qint64 offset, qint64 size)
    {
        // The sum is formed in 64 bits, so a 32-bit offset near its maximum cannot wrap back into
        // range. A negative offset or size fails as well.
        if (offset >= 0 && size >= 0 && offset + size <= c_maxDataBlockBytes)
            return true;
        warn(QStringLiteral("%1 ending at line %2 reaches beyond the %3 bytes of a data block "
                            "(offset %4, size %5).")
                 .arg(what)
                 .arg(m_xml.lineNumber())
                 .arg(c_maxDataBlockBytes)
                 .arg(offset)
                 .arg(size));
        return false;
    }

    bool readPart(qint32* db, qint32* offset, qint32* refresh, qint64 size)
    {
        // Unknown children are skipped; a failed DB, Offset or Refresh aborts at once.
        while (m_xml.readNextStartElement()) {
            const auto field = readAddressField(db, offset, refresh);
            if (!field)
                m_xml.skipCurrentElement();
            else if (!*field)
                return false;
        }
        if (m_xml.hasError())
            return fail();
        // After the loop the reader stands on the part's end element, so its name, State or
        // OpData, labels the warning.
        return checkBlockRange(m_xml.name().toString(), *offset, size);
    }

    // Each Notification child becomes one block; other children are skipped.
    bool readNotifications(QList<lwS7StaticNotifications>* blocks)
    {
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() != QLatin1String("Notification")) {
                m_xml.skipCurrentElement();
                continue;
            }
            lwS7StaticNotifications block;
            if (!readNotification(&block))
                return false;
            blocks->append(block);
        }
        return !m_xml.hasError() || fail();
    }

    bool readNotification(lwS7StaticNotifications* block)
    {
        // Type sets the default for Text entries without TYPE, but only for Texts elements that
        // come after it; otherwise the default is 0.
        int defaultType = 0;
        // The largest byte count any language's texts need. It stays 0 when the notification has
        // no Texts element at all.
        qint64 size = 0;
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            if (const auto field = readAddressField(&block->db, &block->offset, &block->refresh)) {
                ok = *field;
            } else if (name == QLatin1String("HmiOffset")) {
                ok = readInt(&block->hmiOffset);
            } else if (name == QLatin1String("Type")) {
                QString word;
                ok = readText(&word);
                if (ok)
                    defaultType = parseS7NotificationType(word.toUpper(), m_log);
            } else if (name == QLatin1String("Texts")) {
                ok = readNotificationTexts(block, defaultType, &size);
            } else {
                m_xml.skipCurrentElement();
            }
            if (!ok)
                return false;
        }
        if (m_xml.hasError())
            return fail();
        // The checked range uses the size the texts imply, so the bits of the texts decide how
        // many bytes the block covers.
        if (!checkBlockRange(QStringLiteral("Notification"), block->offset, size))
            return false;
        // The cast keeps the value, since checkBlockRange() has just bounded size.
        block->size = qint32(size);
        return true;
    }

    // One language's texts. The block must hold the highest bit of every language, not only
    // of the language read last.
    bool readNotificationTexts(lwS7StaticNotifications* block, int defaultType, qint64* size)
    {
        if (!m_xml.attributes().hasAttribute(QLatin1String("LANG"))) {
            warn(QStringLiteral("LANG Attribute missing at line %1.").arg(m_xml.lineNumber()));
            return false;
        }
        const QString language = m_xml.attributes().value(QLatin1String("LANG")).toString();
        // Several Texts elements with the same LANG add to one map; a bit given twice keeps the
        // later text.
        auto& texts = block->texts[language];
        qint64 maximum = 0;
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() != QLatin1String("Text")) {
                m_xml.skipCurrentElement();
                continue;
            }
            const auto attributes = m_xml.attributes();
            if (!attributes.hasAttribute(QLatin1String("CODE")))
                return fail();
            lwS7StaticNotificationText entry;
            entry.code = attributes.value(QLatin1String("CODE")).toString();
            // TYPE is not upper-cased, unlike the Type element, so "warning" here is logged and
            // gives 0.
            entry.type = attributes.hasAttribute(QLatin1String("TYPE"))
                             ? parseS7NotificationType(
                                   attributes.value(QLatin1String("TYPE")).toString(), m_log)
                             : defaultType;
            // Computed in 64 bits from 32-bit parts, so no file can make it overflow.
            qint64 bit = 0;
            if (attributes.hasAttribute(QLatin1String("ADDRESS"))) {
                // ADDRESS is byte.bit within the data block, counted from the block's Offset. E.g.
                // ADDRESS 12.3 with Offset 10 gives 3 + (12 - 10) * 8 = 19. A value without a dot
                // uses its one number as both byte and bit, and non-numbers count as 0. Offset
                // must appear before Texts, because its value at this moment is used.
                const QStringList parts =
                    attributes.value(QLatin1String("ADDRESS")).toString().split(QLatin1Char('.'));
                bit = qint64(parts.last().toInt()) +
                      (qint64(parts.first().toInt()) - block->offset) * 8;
            } else {
                // Without ADDRESS, CODE counts from HmiOffset starting at 1, e.g. CODE 105 with
                // HmiOffset 100 gives bit 4. This needs HmiOffset to appear before Texts.
                bit = qint64(entry.code.toInt()) - block->hmiOffset - 1;
            }
            // The line is taken before readText() moves the reader past the element.
            const int line = int(m_xml.lineNumber());
            if (!readText(&entry.text))
                return false;
            // A negative bit never raises maximum above 0. A bit at or past the block limit still
            // raises it, so checkBlockRange() later fails the whole notification instead of
            // dropping that text unnoticed.
            maximum = std::max(maximum, bit);
            if (bit < 0) {
                warn(QStringLiteral("Notification text %1 at line %2 lies before its block and "
                                    "is never reported.")
                         .arg(boundedOutside(entry.code), QString::number(line)));
            } else if (bit < c_maxDataBlockBytes * 8) {
                texts.insert(qint32(bit), entry);
            }
        }
        if (m_xml.hasError())
            return fail();
        *size = std::max(*size, (maximum + 1 + 7) / 8);
        return true;
    }

    bool readMaintenanceBlock(QList<lwS7StaticMaintenances>* blocks)
    {
        lwS7StaticMaintenances block;
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            if (const auto field = readAddressField(&block.db, &block.offset, &block.refresh)) {
                ok = *field;
            } else if (name == QLatin1String("MaintenanceComponent")) {
                lwS7StaticMaintenanceDefinition definition;
                ok = readMaintenanceComponent(&definition);
                if (ok)
                    block.definitions.append(definition);
            } else {
                m_xml.skipCurrentElement();
            }
            if (!ok)
                return false;
        }
        if (m_xml.hasError())
            return fail();
        // Each MaintenanceComponent takes c_maintenanceRecordBytes in document order, so the
        // block's size follows from the count alone; the components carry no offsets of their own.
        const qint64 size = qint64(block.definitions.size()) * c_maintenanceRecordBytes;
        if (!checkBlockRange(QStringLiteral("MaintenanceComponents"), block.offset, size))
            return false;
        block.size = qint32(size);
        blocks->append(block);
        return true;
    }

    bool readMaintenanceComponent(lwS7StaticMaintenanceDefinition* definition)
    {
        // A missing ID gives an empty id, which s7ItemId() later replaces with "block.component".
        definition->id = m_xml.attributes().value(QLatin1String("ID")).toString();
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            if (name == QLatin1String("Name"))
                ok = readLanguageText(&definition->names);
            else if (name == QLatin1String("AffectedMachinePart"))
                ok = readLanguageText(&definition->affectedMachineParts);
            else if (name == QLatin1String("Instruction"))
                ok = readLanguageText(&definition->instructions);
            else if (name == QLatin1String("Comment"))
                ok = readLanguageText(&definition->comments);
            else if (name == QLatin1String("OperatingMaterial"))
                ok = readLanguageText(&definition->operatingMaterials);
            else if (name == QLatin1String("Values"))
                ok = readMaintenanceValues(definition);
            else if (name == QLatin1String("Unit")) {
                // This is only a warning: the element is skipped and parsing goes on.
                warn(QStringLiteral("Defining the unit in the XML isn't supported, since it's read "
                                    "from the PLC. Please remove it from the XML. Line %1")
                         .arg(m_xml.lineNumber()));
                m_xml.skipCurrentElement();
            } else
                m_xml.skipCurrentElement();
            if (!ok)
                return false;
        }
        return !m_xml.hasError() || fail();
    }

    bool readMaintenanceValues(lwS7StaticMaintenanceDefinition* definition)
    {
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            const bool warning = name == QLatin1String("Warning");
            if (!warning && name != QLatin1String("Critical")) {
                m_xml.skipCurrentElement();
                continue;
            }
            const auto attributes = m_xml.attributes();
            // A later Warning or Critical element replaces the earlier message code and limit.
            if (attributes.hasAttribute(QLatin1String("MESSAGECODE"))) {
                const QString code = attributes.value(QLatin1String("MESSAGECODE")).toString();
                (warning ? definition->msgCodeWarning : definition->msgCodeCritical) = code;
            }
            QString text;
            if (!readText(&text))
                return false;
            // A limit that is no number counts as 0.
            const quint32 limit = wholeLimit(text.trimmed().toDouble());
            (warning ? definition->warning : definition->critical) = limit;
        }
        return !m_xml.hasError() || fail();
    }

    bool readConditionBlock(QList<lwS7StaticConditions>* blocks)
    {
        lwS7StaticConditions block;
        // Components without OFFSET follow the previous one. An OFFSET moves this cursor, and
        // later components continue from there.
        qint64 runningOffset = 0;
        QList<int> lines;
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            if (const auto field = readAddressField(&block.db, &block.offset, &block.refresh)) {
                ok = *field;
            } else if (name == QLatin1String("ConditionComponent")) {
                lwS7StaticConditionDefinition definition;
                ok = readConditionComponent(&definition, &runningOffset);
                if (ok) {
                    block.definitions.append(definition);
                    // The line recorded is the component's end tag; the warnings below use it.
                    lines.append(int(m_xml.lineNumber()));
                    runningOffset += definition.size;
                    // Checked after each component, so an oversized running offset fails at once
                    // rather than after the whole block.
                    ok = checkBlockRange(QStringLiteral("ConditionComponent"), 0, runningOffset);
                }
            } else {
                m_xml.skipCurrentElement();
            }
            if (!ok)
                return false;
        }
        if (m_xml.hasError())
            return fail();
        if (!checkBlockRange(QStringLiteral("ConditionComponents"), block.offset, runningOffset))
            return false;
        // The block size is where the last component ends, not the furthest end of any component.
        // E.g. OFFSET 10 with size 4, followed by OFFSET 0 with size 2, gives size 2, and the
        // first component lies past it.
        block.size = qint32(runningOffset);
        // Explicit offsets can place a value past the end of the block as the running offset
        // computes it; the block is still read with that size, so say which value reads empty
        // and which text is cut short.
        for (int n = 0; n < block.definitions.size(); ++n) {
            const auto& definition = block.definitions.at(n);
            if (qint64(definition.offset) + definition.size <= block.size)
                continue;
            // A CHAR keeps the bytes that start inside the block, and a STRING needs its two
            // leading bytes inside. Any other type is read as empty.
            const bool text =
                (definition.datatype == E_S7Char && definition.offset < block.size) ||
                (definition.datatype == E_S7String && definition.offset + 2 <= block.size);
            warn(QStringLiteral("Condition component ending at line %1 reaches past the %2 bytes "
                                "of its block and is %3.")
                     .arg(lines.at(n))
                     .arg(block.size)
                     .arg(text ? QStringLiteral("cut at its end")
                               : QStringLiteral("read as empty")));
        }
        blocks->append(block);
        return true;
    }

    bool readConditionComponent(lwS7StaticConditionDefinition* definition, qint64* runningOffset)
    {
        definition->id = m_xml.attributes().value(QLatin1String("ID")).toString();
        bool haveValues = false;
        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            if (name == QLatin1String("Name")) {
                ok = readLanguageText(&definition->names);
            } else if (name == QLatin1String("Description")) {
                ok = readLanguageText(&definition->descriptions);
            } else if (name == QLatin1String("Values")) {
                ok = readConditionValues(definition, runningOffset);
                // A later Values element overwrites the type, size and offset that an earlier one
                // set.
                haveValues = true;
            } else {
                m_xml.skipCurrentElement();
            }
            if (!ok)
                return false;
        }
        if (m_xml.hasError())
            return fail();
        // Without "Values" the component has neither a type nor a place in the block.
        return haveValues || fail();
    }

    bool readAttributeInt(const QXmlStreamAttributes& attributes, const char* name, qint32* value)
    {
        // An absent attribute leaves the caller's default, so only a present but non-numeric
        // attribute fails.
        if (!attributes.hasAttribute(QLatin1String(name)))
            return true;
        bool ok = false;
        const qint32 parsed = attributes.value(QLatin1String(name)).toString().trimmed().toInt(&ok);
        if (!ok)
            return false;
        *value = parsed;
        return true;
    }

    bool readConditionValues(lwS7StaticConditionDefinition* definition, qint64* runningOffset)
    {
        const auto attributes = m_xml.attributes();
        if (!attributes.hasAttribute(QLatin1String("DATATYPE")))
            return fail();
        definition->datatype =
            parseDatatype(attributes.value(QLatin1String("DATATYPE")).toString());
        if (definition->datatype == E_S7None)
            return fail();

        // Size and offset default to -1 to mark them absent; haveSize and haveOffset below decide
        // which values are used.
        qint32 bit = 0;
        qint32 size = -1;
        qint32 offset = -1;
        if (!readAttributeInt(attributes, "BIT", &bit) ||
            !readAttributeInt(attributes, "SIZE", &size) ||
            !readAttributeInt(attributes, "OFFSET", &offset))
            return fail();
        const bool haveSize = attributes.hasAttribute(QLatin1String("SIZE"));
        const bool haveOffset = attributes.hasAttribute(QLatin1String("OFFSET"));
        // A negative size or offset, or a STRING without its maximum length, describe no
        // readable value.
        if ((haveSize && size < 0) || (haveOffset && offset < 0))
            return fail();
        // Only a BOOL reads its bit; one outside its byte keeps the map usable but reads empty.
        if (definition->datatype == E_S7Bool && (bit < 0 || bit > 7))
            warn(QStringLiteral("Bit %1 at line %2 lies outside its byte; the condition is read as "
                                "empty.")
                     .arg(bit)
                     .arg(m_xml.lineNumber()));
        definition->bit = bit;
        if (haveSize) {
            // A STRING's SIZE is its text length, and its two leading bytes are added, so SIZE 20
            // reads 22 bytes.
            qint64 bytes = qint64(size) + (definition->datatype == E_S7String ? 2 : 0);
            if (bytes > c_maxDataBlockBytes)
                return fail();
            definition->size = qint32(bytes);
        } else {
            // Without SIZE the table size is used; STRING's -1 fails here.
            definition->size = m_typeSizes.value(definition->datatype).size;
            if (definition->size <= 0)
                return fail();
        }
        // An OFFSET replaces the running offset, so components after it that have no OFFSET follow
        // on from this one.
        if (haveOffset)
            *runningOffset = offset;
        // Only the start is bounded here; the caller checks where the value ends through the
        // running offset.
        if (*runningOffset > c_maxDataBlockBytes)
            return fail();
        definition->offset = qint32(*runningOffset);
        definition->unit = attributes.value(QLatin1String("UNIT")).toString();
        if (attributes.hasAttribute(QLatin1String("DISPLAYUNIT")))
            definition->displayUnit = attributes.value(QLatin1String("DISPLAYUNIT")).toString();

        while (m_xml.readNextStartElement()) {
            const auto name = m_xml.name();
            bool ok = true;
            if (name == QLatin1String("TextUnit")) {
                // Unlike the check inside readLanguageText(), this one names the line in its
                // warning.
                if (!m_xml.attributes().hasAttribute(QLatin1String("LANG"))) {
                    warn(QStringLiteral("LANG attribute missing at line %1.")
                             .arg(m_xml.lineNumber()));
                    return false;
                }
                ok = readLanguageText(&definition->textUnits);
            } else if (name == QLatin1String("Warning")) {
                if (m_xml.attributes().hasAttribute(QLatin1String("MESSAGECODE")))
                    definition->warningMsgId =
                        m_xml.attributes().value(QLatin1String("MESSAGECODE")).toString();
                ok = readRange(&definition->warningLow, &definition->warningHigh);
            } else if (name == QLatin1String("Critical")) {
                if (m_xml.attributes().hasAttribute(QLatin1String("MESSAGECODE")))
                    definition->criticalMsgId =
                        m_xml.attributes().value(QLatin1String("MESSAGECODE")).toString();
                ok = readRange(&definition->criticalLow, &definition->criticalHigh);
            } else if (name == QLatin1String("Reference")) {
                QString text;
                ok = readText(&text);
                if (ok) {
                    // A Reference that is no number fails the map, unlike a maintenance limit,
                    // which counts as 0.
                    definition->reference = text.trimmed().toDouble(&ok);
                    if (!ok)
                        return fail();
                }
            } else {
                m_xml.skipCurrentElement();
            }
            if (!ok)
                return false;
        }
        return !m_xml.hasError() || fail();
    }

    // "low:high", or one number standing for both; parts after the second are ignored.
    bool readRange(double* low, double* high)
    {
        QString text;
        if (!readText(&text))
            return false;
        // E.g. "10:20" gives 10 and 20, and "15" gives 15 for both. An empty text fails, because
        // its single part is no number.
        const QStringList parts = text.split(QLatin1Char(':'));
        bool ok = false;
        const double first = parts.at(0).trimmed().toDouble(&ok);
        if (!ok)
            return fail();
        double second = first;
        if (parts.size() > 1) {
            second = parts.at(1).trimmed().toDouble(&ok);
            if (!ok)
                return fail();
        }
        *low = first;
        *high = second;
        return true;
    }

    // Reads straight from the caller's device, which stays owned by the caller.
    QXmlStreamReader m_xml;
    // References, not copies: the caller's map and log must outlive the pass, which
    // readS7MachineDescription() ensures by keeping the pass local.
    const QMap<E_S7Datatype, lwS7TypeInfo>& m_typeSizes;
    const lwS7LogFunction& m_log;
};

} // namespace

// Also returns true for a document whose root is not S7; machine is then left as the caller passed
// it.
bool readS7MachineDescription(QIODevice* device, const QMap<E_S7Datatype, lwS7TypeInfo>& typeSizes,
                              const lwS7LogFunction& log, lwS7StaticMachine* machine)
{
    DescriptionPass pass(device, typeSizes, log);
    return pass.run(machine);
}
