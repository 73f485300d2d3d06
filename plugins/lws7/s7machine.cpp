/*
 * Polls one PLC for its state, its operating data and its condition, maintenance and notification
 * blocks, and publishes what changed. loadConfig reads the map into staticMachine and registers
 * the parts with the reader's schedule in a fixed order: state, operating data, conditions,
 * maintenances, notifications. readPart relies on that order to map a part index back to its
 * block. init publishes the static data, connects and starts each readable part. pollDue then lets
 * the reader run the due reads and rearms a single-shot timer. lastValues holds what was last
 * published, so only changes go out.
 */
#include "plugins/lws7/s7machine.h"

#include "plugins/lws7/s7clientlink.h"
#include "plugins/lws7/s7definitions.h"
#include "plugins/lws7/s7descriptionreader.h"
#include "plugins/lws7/s7values.h"

#include "datasets/generalv1.h"
#include "datasets/maintenance.h"
#include "datasets/notifications.h"
#include "datasets/statev1.h"
#include "outsidetext/outsidetext.h"

#include "s7buffer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// These are the sizes of the fixed parts: a 2-byte state and six 4-byte counters for operating
// data, 24 bytes.
constexpr int c_stateBytes = 2;
constexpr int c_opDataBytes = 24;

// QDeadlineTimer::current() is monotonic, so a change of the wall clock doesn't move the schedule.
qint64 monotonicMs()
{
    return QDeadlineTimer::current().deadline();
}

// A log text about a block: its DB, offset and size filled in, further placeholders kept.
QString blockText(const char* format, int db, int offset, int size)
{
    // Each arg fills the lowest remaining placeholder, so a format with %4 keeps it for the error
    // text that is filled in later.
    return QString::fromLatin1(format).arg(db).arg(offset).arg(size);
}

const uint8_t* bytes(const QByteArray& buffer)
{
    return reinterpret_cast<const uint8_t*>(buffer.constData());
}

} // namespace

// The reader's log callback passes its type straight into log, so both enums must agree in value.
static_assert(int(S7Machine::E_Debug) == int(S7PartReader::E_Debug) &&
                  int(S7Machine::E_Warning) == int(S7PartReader::E_Warning) &&
                  int(S7Machine::E_Info) == int(S7PartReader::E_Info) &&
                  int(S7Machine::E_Account) == int(S7PartReader::E_Account),
              "the reader's lines go out with the poller's log types");

S7Machine::S7Machine(const QString& ip, int rack, int slot, QStringList languages, QObject* parent)
    : QObject(parent), ip(ip), rack(rack), slot(slot),
      link(std::make_unique<S7ClientLink>(ip, rack, slot)),
      reader(std::make_unique<S7PartReader>(
          link.get(), monotonicMs,
          [this](int type, const QString& message, const LogPlace& place) {
              // The reader's lines carry a LogPlace and go out through this poller's log.
              log(type, message, place);
          })),
      pollTimer(new QTimer(this)), languages(std::move(languages)), typeSizes(lwS7TypeSizes())
{
    // The timer is single-shot because pollDue rearms it with the wait to the next due part, so
    // the period follows the schedule.
    pollTimer->setSingleShot(true);
    // The parts' ticks are the schedule's; a coarse timer would move each by up to 5 %.
    pollTimer->setTimerType(Qt::PreciseTimer);
    connect(pollTimer, &QTimer::timeout, this, &S7Machine::pollDue);
    // sendLog carries it to the plug-in's thread.
    qRegisterMetaType<LogPlace>();
}

S7Machine::~S7Machine() = default;

void S7Machine::setClock(std::function<qint64()> monotonicMs)
{
    // init reads this clock to start the parts, so a clock set after init mixes two time bases.
    reader->setClock(std::move(monotonicMs));
}

