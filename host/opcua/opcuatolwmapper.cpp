/*
 * Turns the woodworking records a machine sends into Lathewatch datasets and passes every other
 * dataset on untouched. processData chooses by the variant's exact type. A state gives a state
 * code, operating data and state conditions. An identification gives conditions. A base event
 * gives a notification add or removal. All condition output goes through emitConditions, which
 * remembers per source which ids already had their definition sent, so a definition goes out only
 * the first time its id appears. That memory is trimmed to a bound, oldest first. Every result
 * leaves by dataProcessed with the incoming timestamp, machine and source.
 */
#include "opcuatolwmapper.h"

#include "datasets/conditions.h"
#include "datasets/generalv1.h"
#include "datasets/notifications.h"
#include "datasets/statev1.h"
#include "host/opcua/wwconditions.h"
#include "outsidetext/outsidetext.h"

#include <QDebug>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcOpcUaToLWMapper, "opcuatolwmapper")

namespace {

// Machine counters arrive in milliseconds; 9000000 ms gives 2.5 h.
constexpr double c_millisecondsPerHour = 3600000.0;

// isSet and isCleared both give false for an absent flag, so an unknown flag neither meets a rule
// nor counts as its opposite.
bool isSet(const std::optional<bool>& flag)
{
    return flag.has_value() && *flag;
}

bool isCleared(const std::optional<bool>& flag)
{
    return flag.has_value() && !*flag;
}

// Lathewatch state code of a woodworking state; the first matching rule decides.
qint32 stateCode(const WwBaseState& state)
{
    // Absent flags fall back to a default WwFlags, but noWorkpiece also needs the flags object
    // itself, so without flags no workpiece rule applies.
    const WwFlags flags = state.flags.value_or(WwFlags());
    const bool noWorkpiece = state.flags && isCleared(flags.workpiecePresent);
    // The state checks come before mode and flags, so currentState 1 with currentMode 4 gives 4,
    // not 3.
    if (state.currentState == 0)
        return 1;
    if (state.currentState == 4)
        return 7;
    if (state.currentState == 1)
        return 4;
    if (state.currentMode == 4)
        return 3;
    if (state.flags && (isSet(flags.waitUnload) || isSet(flags.waitLoad)))
        return 6;
    // currentState 3 gives 5 only when workpiecePresent is explicitly false; true or absent gives
    // 2.
    if (state.currentState == 3)
        return noWorkpiece ? 5 : 2;
    // With feedRuns set but workpiecePresent absent this rule fails and the result falls through
    // to 4.
    if (state.flags && (isSet(flags.moving) || isSet(flags.feedRuns)) && noWorkpiece)
        return 5;
    return 4;
}

// Add and removal carry the same id, so a removal finds the notification its add created.
QString notificationId(const WwBaseEventType& event)
{
    // pathParts Saw and Motor with messageId n7 give Saw/Motor/n7; an empty path gives /n7.
    return QStringLiteral("%1/%2").arg(event.pathParts.join(QLatin1Char('/')), event.messageId);
}

// The text of the lowest locale key, so the same event always gives the same message whatever
// order the hash keeps.
QString notificationMessage(const QHash<QString, QString>& localizedMessages)
{
    auto chosen = localizedMessages.cend();
    for (auto it = localizedMessages.cbegin(); it != localizedMessages.cend(); ++it) {
        if (chosen == localizedMessages.cend() || it.key() < chosen.key())
            chosen = it;
    }
    // An empty hash leaves chosen at the end and gives an empty text.
    return chosen == localizedMessages.cend() ? QString() : chosen.value();
}

qint32 notificationType(quint32 category)
{
    // Categories 2, 3 and 5 give types 1, 2 and 3; any other category, 0 included, gives 0.
    switch (category) {
    case 2:
        return 1;
    case 3:
        return 2;
    case 5:
        return 3;
    default:
        return 0;
    }
}

} // namespace

OpcUaToLWMapper::OpcUaToLWMapper(QObject* parent) : QObject(parent) {}

OpcUaToLWMapper::~OpcUaToLWMapper() = default;

// Both maps are ignored, so init has no setting that can make it fail.
bool OpcUaToLWMapper::init(QMap<QString, QVariant>*, QMap<QString, QVariant>*)
{
    qCInfo(lcOpcUaToLWMapper) << "OpcUaToLWMapper::init";
    return true;
}

QString OpcUaToLWMapper::getPluginName()
{
    return QStringLiteral("OpcUaToLWMapper");
}

unsigned int OpcUaToLWMapper::getPriority()
{
    return 50;
}

