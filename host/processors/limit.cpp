/*
 * Limits what a machine sends: a dataset equal to the last one of its type for that machine is
 * dropped, except a state dataset, which passes again once keepAliveTime has run out. Condition
 * and maintenance records are gathered per machine and id into pending stores. A single shared
 * timer sends each store as one list per machine, at most once per waitTime. The latest operating
 * data per machine is held until a timer tick releases it. Other types pass through. The recency
 * member calls forget for a machine, which sends that machine's pending lists and clears
 * everything kept for it; the destructor counts what is still pending when it stops.
 */
#include "limit.h"

#include "datasets/datasets.h"
#include "pluginapi/accountlines.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>

#include <climits>
#include <limits>

namespace {

// Also handed to the recency member, which logs under it.
Q_LOGGING_CATEGORY(lcLimit, "limit")

const QString c_source = QStringLiteral("Limiter");

// Turns each variant back into Element with value<Element>(), so the records must hold that type.
// Two ConditionDataV2 records, for example, give one ConditionDatasV2 with two values.
template <typename List, typename Element>
QVariant listOf(const QDateTime& timestamp, const QVariantList& records,
                QList<Element> List::*elements)
{
    List list;
    list.timestamp = timestamp;
    for (const QVariant& record : records) {
        (list.*elements).append(record.value<Element>());
    }
    return QVariant::fromValue(list);
}

// An absent key gives the default; a present value that can't be parsed or is above 4294967295
// gives 0 with a warning. "-1", for example, fails to parse and becomes 0.
quint32 readMilliseconds(const QVariantMap& section, const QString& key, quint32 absent)
{
    if (!section.contains(key)) {
        return absent;
    }
    // Read wider than 32 bits: a narrower read cuts a too large value down to some other
    // number instead of failing.
    bool ok = false;
    const qulonglong value = section.value(key).toULongLong(&ok);
    if (!ok || value > std::numeric_limits<quint32>::max()) {
        qCWarning(lcLimit) << QStringLiteral("Couldn't parse %1").arg(key);
        return 0;
    }
    return quint32(value);
}

} // namespace

// The recency callback is the only place shown that calls forget.
Limit::Limit(QObject* parent)
    : QObject(parent),
      recency(lcLimit(), QStringLiteral("the datasets kept for"),
              QStringLiteral("; their pending lists are sent now and their next datasets pass "
                             "as new"),
              [this](const QString& machine) { forget(machine); })
{
    // A coarse timer may fire a little early, and a list due at that expiry would then wait
    // for the next one.
    timer.setTimerType(Qt::PreciseTimer);
    // Qt calls slots in the order they were connected, so on each tick condition definitions leave
    // before condition values, and maintenance definitions before maintenance values.
    connect(&timer, &QTimer::timeout, this, &Limit::doConditionDefinitions);
    connect(&timer, &QTimer::timeout, this, &Limit::doConditionValues);
    connect(&timer, &QTimer::timeout, this, &Limit::doMaintenanceDefinitions);
    connect(&timer, &QTimer::timeout, this, &Limit::doMaintenanceValues);
    connect(&timer, &QTimer::timeout, this, &Limit::doOperatingData);
}

Limit::~Limit()
{
    // What the timer would still have sent leaves with no one at the stop: it is counted, so that
    // no value read goes unseen.
    int datasets = 0;
    QSet<QString> machines;
    const auto held = [&](const QString& machine) {
        ++datasets;
        machines.insert(machine);
    };
    // Only entries still marked pending count. A machine pending in two stores adds two datasets
    // but only one machine.
    for (const PendingStore* store :
         {&conditionDefinitions, &conditionValues, &maintenanceDefinitions, &maintenanceValues}) {
        for (auto machine = store->cbegin(); machine != store->cend(); ++machine) {
            if (std::any_of(machine->cbegin(), machine->cend(),
                            [](const PendingEntry& entry) { return entry.pending; }))
                held(machine.key());
        }
    }
    for (auto machine = operatingData.cbegin(); machine != operatingData.cend(); ++machine) {
        if (machine->pending)
            held(machine.key());
    }
    if (datasets > 0) {
        qCAccountWarning(lcLimit) << QStringLiteral("Stopping with %1 datasets of %2 machines held "
                                                    "back for the next send and not sent; they "
                                                    "are lost")
                                         .arg(datasets)
                                         .arg(machines.size());
    }
}