bool S7Machine::loadConfig(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log(E_Warning, QStringLiteral("Can't open %1").arg(path));
        return false;
    }
    // A failed open or parse returns before the schedule is rebuilt.
    const bool parsed = parseXml(file);
    file.close();
    if (!parsed) {
        log(E_Warning, QStringLiteral("Can't parse %1").arg(path));
        return false;
    }

    // The parts as the lines about them name them.
    const auto where = [](const QString& part, int db, int offset, int size) {
        return QStringLiteral("%1 (DB%2, offset %3, %4 bytes)")
            .arg(part)
            .arg(db)
            .arg(offset)
            .arg(size);
    };
    S7PartSchedule& schedule = reader->schedule();
    // The schedule starts empty, so loading again doesn't add parts twice; the addPart order below
    // gives the indices that readPart decodes.
    schedule = S7PartSchedule();
    schedule.addPart(where(QStringLiteral("State"), staticMachine.stateDb,
                           staticMachine.stateOffset, c_stateBytes),
                     staticMachine.stateRefresh);
    schedule.addPart(where(QStringLiteral("Operating data"), staticMachine.opDataDb,
                           staticMachine.opDataOffset, c_opDataBytes),
                     staticMachine.opDataRefresh);
    // kind carries %1, which is filled with the block's index in its list, for example "Condition
    // block 0".
    const auto addBlocks = [&](const QString& kind, const auto& blocks) {
        for (int i = 0; i < blocks.size(); ++i) {
            const auto& block = blocks.at(i);
            schedule.addPart(where(kind.arg(i), block.db, block.offset, block.size), block.refresh);
        }
    };
    addBlocks(QStringLiteral("Condition block %1"), staticMachine.conditions);
    addBlocks(QStringLiteral("Maintenance block %1"), staticMachine.maintenances);
    addBlocks(QStringLiteral("Notification block %1"), staticMachine.notifications);
    return true;
}

bool S7Machine::parseXml(QFile& file)
{
    staticMachine = lwS7StaticMachine();
    return readS7MachineDescription(
        &file, typeSizes, [this](int type, const QString& message) { log(type, message); },
        &staticMachine);
}

int S7Machine::parseNotificationType(QString& word)
{
    return parseS7NotificationType(
        word, [this](int type, const QString& message) { log(type, message); });
}

E_ConditionDatatypeV1 S7Machine::conditionDatatype(E_S7Datatype datatype) const
{
    return s7ConditionDatatype(datatype);
}

void S7Machine::init()
{
    // Later calls are ignored, so the parts are started and the connection is made once.
    if (initialised)
        return;
    initialised = true;
    sendStaticData();
    connectS7();

    S7PartSchedule& schedule = reader->schedule();
    const qint64 now = reader->clockMs();
    const auto startPart = [&](int part, int db, int size, const QString& what) {
        // A part with a negative refresh is never polled, and no warning is logged for it.
        if (schedule.refresh(part) < 0)
            return;
        // A part that holds nothing or names no data block would fail every read and disconnect
        // the PLC's other parts with it, so it is never read.
        if (size <= 0) {
            log(E_Warning, QStringLiteral("%1 holds no values and is never read.").arg(what));
            return;
        }
        if (db < 0) {
            log(E_Warning, QStringLiteral("%1 names no data block and is never read.").arg(what));
            return;
        }
        // Every part starts at the same clock reading, now.
        schedule.poll(part, now);
    };
    startPart(c_statePart, staticMachine.stateDb, c_stateBytes, QStringLiteral("State"));
    startPart(c_opDataPart, staticMachine.opDataDb, c_opDataBytes,
              QStringLiteral("Operating data"));
    for (int i = 0; i < staticMachine.maintenances.size(); ++i)
        startPart(maintenancePart(i), staticMachine.maintenances.at(i).db,
                  staticMachine.maintenances.at(i).size,
                  QStringLiteral("Maintenance block %1").arg(i));
    for (int i = 0; i < staticMachine.conditions.size(); ++i)
        startPart(conditionPart(i), staticMachine.conditions.at(i).db,
                  staticMachine.conditions.at(i).size, QStringLiteral("Condition block %1").arg(i));
    for (int i = 0; i < staticMachine.notifications.size(); ++i)
        startPart(notificationPart(i), staticMachine.notifications.at(i).db,
                  staticMachine.notifications.at(i).size,
                  QStringLiteral("Notification block %1").arg(i));
    // Reads whatever is due at once and arms the timer for the rest.
    pollDue();
}

void S7Machine::pollDue()
{
    // readDue calls readPart for each due part and returns the wait to the next one; a negative
    // wait leaves the timer off.
    const qint64 wait = reader->readDue([this](int part) { readPart(part); });
    // Once the link reports stopping, the timer is not rearmed and polling ends after this round.
    if (wait >= 0 && !link->stopping())
        pollTimer->start(int(std::min<qint64>(wait, std::numeric_limits<int>::max())));
}

