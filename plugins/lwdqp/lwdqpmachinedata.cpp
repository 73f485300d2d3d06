// Machine state, operating data, software version, order data and raw machine JSON records.

#include "lwdqp.h"

#include "datasets/datasets.h"
#include "datasets/jsonguard.h"
#include "kestrum/outsidexmlreader.h"
#include "lwdqplogging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <cmath>

namespace {

// The most a machine JSON message may hold, in UTF-8 bytes.
constexpr int c_maxMessageBytes = 2097152;

// Walks every start element of a content, at any depth, and hands the ones named in `names`
// with their text to `handle`, which returns false to end the parser without a record.
template <typename Handler>
bool scanElements(const QString& content, std::initializer_list<QLatin1String> names,
                  Handler handle)
{
    // Each start element is checked against the wanted names, at any depth. Reading a wanted
    // element's text moves the reader past its end tag.
    Kestrum::OutsideXmlReader reader(content);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        // The first matching name decides, and the break ends the search, so a name listed twice
        // is handled only once.
        const QStringRef name = reader.name();
        for (const QLatin1String& wanted : names) {
            if (name == wanted) {
                // The name is copied before readElementText moves the reader on, because the
                // QStringRef refers to the reader's own text.
                const QString element = name.toString();
                // A false from the handler ends the walk at once. Elements after it are never
                // looked at, and the caller gets false.
                if (!handle(element, reader.readElementText()))
                    return false;
                break;
            }
        }
    }
    // True also when no wanted element appears or the XML breaks off, so callers keep whatever
    // defaults their record holds.
    return true;
}

// An empty text counts as "0".
double numberOrZero(const QString& source, const QString& element, const QString& text)
{
    // A missing value reads as 0 and gives no warning.
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok) {
        warnOutside(QStringLiteral("%1: Invalid ") + element + QStringLiteral(" value: %2"), source,
                    text);
        return 0;
    }
    return value;
}

} // namespace

// Sends one state record when the event carries a usable STATUS; the serial may be empty.
void LwDqp::parseLathewatchState(const QString& source, const QString& content)
{
    QString serial;
    StateV1 record;
    // The handler returns false only for an empty STATUS, and that drops the whole event. A
    // repeated STATUS overwrites the earlier one.
    const bool complete = scanElements(
        content, {QLatin1String("SERIALNO"), QLatin1String("STATUS")},
        [&](const QString& element, const QString& text) {
            if (element == QLatin1String("SERIALNO")) {
                serial = text;
                // An empty serial only warns; the record is still sent, with serial "".
                if (text.isEmpty())
                    warnOutside(QStringLiteral("%1: Serial is missing from state."), source);
                return true;
            }
            if (text.isEmpty()) {
                warnOutside(QStringLiteral("%1: Status value is missing."), source,
                            LogPlace::accountLine());
                return false;
            }
            bool ok = false;
            // Base 10 and integers only: "3.0" fails and is set to 0, which the check below then
            // drops.
            record.state = text.toInt(&ok, 10);
            if (!ok) {
                warnOutside(QStringLiteral("%1: Invalid STATUS value."), source);
                record.state = 0;
            }
            return true;
        });
    if (!complete)
        return;
    // 0 stands for no state. It comes from an absent STATUS, an unparsable one, or a literal "0",
    // and all three drop the record.
    if (record.state == 0) {
        warnOutside(QStringLiteral("%1: STATUS seems to be empty or missing."), source,
                    LogPlace::accountLine());
        return;
    }
    // The record's time is the moment of parsing in UTC, not a time sent by the machine.
    emit dataParsed(source, QDateTime::currentDateTimeUtc(), serial, QVariant::fromValue(record));
}