bool Limit::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared)
{
    Q_UNUSED(shared)
    const QVariantMap section =
        configuration ? configuration->value(QStringLiteral("limit")).toMap() : QVariantMap();
    waitTime = readMilliseconds(section, QStringLiteral("waitTime"), 30000);
    keepAliveTime = readMilliseconds(section, QStringLiteral("keepAliveTime"), 10000);

    // QTimer takes an int; a longer wait runs at the longest interval it can hold.
    timer.setInterval(int(qMin<quint32>(waitTime, INT_MAX)));
    // With waitTime 0, no timer runs; waitPending is then always false, so a changed record is
    // sent straight from gatherAndSend.
    if (waitTime != 0) {
        timer.start();
    } else {
        timer.stop();
    }
    return true;
}

QString Limit::getPluginName()
{
    return QStringLiteral("Limit");
}

unsigned int Limit::getPriority()
{
    return 1000;
}

void Limit::setClock(std::function<QDateTime()> newClock)
{
    // An empty function makes now() fall back to the system clock.
    clock = std::move(newClock);
}

QDateTime Limit::now() const
{
    return clock ? clock() : QDateTime::currentDateTime();
}

// True while fewer than waitTime ms have passed since the last send. With waitTime 30000 and a
// last send at 10:00:00, a step at 10:00:20 holds the data back, and one at 10:00:30 sends it. A
// machine never sent to never waits.
bool Limit::waitPending(const QDateTime& lastSent, const QDateTime& current) const
{
    if (!lastSent.isValid()) {
        return false;
    }
    // A clock set back gives a negative span; holding data for the size of the jump would
    // only delay it, so that counts as a wait that has passed.
    const qint64 elapsed = lastSent.msecsTo(current);
    return elapsed >= 0 && elapsed < qint64(waitTime);
}

void Limit::processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                        const QVariant& data)
{
    const int type = data.userType();
    const int stateType = qMetaTypeId<StateV1>();
    // Only spans are measured here, and the time in UTC saves a time-zone lookup per dataset.
    const QDateTime current = clock ? clock() : QDateTime::currentDateTimeUtc();

    // Every arriving dataset is reported here, dropped duplicates included.
    recency.seen(machine);
    const auto machineValues = lastValues.constFind(machine);
    if (machineValues != lastValues.cend()) {
        const auto last = machineValues->constFind(type);
        // With keepAliveTime 10000, an equal state after 4 s is dropped and one after 12 s passes
        // and restarts the span. A keepAliveTime of 0 lets every equal state pass.
        if (last != machineValues->cend() && datasetsEqual(*last, data)) {
            if (type != stateType) {
                return;
            }
            const QDateTime lastSent = lastStateSent.value(machine);
            if (lastSent.isValid()) {
                const qint64 elapsed = lastSent.msecsTo(current);
                if (elapsed >= 0 && elapsed < qint64(keepAliveTime)) {
                    return;
                }
            }
        }
    }
    // Updated only for datasets that get this far, so the keep-alive span counts from the last
    // state that passed.
    lastValues[machine][type] = data;
    if (type == stateType) {
        lastStateSent[machine] = current;
    }

    // List types gather every element; single types pass a one-element list, marked as single.
    if (type == qMetaTypeId<ConditionDefinitionsV2>()) {
        gatherAndSend(conditionDefinitions, &Limit::doConditionDefinitions, machine,
                      data.value<ConditionDefinitionsV2>().definitions, false);
    } else if (type == qMetaTypeId<ConditionDefinitionV2>()) {
        gatherAndSend<ConditionDefinitionV2>(conditionDefinitions, &Limit::doConditionDefinitions,
                                             machine, {data.value<ConditionDefinitionV2>()}, true);
    } else if (type == qMetaTypeId<ConditionDatasV2>()) {
        gatherAndSend(conditionValues, &Limit::doConditionValues, machine,
                      data.value<ConditionDatasV2>().values, false);
    } else if (type == qMetaTypeId<ConditionDataV2>()) {
        gatherAndSend<ConditionDataV2>(conditionValues, &Limit::doConditionValues, machine,
                                       {data.value<ConditionDataV2>()}, true);
    } else if (type == qMetaTypeId<MaintenanceDefinitionsV1>()) {
        gatherAndSend(maintenanceDefinitions, &Limit::doMaintenanceDefinitions, machine,
                      data.value<MaintenanceDefinitionsV1>().definitions, false);
    } else if (type == qMetaTypeId<MaintenanceDefinitionV1>()) {
        gatherAndSend<MaintenanceDefinitionV1>(maintenanceDefinitions,
                                               &Limit::doMaintenanceDefinitions, machine,
                                               {data.value<MaintenanceDefinitionV1>()}, true);
    } else if (type == qMetaTypeId<MaintenanceDatasV1>()) {
        gatherAndSend(maintenanceValues, &Limit::doMaintenanceValues, machine,
                      data.value<MaintenanceDatasV1>().values, false);
    } else if (type == qMetaTypeId<MaintenanceDataV1>()) {
        gatherAndSend<MaintenanceDataV1>(maintenanceValues, &Limit::doMaintenanceValues, machine,
                                         {data.value<MaintenanceDataV1>()}, true);
    } else if (type == qMetaTypeId<GeneralV1>()) {
        holdOperatingData(machine, data);
    } else {
        // Every other type passes on unchanged, with its own timestamp and source.
        emit dataProcessed(timestamp, machine, source, data);
    }
}

