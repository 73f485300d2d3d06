// The woodworking state element: overview, flags, values and manufacturer-specific data of the
// machine as a whole.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "lwdqplogging.h"
#include "lwdqpreading.h"
#include "outsidetext/outsidetext.h"

#include <QXmlStreamReader>

#include <optional>

namespace {

// There are two forms: this one logs the number read, the next logs the raw text, bounded. Both
// use "invalid " plus the element's name as the key, so each element warns under its own key.
void warnInvalid(const QString& element, uint number, LogPlace place = LogPlace::here())
{
    LWDQP_WARNING_AT(QStringLiteral("invalid ") + element, place)
        << QStringLiteral("invalid ") << element << QStringLiteral(": ") << number;
}

void warnInvalid(const QString& element, const QString& text, LogPlace place = LogPlace::here())
{
    LWDQP_WARNING_AT(QStringLiteral("invalid ") + element, place)
        << QStringLiteral("invalid ") << element << QStringLiteral(": ") << boundedOutside(text);
}

void readWwFlag(QXmlStreamReader& reader, bool* flag, const QString& element)
{
    bool ok = false;
    const uint value = reader.readElementText().toUInt(&ok, 10);
    // Accepts only "0" or "1". On any other text the flag keeps its value, and the warning shows
    // the number read, which is 0 when the text was not a number.
    if (ok && value <= 1)
        *flag = value == 1;
    else
        warnInvalid(element, value);
}

void readOptionalWwFlag(QXmlStreamReader& reader, std::optional<bool>* flag, const QString& element)
{
    const QString text = reader.readElementText();
    // An empty element leaves the flag unset. Unlike readWwFlag, a bad value is logged as its
    // text.
    if (text.isEmpty())
        return;
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (ok && value <= 1)
        *flag = value == 1;
    else
        warnInvalid(element, text);
}

// One optional value; convert() is the Qt conversion for its type.
template <typename T, typename Convert>
void readOptionalValue(QXmlStreamReader& reader, std::optional<T>* value, const QString& element,
                       Convert convert)
{
    // Empty text leaves the optional as it was, so a present but empty element reads like an
    // absent one.
    const QString text = reader.readElementText();
    if (text.isEmpty())
        return;
    bool ok = false;
    // Qt's conversions give 0 when ok is false, and that 0 is never stored.
    const T converted = convert(text, &ok);
    if (ok)
        *value = converted;
    else
        warnInvalid(element, text);
}

void readOptionalUInt32(QXmlStreamReader& reader, std::optional<quint32>* value,
                        const QString& element)
{
    // Base 10, so "010" reads as 10, while "0x10" fails and warns.
    readOptionalValue(reader, value, element,
                      [](const QString& text, bool* ok) { return text.toUInt(ok, 10); });
}

void readOptionalDouble(QXmlStreamReader& reader, std::optional<double>* value,
                        const QString& element)
{
    readOptionalValue(reader, value, element,
                      [](const QString& text, bool* ok) { return text.toDouble(ok); });
}

void readOptionalUInt64(QXmlStreamReader& reader, std::optional<quint64>* value,
                        const QString& element)
{
    // Base 10, as for the 32-bit values, but up to 64 bits wide.
    readOptionalValue(reader, value, element,
                      [](const QString& text, bool* ok) { return text.toULongLong(ok, 10); });
}

using PlainFlag = ElementRow<WwFlags, bool>;
using OptionalFlag = ElementRow<WwFlags, std::optional<bool>>;

// These flags always hold a value; an element absent from Flags leaves the member at WwFlags'
// default.
const PlainFlag c_plainFlags[] = {
    {"MachineOn", &WwFlags::machineOn},       {"MachineInitialized", &WwFlags::machineInitialized},
    {"PowerPresent", &WwFlags::powerPresent}, {"Emergency", &WwFlags::emergency},
    {"Calibrated", &WwFlags::calibrated},     {"Alarm", &WwFlags::alarm},
    {"Warning", &WwFlags::warning},           {"Error", &WwFlags::error},
};

// These flags stay unset unless their element has text.
const OptionalFlag c_optionalFlags[] = {
    {"AirPresent", &WwFlags::airPresent},
    {"DustChipSuction", &WwFlags::dustChipSuction},
    {"Safety", &WwFlags::safety},
    {"Remote", &WwFlags::remote},
    {"WorkpiecePresent", &WwFlags::workpiecePresent},
    {"Moving", &WwFlags::moving},
    {"LoadingEnabled", &WwFlags::loadingEnabled},
    {"Hold", &WwFlags::hold},
    {"RecipeInRun", &WwFlags::recipeInRun},
    {"RecipeInSetup", &WwFlags::recipeInSetup},
    {"RecipeInHold", &WwFlags::recipeInHold},
    {"ManualActivityRequired", &WwFlags::manualActivityRequired},
    {"WaitUnload", &WwFlags::waitUnload},
    {"WaitLoad", &WwFlags::waitLoad},
    {"EnergySaving", &WwFlags::energySaving},
    {"ExternalEmergency", &WwFlags::externalEmergency},
    {"MaintenanceRequired", &WwFlags::maintenanceRequired},
    {"FeedRuns", &WwFlags::feedRuns},
};

using UInt32Value = ElementRow<WwValues, std::optional<quint32>>;
using DoubleValue = ElementRow<WwValues, std::optional<double>>;
using UInt64Value = ElementRow<WwValues, std::optional<quint64>>;

// No name appears in more than one of the three value tables, so the order in which readValues
// searches them does not change what is read.
const UInt32Value c_uint32Values[] = {
    {"AxisOverride", &WwValues::axisOverride},
    {"SpindleOverride", &WwValues::spindleOverride},
};

const DoubleValue c_doubleValues[] = {
    {"FeedSpeed", &WwValues::feedSpeed},
    {"ActualCycle", &WwValues::actualCycle},
};

const UInt64Value c_uint64Values[] = {
    {"AbsoluteMachineOffTime", &WwValues::absoluteMachineOffTime},
    {"AbsoluteStandbyTime", &WwValues::absoluteStandbyTime},
    {"RelativeStandbyTime", &WwValues::relativeStandbyTime},
    {"AbsoluteReadyTime", &WwValues::absoluteReadyTime},
    {"RelativeReadyTime", &WwValues::relativeReadyTime},
    {"AbsoluteWorkingTime", &WwValues::absoluteWorkingTime},
    {"RelativeWorkingTime", &WwValues::relativeWorkingTime},
    {"AbsoluteErrorTime", &WwValues::absoluteErrorTime},
    {"RelativeErrorTime", &WwValues::relativeErrorTime},
    {"AbsoluteMachineOnTime", &WwValues::absoluteMachineOnTime},
    {"RelativeMachineOnTime", &WwValues::relativeMachineOnTime},
    {"AbsolutePowerPresentTime", &WwValues::absolutePowerPresentTime},
    {"RelativePowerPresentTime", &WwValues::relativePowerPresentTime},
    {"AbsoluteProductionTime", &WwValues::absoluteProductionTime},
    {"RelativeProductionTime", &WwValues::relativeProductionTime},
    {"AbsoluteProductionWithoutWorkpieceTime", &WwValues::absoluteProductionWithoutWorkpieceTime},
    {"RelativeProductionWithoutWorkpieceTime", &WwValues::relativeProductionWithoutWorkpieceTime},
    {"AbsoluteProductionWaitWorkpieceTime", &WwValues::absoluteProductionWaitWorkpieceTime},
    {"RelativeProductionWaitWorkpieceTime", &WwValues::relativeProductionWaitWorkpieceTime},
    {"AbsoluteRunsGood", &WwValues::absoluteRunsGood},
    {"RelativeRunsGood", &WwValues::relativeRunsGood},
    {"AbsoluteRunsTotal", &WwValues::absoluteRunsTotal},
    {"RelativeRunsTotal", &WwValues::relativeRunsTotal},
    {"AbsoluteRunsAborted", &WwValues::absoluteRunsAborted},
    {"RelativeRunsAborted", &WwValues::relativeRunsAborted},
    {"AbsoluteLength", &WwValues::absoluteLength},
    {"RelativeLength", &WwValues::relativeLength},
    {"AbsolutePiecesIn", &WwValues::absolutePiecesIn},
    {"RelativePiecesIn", &WwValues::relativePiecesIn},
    {"AbsolutePiecesOut", &WwValues::absolutePiecesOut},
    {"RelativePiecesOut", &WwValues::relativePiecesOut},
};

// Finds the row of the element the reader stands on.
// An element a level does not list, in the levels that name what they pass over. Skipped whole,
// so that what it holds is not taken for items of the level and the items after it are read.
void skipUnknownTag(QXmlStreamReader& reader)
{
    // The name is read before skipping, because skipCurrentElement moves the reader past the
    // element.
    LWDQP_WARNING("unknown tag:") << QStringLiteral("unknown tag:")
                                  << boundedOutside(reader.name().toString());
    reader.skipCurrentElement();
}

// CurrentState and CurrentMode: a number up to the limit, else the member keeps its value.
void readEnumeration(QXmlStreamReader& reader, quint32* member, uint limit, const char* warning)
{
    // For example, with limit 4, "3" is stored and "7" warns "invalid CurrentState: 7"; text that
    // is not a number warns with 0.
    bool ok = false;
    const uint value = reader.readElementText().toUInt(&ok, 10);
    if (ok && value <= limit)
        *member = value;
    else
        LWDQP_WARNING(QLatin1String(warning)) << QString::fromLatin1(warning) << value;
}

// CurrentState and CurrentMode are written straight into the state, so absent ones keep whatever
// the caller's record already holds.
void readOverview(QXmlStreamReader& reader, WwBaseState* state)
{
    while (reader.readNextStartElement()) {
        // The limits passed, 4 and 5, are inclusive: each is the highest value its member accepts.
        if (reader.name() == QLatin1String("CurrentState"))
            readEnumeration(reader, &state->currentState, 4, "invalid CurrentState: ");
        else if (reader.name() == QLatin1String("CurrentMode"))
            readEnumeration(reader, &state->currentMode, 5, "invalid CurrentMode: ");
        else
            skipUnknownTag(reader);
    }
}

WwFlags readFlags(QXmlStreamReader& reader)
{
    // A fresh WwFlags is built per Flags element, so a second Flags in the same Machine replaces
    // the first wholly rather than adding to it.
    WwFlags flags;
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        // Plain flags are searched first; a name in neither table warns and is skipped whole.
        if (const PlainFlag* row = rowFor(c_plainFlags, name))
            readWwFlag(reader, &(flags.*row->member), QLatin1String(row->element));
        else if (const OptionalFlag* row = rowFor(c_optionalFlags, name))
            readOptionalWwFlag(reader, &(flags.*row->member), QLatin1String(row->element));
        else
            skipUnknownTag(reader);
    }
    return flags;
}

