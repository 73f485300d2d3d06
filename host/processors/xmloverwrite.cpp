/*
 * Loads, at init, one XML file per configured machine into comments, keyed by machine and
 * component ID, and in processData replaces the comment of each maintenance definition whose id
 * matches before forwarding it. readFile walks the root MaintenanceComponents element, finds
 * MaintenanceComponent elements at any depth below it and keeps the text of their Comment child.
 * readComment collects that text and reports a nested element, so that component is left out. Data
 * for machines without loaded comments, and datasets of other types, are forwarded unchanged.
 */
#include "xmloverwrite.h"

#include "datasets/datasets.h"
#include "outsidetext/outsidetext.h"

#include <QFile>
#include <QLoggingCategory>
#include <QXmlStreamReader>

namespace {

Q_LOGGING_CATEGORY(lcXmlOverwrite, "xmlOverwrite")

// Reads the text of the "Comment" element the reader stands on and leaves the reader on its end
// tag. An element inside the comment makes the text meaningless: its name and line are given
// back and it is passed over, so reading goes on after the comment.
bool readComment(QXmlStreamReader& reader, QString* text, QString* element, qint64* line)
{
    // plain stays true until the first nested element; only that first element's name and line are
    // reported.
    bool plain = true;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            // Character data and entity references are appended in document order, so text split
            // around an entity is joined into one string.
            text->append(reader.text());
            break;
        case QXmlStreamReader::StartElement:
            if (plain) {
                *element = reader.name().toString();
                *line = reader.lineNumber();
                plain = false;
            }
            // Consumes the nested element up to its own end tag, so that end tag is not taken for
            // the Comment's.
            reader.skipCurrentElement();
            break;
        case QXmlStreamReader::EndElement:
            // Nested elements are already consumed, so the first end tag seen here is the
            // Comment's own.
            return plain;
        default:
            break;
        }
    }
    // Reached only when the reader hits the end of the document or an error before the end tag.
    return plain;
}

} // namespace

XmlOverwrite::XmlOverwrite(QObject* parent) : QObject(parent) {}

XmlOverwrite::~XmlOverwrite() = default;

bool XmlOverwrite::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared)
{
    Q_UNUSED(shared)
    if (!configuration) {
        return true;
    }
    const QVariantMap section = configuration->value(QStringLiteral("xmlOverwrite")).toMap();
    for (auto machine = section.cbegin(); machine != section.cend(); ++machine) {
        const QString path = machine.value().toMap().value(QStringLiteral("xml")).toString();
        // A missing path only warns; init still returns true even when no file loads.
        if (path.isEmpty()) {
            qCWarning(lcXmlOverwrite)
                << QStringLiteral("xml parameter is missing for machine %1").arg(machine.key());
            continue;
        }
        readFile(path, machine.key());
    }
    return true;
}

QString XmlOverwrite::getPluginName()
{
    return QStringLiteral("Xml Overwrite");
}

unsigned int XmlOverwrite::getPriority()
{
    return 600;
}