// Sends an operating data record for every event. An absent or unparsable value leaves its field
// at 0 or at the record's default.
void LwDqp::parseLathewatchOpdata(const QString& source, const QString& content)
{
    QString serial;
    GeneralV1 record;
    // The handler never returns false, so the result is not needed; even an event with none of the
    // elements is sent.
    scanElements(
        content,
        {QLatin1String("SERIALNO"), QLatin1String("OPHOURS"), QLatin1String("FEEDHOURS"),
         QLatin1String("OPPERFQ"), QLatin1String("OPPERFF"), QLatin1String("OPPERFA"),
         QLatin1String("OPPERFV")},
        [&](const QString& element, const QString& text) {
            if (element == QLatin1String("SERIALNO")) {
                serial = text;
                if (text.isEmpty())
                    warnOutside(QStringLiteral("%1: Serial is missing from operating data."),
                                source);
            } else if (element == QLatin1String("OPHOURS")) {
                record.opHours = numberOrZero(source, element, text);
            } else if (element == QLatin1String("FEEDHOURS")) {
                record.feedHours = numberOrZero(source, element, text);
            } else if (element == QLatin1String("OPPERFQ")) {
                // An empty text is treated as "0", like numberOrZero.
                const QString number = text.isEmpty() ? QStringLiteral("0") : text;
                if (number.contains(QLatin1Char('.')))
                    warnOutside(QStringLiteral("%1: OPPERFQ should be an integer, not a "
                                               "floating point: %2"),
                                source, number);
                bool ok = false;
                // trunc cuts toward zero. "12.9" warns that it is not an integer and then stores
                // 12; "-0.5" becomes -0, which passes the range test and stores 0.
                const double value = std::trunc(number.toDouble(&ok));
                // The count is a signed 32-bit value on the machine; anything outside
                // it (or not a number at all) has no meaning as a piece count.
                if (!ok || !(value >= 0 && value <= 2147483647.0)) {
                    warnOutside(QStringLiteral("%1: Invalid OPPERFQ value: %2"), source, number);
                    record.opPerfQ = 0;
                } else {
                    // The value is whole and within the 32-bit range, so the qint32 cast is exact
                    // before it widens.
                    record.opPerfQ = quint64(qint32(value));
                }
            } else if (element == QLatin1String("OPPERFF")) {
                record.opPerfF = numberOrZero(source, element, text);
            } else if (element == QLatin1String("OPPERFA")) {
                record.opPerfA = numberOrZero(source, element, text);
            } else {
                // Only OPPERFV reaches this branch, since the names list bounds what the handler
                // is given.
                record.opPerfV = numberOrZero(source, element, text);
            }
            return true;
        });
    emit dataParsed(source, QDateTime::currentDateTimeUtc(), serial, QVariant::fromValue(record));
}

// Sends the software version when the event holds a non-empty VERSION.
void LwDqp::parseLathewatchSwver(const QString& source, const QString& content)
{
    QString serial;
    SwVerV1 record;
    const bool complete = scanElements(
        content, {QLatin1String("SERIALNO"), QLatin1String("VERSION")},
        [&](const QString& element, const QString& text) {
            if (element == QLatin1String("SERIALNO")) {
                serial = text;
                if (text.isEmpty())
                    warnOutside(QStringLiteral("%1: Serial is missing from software version."),
                                source);
                return true;
            }
            // An empty VERSION stops the walk, and nothing is sent.
            if (text.isEmpty()) {
                warnOutside(QStringLiteral("%1: VERSION value is missing."), source,
                            LogPlace::accountLine());
                return false;
            }
            record.version = text;
            return true;
        });
    if (!complete)
        return;
    // Reached only when there is no VERSION element at all, since an empty one already stopped the
    // walk.
    if (record.version.isEmpty()) {
        warnOutside(QStringLiteral("%1: VERSION seems to be empty or missing."), source,
                    LogPlace::accountLine());
        return;
    }
    emit dataParsed(source, QDateTime::currentDateTimeUtc(), serial, QVariant::fromValue(record));
}

