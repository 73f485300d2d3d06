// Woodworking capabilities and identification answers, the two woodworking events, and the
// requests a capabilities answer leads to. The state element parser is in lwdqpwwstate.cpp.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"
#include "lwdqpreading.h"
#include "outsidetext/outsidetext.h"

#include <QXmlStreamReader>

#include <optional>

namespace {

// The pattern is both the log macro's key and, with "%1" filled by the reader's current line, the
// message.
void warnAtLine(const char* pattern, const QXmlStreamReader& reader)
{
    const QString kind = QString::fromLatin1(pattern);
    LWDQP_WARNING(kind) << kind.arg(reader.lineNumber());
}

// Text items of the identification, by element name. A mandatory one is stored as it is and
// warned about when empty; an optional one is present only when not empty.
using MandatoryText = ElementRow<WwIdentification, QString>;
using OptionalText = ElementRow<WwIdentification, std::optional<QString>>;

// These are filled as read and warned about when empty. parseWwIdentification also needs all five
// to be non-empty before it reports the identification as complete.
const MandatoryText c_mandatoryTexts[] = {
    {"ProductInstanceUri", &WwIdentification::productInstanceUri},
    {"Manufacturer", &WwIdentification::manufacturer},
    {"Model", &WwIdentification::model},
    {"DeviceClass", &WwIdentification::deviceClass},
    {"SerialNumber", &WwIdentification::serialNumber},
};

// An empty element leaves the member unset, so it does not clear a value read from an earlier
// element of the same name.
const OptionalText c_optionalTexts[] = {
    {"ManufacturerUri", &WwIdentification::manufacturerUri},
    {"ProductCode", &WwIdentification::productCode},
    {"HardwareRevision", &WwIdentification::hardwareRevision},
    {"SoftwareRevision", &WwIdentification::softwareRevision},
    {"AssetId", &WwIdentification::assetId},
    {"ComponentName", &WwIdentification::componentName},
    {"Location", &WwIdentification::location},
    {"LocationPlant", &WwIdentification::locationPlant},
    {"LocationGPS", &WwIdentification::locationGPS},
};

// Reads one capability bit from the element the reader stands on.
void readCapability(QXmlStreamReader& reader, quint32 bit, const char* warning, quint32* flags)
{
    // Only "0" and "1" are accepted: "1" sets the bit and "0" clears it. Anything else, such as
    // "2" or "yes", warns and leaves the flags as they were.
    bool ok = false;
    const uint value = reader.readElementText().toUInt(&ok, 10);
    if (!ok || value > 1) {
        warnAtLine(warning, reader);
        return;
    }
    if (value == 1)
        *flags |= bit;
    else
        *flags &= ~bit;
}

// Finds the first element of that name in an event's content and leaves the reader on it.
bool findElement(QXmlStreamReader& reader, QLatin1String name)
{
    // Scans token by token from the current position. On success the reader stands on the start
    // element, so the parser can still read its attributes.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return true;
    }
    return false;
}

} // namespace

// Logs the element, the line where reading stopped and the reader's own error text, bounded.
void warnUnreadable(const QXmlStreamReader& reader, const char* element, LogPlace place)
{
    const QString pattern = QStringLiteral("%1 unreadable at line %2: %3");
    LWDQP_WARNING_AT(pattern, place)
        << pattern.arg(QLatin1String(element), QString::number(reader.lineNumber()),
                       boundedOutside(reader.errorString()));
}

// The record is stamped with the local receipt time, not with a time from the element. The serial
// is needed before anything else: without it nothing is emitted, requested or remembered.
void LwDqp::parseWwCapabilities(const QString& source, QXmlStreamReader& reader, QString deviceID)
{
    QString serial;
    if (!readWwSerial(reader, &serial))
        return;

    // An element absent from the answer leaves its bit at the value WwCapabilities starts with,
    // and a bad value does the same.
    WwCapabilities capabilities;
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Identification"))
            readCapability(reader, WwCapabilities::c_identification,
                           "Identification wrong data at line %1", &capabilities.flags);
        else if (reader.name() == QLatin1String("State"))
            readCapability(reader, WwCapabilities::c_state, "State wrong data at line %1",
                           &capabilities.flags);
        else
            reader.skipCurrentElement();
    }
    // Emitted before the follow-up requests, even when neither bit is set.
    emit dataReceived(currentLocalTime(), serial, source, QVariant::fromValue(capabilities));

    // Each set bit leads to one request for the matching element, with identification sent first.
    if (capabilities.flags & WwCapabilities::c_identification)
        sendGetRequest(deviceID, QStringLiteral("<WwIdentification/>"));
    if (capabilities.flags & WwCapabilities::c_state)
        sendGetRequest(deviceID, QStringLiteral("<WwState/>"));
    rememberSerial(deviceID, serial);
}