// Like readFlags, this builds a fresh record, so a second Values element replaces the first.
WwValues readValues(QXmlStreamReader& reader)
{
    WwValues values;
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        // Each row writes through its member pointer, and the reader that matches the member's
        // type checks the text.
        if (const UInt64Value* row = rowFor(c_uint64Values, name))
            readOptionalUInt64(reader, &(values.*row->member), QLatin1String(row->element));
        else if (const UInt32Value* row = rowFor(c_uint32Values, name))
            readOptionalUInt32(reader, &(values.*row->member), QLatin1String(row->element));
        else if (const DoubleValue* row = rowFor(c_doubleValues, name))
            readOptionalDouble(reader, &(values.*row->member), QLatin1String(row->element));
        else
            skipUnknownTag(reader);
    }
    return values;
}

WwManufacturerSpecific readManufacturerSpecific(QXmlStreamReader& reader)
{
    WwManufacturerSpecific specific;
    while (reader.readNextStartElement()) {
        // Other children are skipped without a warning, unlike the levels that use skipUnknownTag.
        if (reader.name() != QLatin1String("LastProgramName")) {
            reader.skipCurrentElement();
            continue;
        }
        // An empty name is stored as an empty string rather than left unset, and it is warned
        // about.
        specific.lastProgramName = reader.readElementText();
        if (specific.lastProgramName->isEmpty())
            LWDQP_WARNING("LastProgramName is empty") << QStringLiteral("LastProgramName is empty");
    }
    return specific;
}