// Values below 1 become 1. The new bound takes effect at the next trimming, not at once.
void OpcUaToLWMapper::setMaxAnnouncedConditions(int maximum)
{
    maxAnnouncedConditions = qMax(1, maximum);
}

void OpcUaToLWMapper::processData(const QDateTime& timestamp, const QString& machine,
                                  const QString& source, const QVariant& data)
{
    if (lcOpcUaToLWMapper().isDebugEnabled()) {
        // The machine, the source and a text in the variant come from outside: cut short. The
        // variant's rendering is the debug stream's own, its texts already escaped, so it is
        // written plain.
        QString rendered;
        QDebug(&rendered).nospace() << data;
        qCDebug(lcOpcUaToLWMapper) << timestamp << boundedOutside(machine) << boundedOutside(source)
                                   << qUtf8Printable(boundedOutside(rendered));
    }

    // Only the exact user type decides. Of a WwState, only its machine part is mapped, in the
    // order state code, operating data, conditions.
    const int type = data.userType();
    if (type == qMetaTypeId<WwState>()) {
        const WwBaseState state = data.value<WwState>().machine;
        mapState(timestamp, machine, source, state);
        mapGeneral(timestamp, machine, source, state);
        mapStateConditions(timestamp, machine, source, state);
    } else if (type == qMetaTypeId<WwIdentification>()) {
        mapIdentification(timestamp, machine, source, data.value<WwIdentification>());
    } else if (type == qMetaTypeId<WwBaseEventType>()) {
        mapEvent(timestamp, machine, source, data.value<WwBaseEventType>());
    } else {
        emit dataProcessed(timestamp, machine, source, data);
    }
}

void OpcUaToLWMapper::mapState(const QDateTime& timestamp, const QString& machine,
                               const QString& source, const WwBaseState& state)
{
    // A missing flag only warns; the code is still computed from what is there and emitted.
    const bool flagsMissing = !state.flags || !state.flags->waitLoad ||
                              !state.flags->energySaving || !state.flags->moving ||
                              !state.flags->waitUnload || !state.flags->workpiecePresent ||
                              !state.flags->feedRuns || !state.flags->recipeInRun;
    if (flagsMissing)
        qCWarning(lcOpcUaToLWMapper) << "Missing some flags, the state might be incomplete";

    StateV1 code;
    code.state = stateCode(state);
    emit dataProcessed(timestamp, machine, source, QVariant::fromValue(code));
}

void OpcUaToLWMapper::mapGeneral(const QDateTime& timestamp, const QString& machine,
                                 const QString& source, const WwBaseState& state)
{
    // An off machine yields no operating data, only its state code.
    if (state.currentState == 0)
        return;
    // Each counter is optional. A missing one warns and leaves its field at GeneralV1's default,
    // and the dataset is still emitted.
    if (!state.values) {
        qCWarning(lcOpcUaToLWMapper) << "Values are not availabe, unable to calculate GeneralV1";
        return;
    }
    const WwValues& values = *state.values;
    GeneralV1 general;
    if (values.absolutePowerPresentTime)
        general.opHours = double(*values.absolutePowerPresentTime) / c_millisecondsPerHour;
    else
        qCWarning(lcOpcUaToLWMapper) << "AbsolutePowerPresentTime is not set";

    // Feed hours need both counters; with either missing feedHours keeps its default.
    if (values.absoluteProductionTime && values.absoluteProductionWithoutWorkpieceTime) {
        // Added as doubles: two large counters from the machine would wrap in 64 bits.
        const double feed = double(*values.absoluteProductionTime) +
                            double(*values.absoluteProductionWithoutWorkpieceTime);
        general.feedHours = feed / c_millisecondsPerHour;
    } else {
        qCWarning(lcOpcUaToLWMapper) << "Missing values for FeedOnHours";
    }

    if (values.absolutePiecesOut)
        general.opPerfQ = *values.absolutePiecesOut;
    else
        qCWarning(lcOpcUaToLWMapper) << "AbsolutePiecesOut is not set";

    // Whole metres, as the machines count them on their own displays.
    if (values.absoluteLength)
        general.opPerfF = double(*values.absoluteLength / 1000);
    else
        qCWarning(lcOpcUaToLWMapper) << "AbsoluteLength is not set";

    // opPerfF was truncated by the integer division before the conversion, so 12345 gives 12.
    emit dataProcessed(timestamp, machine, source, QVariant::fromValue(general));
}