// Returns false without touching data and serial when SERIAL, TIME or LOCALE is missing or the XML
// breaks; timestamp is already set once TIME is found. An incomplete identification also returns
// false, but with data and serial filled.
bool LwDqp::parseWwIdentification(QXmlStreamReader& reader, QVariant* data, QString* serial,
                                  QDateTime* timestamp)
{
    QString serialText;
    if (!readWwSerial(reader, &serialText))
        return false;
    const QXmlStreamAttributes attributes = reader.attributes();
    if (!attributes.hasAttribute(QLatin1String("TIME"))) {
        warnAtLine("TIME Attribute missing at line %1", reader);
        return false;
    }
    *timestamp = stringToTime(attributes.value(QLatin1String("TIME")).toString());
    // An unparsable time only warns; parsing goes on and the record keeps the invalid time.
    if (!timestamp->isValid())
        LWDQP_WARNING("TIME attribute invalid") << QStringLiteral("TIME attribute invalid");
    if (!attributes.hasAttribute(QLatin1String("LOCALE"))) {
        warnAtLine("LOCALE Attribute missing at line %1", reader);
        return false;
    }

    WwIdentification identification;
    identification.locale = attributes.value(QLatin1String("LOCALE")).toString();
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        // The mandatory table is searched first, then the optional one. Names in neither fall
        // through to the special cases below.
        if (const MandatoryText* item = rowFor(c_mandatoryTexts, name)) {
            // The row's member pointer decides which member of the identification is written.
            QString& text = identification.*item->member;
            text = reader.readElementText();
            if (text.isEmpty())
                LWDQP_WARNING("Mandatory '%1' is empty")
                    << QStringLiteral("Mandatory '%1' is empty").arg(QLatin1String(item->element));
        } else if (const OptionalText* item = rowFor(c_optionalTexts, name)) {
            const QString text = reader.readElementText();
            if (!text.isEmpty())
                identification.*item->member = text;
        } else if (name == QLatin1String("CustomerCompanyName")) {
            // This text is kept even when empty, unlike the optional texts.
            identification.customerCompanyName = reader.readElementText();
        } else if (name == QLatin1String("YearOfConstruction")) {
            bool ok = false;
            // For example, "2015" gives 2015, while "70000" or "abc" warns and stores 0, which
            // also marks the identification as incomplete at the end.
            const uint year = reader.readElementText().toUInt(&ok, 10);
            // A larger year would be stored as its low 16 bits: some other, plausible year.
            if (ok && year <= 0xFFFF) {
                identification.yearOfConstruction = quint16(year);
            } else {
                LWDQP_WARNING("invalid yearOfConstrunction: ")
                    << QStringLiteral("invalid yearOfConstrunction: ") << year;
                identification.yearOfConstruction = 0;
            }
        } else if (name == QLatin1String("MonthOfConstruction")) {
            const QString text = reader.readElementText();
            bool ok = false;
            // Unlike the year, an empty text neither warns nor changes the member. A bad non-empty
            // text, such as "300" or "May", warns and clears it.
            const uint month = text.toUInt(&ok, 10);
            // A larger month would be stored as its low 8 bits; an empty text gives none.
            if (ok && month <= 0xFF) {
                identification.monthOfConstruction = quint8(month);
            } else if (!text.isEmpty()) {
                LWDQP_WARNING("invalid monthOfConstruction:")
                    << QStringLiteral("invalid monthOfConstruction:") << boundedOutside(text);
                identification.monthOfConstruction.reset();
            }
        } else if (name == QLatin1String("InitialOperationDate")) {
            const QString text = reader.readElementText();
            // An empty or unparsable date leaves the member unchanged, and only a non-empty one
            // warns.
            const QDateTime date = stringToTime(text);
            if (date.isValid())
                identification.initialOperationDate = date;
            else if (!text.isEmpty())
                LWDQP_WARNING("invalid InitialOperationDate:")
                    << QStringLiteral("invalid InitialOperationDate:") << boundedOutside(text);
        } else {
            LWDQP_WARNING("Unknown element at line %1: %2")
                << QStringLiteral("Unknown element at line %1: %2")
                       .arg(reader.lineNumber())
                       .arg(boundedOutside(name.toString()));
            // Whole, so that the items after it are still read.
            reader.skipCurrentElement();
        }
    }
    // Broken XML leaves the identification incomplete.
    if (reader.hasError()) {
        warnUnreadable(reader, "WwIdentification");
        return false;
    }

    *serial = serialText;
    *data = QVariant::fromValue(identification);
    // The identification is complete only with all five mandatory texts and a non-zero year.
    return !identification.productInstanceUri.isEmpty() && !identification.manufacturer.isEmpty() &&
           !identification.model.isEmpty() && !identification.deviceClass.isEmpty() &&
           !identification.serialNumber.isEmpty() && identification.yearOfConstruction != 0;
}

void LwDqp::parseWwIdentificationChanged(const QString& source, const QString& content)
{
    Kestrum::OutsideXmlReader reader(content);
    // Content without the element is dropped without a warning.
    if (!findElement(reader, QLatin1String("WwIdentification")))
        return;
    QVariant data;
    QString serial;
    QDateTime timestamp;
    const bool parsed = parseWwIdentification(reader, &data, &serial, &timestamp);
    qCDebug(lwdqp) << "WwCsIdentification event: " << parsed;
    // An incomplete identification is logged at debug level but not emitted.
    if (parsed)
        emit dataParsed(source, timestamp, serial, data);
}

void LwDqp::parseWwStateChanged(const QString& source, const QString& content)
{
    Kestrum::OutsideXmlReader reader(content);
    if (!findElement(reader, QLatin1String("WwState")))
        return;
    QVariant data;
    QString serial;
    QDateTime timestamp;
    // A state with a missing serial or time, or with broken XML, is not emitted.
    const bool parsed = parseWwState(reader, &data, &serial, &timestamp);
    qCDebug(lwdqp) << "WwCsState event: " << parsed;
    if (parsed)
        emit dataParsed(source, timestamp, serial, data);
}