template <typename Element>
void Limit::gatherAndSend(PendingStore& store, void (Limit::*send)(), const QString& machine,
                          const QList<Element>& elements, bool single)
{
    // A default Element is the baseline for a new id, so a first record equal to it counts as
    // unchanged and is not pending.
    const QVariant emptyRecord = QVariant::fromValue(Element());
    bool changed = false;
    for (const Element& element : elements) {
        changed = gather(store, machine, element.id, QVariant::fromValue(element), emptyRecord) ||
                  changed;
    }
    // A single record also triggers the step while it is still pending from an earlier arrival.
    if (single ? store.value(machine).value(elements.first().id).pending : changed) {
        (this->*send)();
    }
}

bool Limit::gather(PendingStore& store, const QString& machine, const QString& id,
                   const QVariant& record, const QVariant& emptyRecord)
{
    // The record is always stored, so the latest one wins. An unchanged record leaves an earlier
    // pending mark as it was, until sendStep clears it.
    PendingEntry& entry = store[machine][id];
    const bool changed = !datasetsEqual(entry.data.isValid() ? entry.data : emptyRecord, record);
    entry.data = record;
    if (changed) {
        entry.pending = true;
    }
    return changed;
}

void Limit::holdOperatingData(const QString& machine, const QVariant& data)
{
    PendingEntry& entry = operatingData[machine];
    // Compared with the held dataset even after it was sent, since the data stays after release.
    if (entry.data.isValid() && datasetsEqual(entry.data, data)) {
        return;
    }
    entry.data = data;
    entry.pending = true;
    // Without a timer nothing would ever release it.
    if (waitTime == 0) {
        doOperatingData();
    }
}

void Limit::forget(const QString& machine)
{
    // Taken out first: sending may bring datasets of the machine again, which start afresh.
    const QDateTime current = now();
    QList<QVariant> lists;
    const auto pending = [&](PendingStore& store, auto build) {
        // take removes all the machine's entries at once; only the pending ones are sent, as a
        // list stamped with the current time.
        const QMap<QString, PendingEntry> entries = store.take(machine);
        QVariantList records;
        for (const PendingEntry& entry : entries) {
            if (entry.pending)
                records.append(entry.data);
        }
        if (!records.isEmpty())
            lists.append(build(current, records));
    };
    pending(conditionDefinitions, [](const QDateTime& time, const QVariantList& records) {
        return listOf(time, records, &ConditionDefinitionsV2::definitions);
    });
    pending(conditionValues, [](const QDateTime& time, const QVariantList& records) {
        return listOf(time, records, &ConditionDatasV2::values);
    });
    pending(maintenanceDefinitions, [](const QDateTime& time, const QVariantList& records) {
        return listOf(time, records, &MaintenanceDefinitionsV1::definitions);
    });
    pending(maintenanceValues, [](const QDateTime& time, const QVariantList& records) {
        return listOf(time, records, &MaintenanceDatasV1::values);
    });
    const PendingEntry held = operatingData.take(machine);
    // Sent as the held dataset itself, not wrapped in a list.
    if (held.pending)
        lists.append(held.data);
    // With this cleared, the machine's next datasets pass as new and its next send step doesn't
    // wait.
    lastValues.remove(machine);
    lastStateSent.remove(machine);
    conditionDefinitionsSent.remove(machine);
    conditionValuesSent.remove(machine);
    maintenanceDefinitionsSent.remove(machine);
    maintenanceValuesSent.remove(machine);
    // Emitted only after all the machine's state is cleared, with this processor as the source.
    for (const QVariant& data : qAsConst(lists))
        emit dataProcessed(current, machine, c_source, data);
}