void S7Machine::readPart(int part)
{
    if (part == c_statePart) {
        readState();
        return;
    }
    if (part == c_opDataPart) {
        readOperatingData();
        return;
    }
    // Blocks follow the two fixed parts in the order loadConfig added them. With 2 conditions and
    // 3 maintenances, block 4 is maintenance 2 and block 5 is notification 0.
    const int block = part - c_firstBlockPart;
    const int maintenances = int(staticMachine.maintenances.size());
    const int conditions = int(staticMachine.conditions.size());
    if (block < conditions)
        readConditionValues(block);
    else if (block < conditions + maintenances)
        readMaintenaceValues(block - conditions);
    else
        readNotifications(block - conditions - maintenances);
}

bool S7Machine::connectS7()
{
    return reader->connect();
}

bool S7Machine::readBlock(int part, int db, int offset, int size, const QString& reading,
                          const QString& failure, QByteArray* buffer)
{
    return reader->read(part, db, offset, size, reading, failure, buffer);
}

void S7Machine::readState()
{
    const int db = staticMachine.stateDb;
    const int offset = staticMachine.stateOffset;
    QByteArray buffer;
    // The state's failure text keeps %3 unfilled for the error.
    if (!readBlock(c_statePart, db, offset, c_stateBytes,
                   QStringLiteral("Reading state from DB%1 with offset %2").arg(db).arg(offset),
                   QStringLiteral("Couldn't read state from DB%1 with offset %2 and size 2: %3")
                       .arg(db)
                       .arg(offset),
                   &buffer))
        return;
    StateV1 state;
    // When getIntAt yields no value, state 0 is published.
    state.state = s7::getIntAt(bytes(buffer), buffer.size(), 0).value_or(0);
    log(E_Debug, QStringLiteral("Read state %1").arg(state.state));
    publish(state);
}

void S7Machine::readOperatingData()
{
    const int db = staticMachine.opDataDb;
    const int offset = staticMachine.opDataOffset;
    QByteArray buffer;
    if (!readBlock(
            c_opDataPart, db, offset, c_opDataBytes,
            QStringLiteral("Reading operating data from DB%1 with offset %2").arg(db).arg(offset),
            blockText("Couldn't read operating data from DB%1 with offset %2 and size %3: %4", db,
                      offset, c_opDataBytes),
            &buffer))
        return;
    // A counter that getUDIntAt can't read is published as 0.
    const auto udint = [&buffer](int pos) {
        return s7::getUDIntAt(bytes(buffer), buffer.size(), pos).value_or(0);
    };
    GeneralV1 general;
    // The first two counters are seconds and are published as hours: 7200 gives 2.0.
    general.opHours = udint(0) / 3600.0;
    general.feedHours = udint(4) / 3600.0;
    general.opPerfQ = udint(8);
    general.opPerfF = udint(12);
    general.opPerfA = udint(16);
    general.opPerfV = udint(20);
    publish(general);
}

void S7Machine::readNotifications(int index)
{
    // An index outside the map reads nothing.
    if (index < 0 || index >= staticMachine.notifications.size())
        return;
    const auto& block = staticMachine.notifications.at(index);
    QByteArray buffer;
    if (!readBlock(notificationPart(index), block.db, block.offset, block.size,
                   blockText("Read notifications from DB%1 with offset %2 and size %3.", block.db,
                             block.offset, block.size),
                   blockText("Couldn't read notifications from DB%1 with offset %2 and size %3: %4",
                             block.db, block.offset, block.size),
                   &buffer))
        return;

    const QDateTime time = QDateTime::currentDateTime();
    // Without a preferred language no bit can be matched to a text.
    const auto texts = languages.isEmpty() ? QMap<qint32, lwS7StaticNotificationText>()
                                           : block.texts.value(languages.first());
    // These are the bits seen set at this block's earlier reads; only the bits that changed are
    // published.
    auto& active = lastValues.activeNotifications[index];
    // Bit n is bit n % 8 of byte n / 8, for example bit 13 is bit 5 of byte 1.
    for (int n = 0; n < buffer.size() * 8; ++n) {
        const auto text = texts.constFind(n);
        if (text == texts.cend())
            continue;
        const bool set = s7::getBitAt(bytes(buffer), buffer.size(), n / 8, n % 8).value_or(false);
        if (set && !active.contains(n)) {
            log(E_Debug, QStringLiteral("Found new notification at offset %1").arg(n));
            active.insert(n);
            NotificationsAddV1 added;
            // The bit number is the notification's id, so a later removal matches the earlier add.
            added.id = QString::number(n);
            added.time = time;
            added.type = text->type;
            added.message = text->text;
            added.messageCode = text->code;
            added.contextInfo = QStringLiteral("");
            added.familyPath = QStringLiteral("");
            publish(added);
        } else if (!set && active.contains(n)) {
            log(E_Debug, QStringLiteral("Found removed notification at offset %1").arg(n));
            active.remove(n);
            NotificationsRemoveV1 removed;
            removed.id = QString::number(n);
            removed.time = time;
            publish(removed);
        }
    }
}