void XmlOverwrite::readFile(const QString& path, const QString& machine)
{
    qCDebug(lcXmlOverwrite)
        << QStringLiteral("Parsing xmloverwrite %1 for machine %2").arg(path, machine);
    QFile file(path);
    // When the file cannot be opened, the machine gets no comments and its data passes unchanged.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCWarning(lcXmlOverwrite) << QStringLiteral("Couldn't open file %1").arg(path);
        return;
    }

    QXmlStreamReader reader(&file);
    // When the first element is not MaintenanceComponents, no component is read; a read error is
    // still logged below.
    if (reader.readNextStartElement() && reader.name() == QLatin1String("MaintenanceComponents")) {
        // Components may also stand inside other elements below the root; the walk ends with
        // the root's end tag, so one bad element costs only itself, not the rest of the file.
        int depth = 0;
        while (!reader.atEnd() && !reader.hasError()) {
            const QXmlStreamReader::TokenType token = reader.readNext();
            if (token == QXmlStreamReader::EndElement) {
                // depth counts the open elements that are not components, so an end tag at depth
                // zero belongs to the root and ends the walk.
                if (depth == 0) {
                    break;
                }
                --depth;
                continue;
            }
            if (token != QXmlStreamReader::StartElement) {
                continue;
            }
            if (reader.name() != QLatin1String("MaintenanceComponent")) {
                ++depth;
                continue;
            }
            // A component without an ID is skipped whole, comment included.
            if (!reader.attributes().hasAttribute(QLatin1String("ID"))) {
                qCWarning(lcXmlOverwrite)
                    << QStringLiteral("ID missing at Line %1.").arg(reader.lineNumber());
                reader.skipCurrentElement();
                continue;
            }
            const QString id = reader.attributes().value(QLatin1String("ID")).toString();
            // A component without a Comment stores this empty text, which then replaces the
            // definition's comment with nothing.
            QString comment = QLatin1String("");
            bool readable = true;
            // Returns false at the component's end tag, which ends this loop; non-Comment children
            // are skipped whole.
            while (reader.readNextStartElement()) {
                if (reader.name() != QLatin1String("Comment")) {
                    reader.skipCurrentElement();
                    continue;
                }
                qCDebug(lcXmlOverwrite) << QStringLiteral("Overwrite comment for Maintenance %1")
                                               .arg(boundedOutside(id));
                // A later Comment in the same component replaces the text of an earlier one, so
                // the last one wins.
                comment = QLatin1String("");
                QString element;
                qint64 line = 0;
                if (!readComment(reader, &comment, &element, &line)) {
                    // A comment cut at the element would be stored as if it were whole.
                    qCWarning(lcXmlOverwrite)
                        << QStringLiteral("Couldn't read %1 after line %2: %3")
                               .arg(path, QString::number(line),
                                    QStringLiteral("element %1 inside the Comment of "
                                                   "Maintenance %2, skipping that component")
                                        .arg(boundedOutside(element), boundedOutside(id)));
                    readable = false;
                }
            }
            // A read error inside the component leaves its comment cut short as well.
            if (readable && !reader.hasError()) {
                // A repeated ID later in the file replaces the earlier comment.
                comments[machine][id] = comment;
            }
        }
    }
    if (reader.hasError()) {
        // One pass, so a "%2" in the path stays as it is.
        qCWarning(lcXmlOverwrite) << QStringLiteral("Couldn't read %1 after line %2: %3")
                                         .arg(path, QString::number(reader.lineNumber()),
                                              reader.errorString());
    }
}

void XmlOverwrite::processData(const QDateTime& timestamp, const QString& machine,
                               const QString& source, const QVariant& data)
{
    const auto machineIt = comments.constFind(machine);
    if (machineIt == comments.cend()) {
        emit dataProcessed(timestamp, machine, source, data);
        return;
    }
    const QMap<QString, QString>& machineComments = *machineIt;
    // Definitions whose id has no entry keep the comment they came with.
    const auto overwrite = [&machineComments](MaintenanceDefinitionV1& definition) {
        const auto comment = machineComments.constFind(definition.id);
        if (comment != machineComments.cend()) {
            definition.comment = *comment;
        }
    };

    // Both the single and the list form are rebuilt and emitted even when no id matched.
    if (data.userType() == qMetaTypeId<MaintenanceDefinitionV1>()) {
        MaintenanceDefinitionV1 definition = data.value<MaintenanceDefinitionV1>();
        overwrite(definition);
        emit dataProcessed(timestamp, machine, source, QVariant::fromValue(definition));
    } else if (data.userType() == qMetaTypeId<MaintenanceDefinitionsV1>()) {
        MaintenanceDefinitionsV1 list = data.value<MaintenanceDefinitionsV1>();
        for (MaintenanceDefinitionV1& definition : list.definitions) {
            overwrite(definition);
        }
        emit dataProcessed(timestamp, machine, source, QVariant::fromValue(list));
    } else {
        emit dataProcessed(timestamp, machine, source, data);
    }
}