void OpcUaToLWMapper::mapEvent(const QDateTime& timestamp, const QString& machine,
                               const QString& source, const WwBaseEventType& event)
{
    // Any message starting with {OFF removes, whatever follows. The removal needs only the id, so
    // category and texts are not read.
    if (event.message.startsWith(QLatin1String("{OFF"))) {
        NotificationsRemoveV1 removal;
        removal.id = notificationId(event);
        removal.time = timestamp;
        emit dataProcessed(timestamp, machine, source, QVariant::fromValue(removal));
        return;
    }

    NotificationsAddV1 notification;
    notification.id = notificationId(event);
    notification.time = timestamp;
    // Every add is visible; nothing here ever sets hidden.
    notification.hidden = false;
    notification.type = notificationType(event.category);
    notification.message = notificationMessage(event.localizedMessages);
    notification.messageCode = event.messageId;
    emit dataProcessed(timestamp, machine, source, QVariant::fromValue(notification));
}

void OpcUaToLWMapper::mapStateConditions(const QDateTime& timestamp, const QString& machine,
                                         const QString& source, const WwBaseState& state)
{
    // A machine that is off reports nothing about its flags and counters.
    if (state.currentState == 0)
        return;
    // wwStateConditions builds the list from the machine name and state; it is emitted under this
    // record's source.
    emitConditions(timestamp, machine, source, wwStateConditions(machine, state));
}

void OpcUaToLWMapper::mapIdentification(const QDateTime& timestamp, const QString& machine,
                                        const QString& source,
                                        const WwIdentification& identification)
{
    // An identification gives conditions whatever the machine's state, off included.
    emitConditions(timestamp, machine, source, wwIdentificationConditions(machine, identification));
}

void OpcUaToLWMapper::emitConditions(const QDateTime& timestamp, const QString& machine,
                                     const QString& source, const QList<WwCondition>& conditions)
{
    // Both lists carry the record's timestamp, not the time of emission.
    ConditionDefinitionsV2 definitions;
    definitions.timestamp = timestamp;
    ConditionDatasV2 values;
    values.timestamp = timestamp;

    for (const WwCondition& condition : conditions) {
        // announce is called for each condition. A duplicate id within one record therefore gets
        // its definition once, while each of its values is still sent.
        if (announce(source, condition.definition.id))
            definitions.definitions.append(condition.definition);
        ConditionDataV2 value;
        value.id = condition.definition.id;
        value.value = condition.value;
        values.values.append(value);
    }
    // Trimmed only after the whole record, so its own new ids never push out each other.
    forgetBeyondBound();

    // Each list passes the whole chain before the next is built, so the definitions are known
    // downstream before the first value.
    if (!definitions.definitions.isEmpty())
        emit dataProcessed(timestamp, machine, source, QVariant::fromValue(definitions));
    if (!values.values.isEmpty())
        emit dataProcessed(timestamp, machine, source, QVariant::fromValue(values));
}

bool OpcUaToLWMapper::announce(const QString& source, const QString& id)
{
    // operator[] creates the set for a new source; it never stays empty because the id is inserted
    // right after.
    QSet<QString>& announced = announcedConditions[source];
    if (announced.contains(id))
        return false;
    announced.insert(id);
    // Queue and sets hold the same pairs; forgetBeyondBound relies on that.
    announcedOrder.enqueue(qMakePair(source, id));
    return true;
}

void OpcUaToLWMapper::forgetBeyondBound()
{
    int forgotten = 0;
    // With a bound of 2, a record adding three new ids to an empty memory leaves three queued, and
    // one is dequeued.
    while (announcedOrder.size() > maxAnnouncedConditions) {
        const QPair<QString, QString> oldest = announcedOrder.dequeue();
        const auto set = announcedConditions.find(oldest.first);
        // The find is dereferenced without a check because every queued pair is still in its
        // source's set.
        set->remove(oldest.second);
        // An emptied source is dropped, so sources that stop reporting leave no entry behind.
        if (set->isEmpty())
            announcedConditions.erase(set);
        ++forgotten;
    }

    // One warning when forgetting starts, then the total once a record needs no room. For example,
    // records forgetting 3 and then 2 ids warn once, and the next record that forgets none reports
    // 5.
    if (forgotten > 0) {
        if (forgottenConditions == 0) {
            qCWarning(lcOpcUaToLWMapper)
                << QStringLiteral("More than %1 condition ids announced, forgetting the oldest; "
                                  "their definitions go out again when they come back")
                       .arg(maxAnnouncedConditions);
        }
        forgottenConditions += forgotten;
    } else if (forgottenConditions > 0) {
        qCWarning(lcOpcUaToLWMapper)
            << QStringLiteral("Forgot %1 announced condition ids").arg(forgottenConditions);
        forgottenConditions = 0;
    }
}