void S7Machine::sendStaticData()
{
    // All notifications are removed before the first reads, which then publish every set bit as an
    // add.
    NotificationsRemoveAllV1 removeAll;
    removeAll.time = QDateTime::currentDateTime();
    publish(removeAll);
    sendConditionDefinitions();
}

QString S7Machine::getTranslatedDefinition(const QMap<QString, QString>& texts, QString label)
{
    // The first preferred language, in list order, that has a text wins.
    for (const QString& language : qAsConst(languages)) {
        const auto text = texts.constFind(language);
        if (text != texts.cend())
            return *text;
    }
    // The label holds the item's ID from the map, the fallback a language code from it.
    if (texts.isEmpty()) {
        log(E_Debug, QStringLiteral("No translation for %1.").arg(boundedOutside(label)));
        return QString();
    }
    log(E_Warning, QStringLiteral("No translation for %1. Falling back to %2.")
                       .arg(boundedOutside(label), boundedOutside(texts.firstKey())));
    return texts.first();
}

void S7Machine::sendConditionDefinitions()
{
    // translate lets the definitions be built without knowing the language list.
    const auto translate = [this](const QMap<QString, QString>& texts, const QString& label) {
        return getTranslatedDefinition(texts, label);
    };
    for (int b = 0; b < staticMachine.conditions.size(); ++b)
        publish(s7ConditionDefinitions(staticMachine.conditions.at(b), b, translate));
}

void S7Machine::sendMaintenanceDefinitions()
{
    const auto translate = [this](const QMap<QString, QString>& texts, const QString& label) {
        return getTranslatedDefinition(texts, label);
    };
    for (int b = 0; b < staticMachine.maintenances.size(); ++b)
        publish(s7MaintenanceDefinitions(staticMachine.maintenances.at(b), b, translate));
}