void readMachine(QXmlStreamReader& reader, WwBaseState* machine)
{
    // Overview writes into the machine's own members, while Flags, Values and ManufacturerSpecific
    // each replace a whole sub-record. Other children are skipped without a warning.
    while (reader.readNextStartElement()) {
        const QStringRef name = reader.name();
        if (name == QLatin1String("Overview"))
            readOverview(reader, machine);
        else if (name == QLatin1String("Flags"))
            machine->flags = readFlags(reader);
        else if (name == QLatin1String("Values"))
            machine->values = readValues(reader);
        else if (name == QLatin1String("ManufacturerSpecific"))
            machine->manufacturerSpecific = readManufacturerSpecific(reader);
        else
            reader.skipCurrentElement();
    }
}

} // namespace

// Makes the same SERIAL and TIME checks as the identification, without LOCALE. Data and serial are
// written only on success, while timestamp is set as soon as TIME is found.
bool LwDqp::parseWwState(QXmlStreamReader& reader, QVariant* data, QString* serial,
                         QDateTime* timestamp)
{
    QString serialText;
    if (!readWwSerial(reader, &serialText))
        return false;
    const QXmlStreamAttributes attributes = reader.attributes();
    if (!attributes.hasAttribute(QLatin1String("TIME"))) {
        LWDQP_WARNING("TIME sttribute missing at line %1")
            << QStringLiteral("TIME sttribute missing at line %1").arg(reader.lineNumber());
        return false;
    }
    *timestamp = stringToTime(attributes.value(QLatin1String("TIME")).toString());
    // An unparsable time only warns; the state is still read and returned with it.
    if (!timestamp->isValid())
        LWDQP_WARNING("TIME attribute invalid") << QStringLiteral("TIME attribute invalid");

    WwState state;
    // Only Machine children are read, and any other element of the state is skipped whole. A
    // second Machine reads into the same member again.
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Machine"))
            readMachine(reader, &state.machine);
        else
            reader.skipCurrentElement();
    }
    // A state cut short by broken XML would go out as if the machine had sent it whole.
    if (reader.hasError()) {
        warnUnreadable(reader, "WwState");
        return false;
    }

    *serial = serialText;
    *data = QVariant::fromValue(state);
    // Success needs no element: a state without Machine returns true with a default WwState.
    return true;
}