// Sends one order record unless a required value is empty or IDENTIFICATION is empty. A required
// element that is absent altogether does not stop the record.
void LwDqp::parseLathewatchOrderdata(const QString& source, const QString& content)
{
    QString serial;
    OrderV1 record;
    // Every missing-value warning is written from this one call, so all of them share its place in
    // the log guard. It returns false so that `return missing(...)` ends the walk.
    auto missing = [&](const char* element) {
        warnOutside(QStringLiteral("%1: ") + QLatin1String(element) +
                        QStringLiteral(" value is missing."),
                    source);
        return false;
    };
    const bool complete = scanElements(
        content,
        {QLatin1String("SERIALNO"), QLatin1String("MACHINENAME"), QLatin1String("ORDERNUMBER"),
         QLatin1String("DESCRIPTION"), QLatin1String("RUNNINGMETERS"), QLatin1String("UNIT"),
         QLatin1String("TOTALUNITS"), QLatin1String("ACTUALUNITS"),
         QLatin1String("REPRODUCTIONUNITS"), QLatin1String("STARTTIME"), QLatin1String("ENDTIME"),
         QLatin1String("DURATION"), QLatin1String("OPERATOR"), QLatin1String("IDENTIFICATION")},
        [&](const QString& element, const QString& text) {
            if (element == QLatin1String("SERIALNO")) {
                serial = text;
                if (text.isEmpty())
                    warnOutside(QStringLiteral("%1: Serial is missing from orderdata."), source);
            } else if (element == QLatin1String("MACHINENAME")) {
                // An empty optional text leaves the record's default in place.
                if (!text.isEmpty())
                    record.machineName = text;
            } else if (element == QLatin1String("ORDERNUMBER")) {
                if (text.isEmpty())
                    return missing("ORDERNUMBER");
                record.orderNumber = text;
            } else if (element == QLatin1String("DESCRIPTION")) {
                if (!text.isEmpty())
                    record.description = text;
            } else if (element == QLatin1String("RUNNINGMETERS")) {
                record.runningMeters = numberOrZero(source, element, text);
            } else if (element == QLatin1String("UNIT")) {
                if (text.isEmpty())
                    return missing("UNIT");
                bool ok = false;
                // "300" or "-1" fails here. The unit is then set to 0 with a warning, and the
                // order is still sent.
                const uint unit = text.toUInt(&ok, 10);
                // The unit is an 8-bit code; cutting a larger number would name another unit.
                if (!ok || unit > 255) {
                    warnOutside(QStringLiteral("%1: Invalid UNIT value: %2"), source, text);
                    record.unit = 0;
                } else {
                    record.unit = quint8(unit);
                }
            } else if (element == QLatin1String("TOTALUNITS")) {
                if (text.isEmpty())
                    return missing("TOTALUNITS");
                // Only an empty TOTALUNITS stops the order; an unparsable one becomes 0 with a
                // warning.
                record.totalUnits = numberOrZero(source, element, text);
            } else if (element == QLatin1String("ACTUALUNITS")) {
                if (text.isEmpty())
                    return missing("ACTUALUNITS");
                record.actualUnits = numberOrZero(source, element, text);
            } else if (element == QLatin1String("REPRODUCTIONUNITS")) {
                record.reproductionUnits = numberOrZero(source, element, text);
            } else if (element == QLatin1String("STARTTIME")) {
                if (text.isEmpty())
                    return missing("STARTTIME");
                // An invalid start time is warned about but kept, still invalid, in the record
                // that is sent.
                record.startTime = stringToTime(text);
                if (!record.startTime.isValid())
                    warnOutside(QStringLiteral("%1: Invalid STARTTIME value: %2"), source, text);
            } else if (element == QLatin1String("ENDTIME")) {
                // Machines write all zeros for an order that has not ended.
                record.endTime = text.isEmpty() || text == QLatin1String("0000-00-00 00:00:00")
                                     ? QDateTime()
                                     : stringToTime(text);
            } else if (element == QLatin1String("DURATION")) {
                // An unparsable duration becomes 0.
                record.duration = numberOrZero(source, element, text);
            } else if (element == QLatin1String("OPERATOR")) {
                if (!text.isEmpty())
                    record.user = text;
            } else {
                // An empty IDENTIFICATION drops the order, like the required values, but with its
                // own wording.
                if (text.isEmpty()) {
                    warnOutside(QStringLiteral("%1: IDENTIFICATION value is empty."), source);
                    return false;
                }
                record.identification = text;
            }
            return true;
        });
    if (!complete)
        return;
    // Reached when no handler call returned false, even if the required elements never appeared.
    emit dataParsed(source, QDateTime::currentDateTimeUtc(), serial, QVariant::fromValue(record));
}