void S7Machine::readMaintenaceValues(int index)
{
    if (index < 0 || index >= staticMachine.maintenances.size())
        return;
    // The block is taken by reference because the warning, critical and unit read from the PLC
    // overwrite the map's definitions.
    auto& block = staticMachine.maintenances[index];
    QByteArray buffer;
    if (!readBlock(
            maintenancePart(index), block.db, block.offset, block.size,
            QStringLiteral("Reading %1 maintenance values from DB%2 with offset %3")
                .arg(block.definitions.size())
                .arg(block.db)
                .arg(block.offset),
            blockText("Couldn't read maintenance values from DB%1 with offset %2 and size %3: %4",
                      block.db, block.offset, block.size),
            &buffer))
        return;

    bool definitionsChanged = false;
    QList<int> changed;
    auto& last = lastValues.maintenances[quint32(index)];
    for (int n = 0; n < block.definitions.size(); ++n) {
        // Record n starts at n * c_maintenanceRecordBytes; a record that yields no value ends the
        // loop, and the earlier records stay.
        const auto record =
            decodeMaintenanceRecord(bytes(buffer), buffer.size(), n * c_maintenanceRecordBytes);
        if (!record)
            break;
        log(E_Debug, QStringLiteral("Read value %1 for maintenance component %2")
                         .arg(QString::number(double(record->actual), 'g', 6))
                         .arg(n));
        log(E_Debug, QStringLiteral("Read totalvalue %1 for maintenance component %2")
                         .arg(QString::number(double(record->total), 'g', 6))
                         .arg(n));
        const lwS7MaintenanceUnit unit = maintenanceUnit(record->unitCode);
        // An unknown unit is warned about on every read and is still scaled with the unit's
        // factor.
        if (!unit.known)
            log(E_Warning,
                QStringLiteral("Don't know how to deal with unit %1").arg(record->unitCode));
        const quint32 warning = scaleMaintenanceValue(record->warning, unit.factor);
        const quint32 critical = scaleMaintenanceValue(record->critical, unit.factor);
        const float actual = float(scaleMaintenanceValue(record->actual, unit.factor));
        const float total = float(scaleMaintenanceValue(record->total, unit.factor));

        auto& definition = block.definitions[n];
        // Definitions are published only when a limit or the unit differs from the last known
        // values; the whole list of every block is then published.
        if (warning != definition.warning || critical != definition.critical ||
            unit.unit != definition.unit || unit.unitCode != definition.unitCode) {
            definition.warning = warning;
            definition.critical = critical;
            definition.unit = unit.unit;
            definition.unitCode = unit.unitCode;
            definitionsChanged = true;
        }
        lwS7Maintenance& values = last[n];
        // The values are compared exactly, so any change in a scaled value is published.
        if (actual != values.value || total != values.total) {
            values.value = actual;
            values.total = total;
            changed.append(n);
        }
    }

    // Definitions are published before the values read with them.
    if (definitionsChanged)
        sendMaintenanceDefinitions();
    if (changed.isEmpty())
        return;
    MaintenanceDatasV1 datas;
    datas.timestamp = QDateTime::currentDateTime();
    // Only the changed items go out, all under one timestamp.
    for (int n : qAsConst(changed)) {
        MaintenanceDataV1 data;
        data.id = s7ItemId(block.definitions.at(n).id, index, n);
        data.actual = last.value(n).value;
        data.total = last.value(n).total;
        datas.values.append(data);
    }
    publish(datas);
}

void S7Machine::readConditionValues(int index)
{
    if (index < 0 || index >= staticMachine.conditions.size())
        return;
    const auto& block = staticMachine.conditions.at(index);
    QByteArray buffer;
    if (!readBlock(
            conditionPart(index), block.db, block.offset, block.size,
            QStringLiteral("Reading %1 condition values from DB%2 with offset %3")
                .arg(block.definitions.size())
                .arg(block.db)
                .arg(block.offset),
            blockText("Couldn't read condition values from DB%1 with offset %2 and size %3: %4",
                      block.db, block.offset, block.size),
            &buffer))
        return;

    QList<int> changed;
    auto& last = lastValues.conditions[quint32(index)];
    // Each definition's value is rendered as text and compared with the text last published, so
    // any change in the rendering goes out.
    for (int n = 0; n < block.definitions.size(); ++n) {
        const auto& definition = block.definitions.at(n);
        log(E_Debug, QStringLiteral("Parsing condition %1 from offset %2")
                         .arg(n)
                         .arg(qint64(block.offset) + definition.offset));
        bool supported = true;
        const QString text =
            conditionValueText(definition, bytes(buffer), buffer.size(), &supported);
        // An unsupported datatype is warned about on every read, and its text is still stored and
        // compared.
        if (!supported)
            log(E_Warning, QStringLiteral("Not supported datatype: %1").arg(definition.datatype));
        // A CHAR or STRING value is text from the PLC, up to a whole data block of it.
        log(E_Debug, QStringLiteral("Read value %1 for condition component %2")
                         .arg(boundedOutside(text), QString::number(n)));
        if (text != last.value(n)) {
            last.insert(n, text);
            changed.append(n);
        }
    }
    if (changed.isEmpty())
        return;
    ConditionDatasV2 datas;
    datas.timestamp = QDateTime::currentDateTime();
    for (int n : qAsConst(changed)) {
        ConditionDataV2 data;
        data.id = s7ItemId(block.definitions.at(n).id, index, n);
        // Condition values go out as text in a QVariant, whatever their PLC datatype.
        data.value = QVariant(last.value(n));
        datas.values.append(data);
    }
    publish(datas);
}