void Limit::sendStep(PendingStore& store, QMap<QString, QDateTime>& lastSent,
                     const QString& heldBackText, const ListBuilder& buildList)
{
    // Emitting may run this processor again, nested: every entry is looked up afresh and
    // marked sent before the emission, so a record stored meanwhile leaves with a later step.
    const QStringList machines = store.keys();
    for (const QString& machine : machines) {
        // The send time is recorded even when no record turns out to be pending, so such a step
        // also starts a new wait.
        const QDateTime current = now();
        const QDateTime last = lastSent.value(machine);
        if (waitPending(last, current)) {
            qCDebug(lcLimit) << heldBackText.arg(last.toString(), current.toString(),
                                                 QString::number(waitTime));
            continue;
        }
        lastSent.insert(machine, current);

        QVariantList records;
        QMap<QString, PendingEntry>& entries = store[machine];
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (entry->pending) {
                // Cleared before the emission, so a record gathered during a nested run is marked
                // pending again and not lost.
                entry->pending = false;
                records.append(entry->data);
            }
        }
        if (!records.isEmpty()) {
            emit dataProcessed(current, machine, c_source, buildList(current, records));
        }
    }
}

void Limit::doConditionDefinitions()
{
    // In the debug text, %1 is the last send, %2 the current time and %3 waitTime in milliseconds.
    sendStep(conditionDefinitions, conditionDefinitionsSent,
             QStringLiteral("Dropping Condition Definitions since last send was at %1, our "
                            "current time is %2 and we should wait %3ms."),
             [](const QDateTime& time, const QVariantList& records) {
                 return listOf(time, records, &ConditionDefinitionsV2::definitions);
             });
}

void Limit::doConditionValues()
{
    sendStep(conditionValues, conditionValuesSent,
             QStringLiteral("Dropping Condition Values since last send was at %1 our current "
                            "time is %2 and we should wait %3ms."),
             [](const QDateTime& time, const QVariantList& records) {
                 return listOf(time, records, &ConditionDatasV2::values);
             });
}

void Limit::doMaintenanceDefinitions()
{
    sendStep(maintenanceDefinitions, maintenanceDefinitionsSent,
             QStringLiteral("Dropping Maintenace Definitions since last send was at %1, our "
                            "current time is %2 and we should wait %3ms."),
             [](const QDateTime& time, const QVariantList& records) {
                 return listOf(time, records, &MaintenanceDefinitionsV1::definitions);
             });
}

void Limit::doMaintenanceValues()
{
    sendStep(maintenanceValues, maintenanceValuesSent,
             QStringLiteral("Dropping Maintenace Values since last send was at %1, our current "
                            "time is %2 and we should wait %3ms."),
             [](const QDateTime& time, const QVariantList& records) {
                 return listOf(time, records, &MaintenanceDatasV1::values);
             });
}

void Limit::doOperatingData()
{
    // Operating data has no wait of its own: every timer tick releases each pending entry. Keys
    // are copied and each entry is looked up afresh, because an emission may run this processor
    // again.
    const QStringList machines = operatingData.keys();
    for (const QString& machine : machines) {
        const auto entry = operatingData.find(machine);
        if (entry == operatingData.end() || !entry->pending) {
            continue;
        }
        entry->pending = false;
        const QVariant data = entry->data;
        // Stamped with the time of release, not the time the data arrived.
        emit dataProcessed(now(), machine, c_source, data);
    }
}