// Turns the CONTENT of a raw data event into a record from its JSON, with the serial and time the
// message itself carries.
void LwDqp::parseLathewatchRawdata(const QString& source, const QString& content)
{
    // Set only by a successful conversion. With no failure, false therefore means there was no
    // CONTENT element.
    bool contentSeen = false;
    MappedJsonData result;
    const auto convert = [&](QString text) {
        if (text.isEmpty()) {
            warnOutside(QStringLiteral("%1: RAWDATA Conent was missing."), source,
                        LogPlace::accountLine());
            return false;
        }
        // The JSON datasource takes no longer message either; the packet bound would let a
        // content eight times as long reach the parser.
        QByteArray utf8;
        // Each UTF-16 unit gives at least one UTF-8 byte, so a longer string cannot fit and is not
        // encoded at all. A shorter one can still exceed the bound once encoded: 1,000,000
        // three-byte characters come to 3,000,000 bytes.
        if (text.size() <= c_maxMessageBytes)
            utf8 = text.toUtf8();
        const bool tooLong = text.size() > c_maxMessageBytes || utf8.size() > c_maxMessageBytes;
        // Gone before the parser builds its document beside the bytes.
        text = QString();
        if (tooLong) {
            warnOutside(QStringLiteral("%1: RAWDATA content is longer than the ") +
                            QString::number(c_maxMessageBytes) +
                            QStringLiteral(" bytes of a machine JSON message"),
                        source, LogPlace::accountLine());
            return false;
        }
        // Refused as the JSON datasource refuses it: Qt's parser would leak the earlier value.
        QString duplicate;
        int duplicateOffset = 0;
        // A duplicated key drops the message with the key and the offset found.
        if (findDuplicateKey(utf8, &duplicate, &duplicateOffset)) {
            warnOutside(QStringLiteral("%1: Received invalid json data: %2"), source,
                        QStringLiteral("duplicate key %1 at %2")
                            .arg(duplicate, QString::number(duplicateOffset)),
                        LogPlace::accountLine());
            return false;
        }
        bool ok = false;
        // Whether the message is accepted, and the error text, come from lwJsonToStruct's ok flag
        // and its error field.
        MappedJsonData converted = lwJsonToStruct(QJsonDocument::fromJson(utf8).object(), &ok);
        if (!ok) {
            warnOutside(QStringLiteral("%1: Received invalid json data: %2"), source,
                        converted.error, LogPlace::accountLine());
            return false;
        }
        // Each successful content overwrites the result, so the last one is what gets sent.
        result = converted;
        contentSeen = true;
        return true;
    };
    // The last content is converted once the reader of the event has gone: the reader holds the
    // whole event twice over, which the parsed document would come on top of.
    QString pending;
    // Each new CONTENT first converts the one before it, so at most one unconverted text is held.
    // With three contents, the second converts the first, the third converts the second, and the
    // call after the walk converts the third.
    bool havePending = false;
    // Counts every CONTENT seen, whether or not it converts.
    int contents = 0;
    bool complete =
        scanElements(content, {QLatin1String("CONTENT")}, [&](const QString&, QString text) {
            // A failing earlier content ends the walk, and nothing from the event is sent.
            if (havePending && !convert(std::move(pending)))
                return false;
            pending = std::move(text);
            havePending = true;
            ++contents;
            return true;
        });
    // The last content is converted only if the walk was not stopped by an earlier failure.
    if (complete && havePending)
        complete = convert(std::move(pending));
    if (!complete)
        return;
    // Reached when the event had no CONTENT element at all.
    if (!contentSeen) {
        warnOutside(QStringLiteral("%1: RAWDATA Conent was missing."), source,
                    LogPlace::accountLine());
        return;
    }
    // An event carries one message; the others would be lost without a word.
    if (contents > 1)
        warnOutside(QStringLiteral("%1: RAWDATA held %2 CONTENT elements, only the last one was "
                                   "used"),
                    source, contents, LogPlace::accountLine());
    // A message that converts into no record (the service notes) has nothing for the chain.
    if (!result.data.isValid())
        return;
    // The message's own timestamp is used when valid; otherwise the current UTC time.
    const QDateTime time =
        result.timestamp.isValid() ? result.timestamp : QDateTime::currentDateTimeUtc();
    // The serial comes from the JSON message, not from the XML around it.
    emit dataParsed(source, time, result.serial, result.data);
}
