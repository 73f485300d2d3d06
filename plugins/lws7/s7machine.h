#pragma once

// The poller of one S7 PLC: reads the data blocks its map names on timers of its own, on a
// thread of its own, and publishes what it reads as dataset records.

#include "plugins/lws7/s7machinedescription.h"
#include "plugins/lws7/s7partschedule.h"

#include "datasets/conditions.h"
#include "host/logplace.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>

class QFile;
class QTimer;
class TS7Client;

// Last scaled actual and total value of one maintenance item.
struct lwS7Maintenance
{
    float value = 0;
    float total = 0;
};
// Component index to its last figures / last value text.
using lwS7LastMaintenances = QMap<qint32, lwS7Maintenance>;
using lwS7LastConditions = QMap<qint32, QString>;

// What the poller read last; kept across disconnects for the whole run.
struct lwS7LastValues
{
    QMap<quint32, lwS7LastConditions> conditions;
    QMap<quint32, lwS7LastMaintenances> maintenances;
    // Bit indexes of each notification block that are reported as active.
    QMap<qint32, QSet<qint32>> activeNotifications;
};

class S7Machine : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(S7Machine)

public:
    using s7typeInfo = lwS7TypeInfo;

    // Log type codes of sendLog.
    enum LogType
    {
        E_Debug = 0,
        E_Warning = 1,
        E_Critical = 2,
        E_Info = 4,
        // Added to a type: an account line (the PLC or a part lost or back), which the host's log
        // guard never hides behind other lines.
        E_Account = 0x100
    };

    S7Machine(const QString& ip, int rack, int slot, QStringList languages,
              QObject* parent = nullptr);
    ~S7Machine() override;

    // Reads the data-block map at path and creates the timers (not started).
    bool loadConfig(const QString& path);
    bool parseXml(QFile& file);
    int parseNotificationType(QString& word);
    E_ConditionDatatypeV1 conditionDatatype(E_S7Datatype datatype) const;

    // Picks the text of the first preferred language, else falls back to the smallest language.
    QString getTranslatedDefinition(const QMap<QString, QString>& texts, QString label);

    // Test seam: the monotonic clock in milliseconds that spaces connects that keep failing and
    // times each read.
    void setClock(std::function<qint64()> monotonicMs) { clock = std::move(monotonicMs); }

    const lwS7StaticMachine& description() const { return staticMachine; }
    // The interval each timer runs at from its next tick: state, operating data, then condition,
    // maintenance and notification blocks (-2 for a timer that does not exist).
    QList<int> timerIntervals() const;

signals:
    void publishDataset(QVariant packetStruct);
    // place: where the line was made, so the plug-in writes it there (see LogPlace).
    void sendLog(int type, QString msg, LogPlace place);

public slots:
    void init();
    void readState();
    void readOperatingData();
    void readMaintenaceValues(int index);
    void readConditionValues(int index);
    void readNotifications(int index);

public:
    bool connectS7();
    void sendStaticData();
    void sendMaintenanceDefinitions();

private:
    template <typename Record> void publish(const Record& record)
    {
        emit publishDataset(QVariant::fromValue(record));
    }
    void log(int type, const QString& message, LogPlace place = LogPlace::here())
    {
        emit sendLog(type, message, place);
    }
    // True when the owner asked the poller's thread to end: no new PLC call is started.
    bool stopping() const;
    // Connects if need be, logs reading and reads size bytes of db from offset for the part of
    // the schedule. On failure logs failure (its last placeholder takes the client's error
    // text), disconnects and returns false; a block of no bytes is never read. Afterwards the
    // part's timer runs at the part's interval (see S7PartSchedule).
    bool readBlock(int part, int db, int offset, int size, const QString& reading,
                   const QString& failure, QByteArray* buffer);
    // Notes what the read's result says about the connection.
    void noteConnection(int result);
    // The timer of a part of the schedule, or null.
    QTimer* timerOf(int part) const;
    // Gives the part's timer the part's interval. A longer one waits for the part's own tick
    // (ownTick), so that another part's failure never pushes a read further away; a shorter
    // one is taken at once where it brings the read sooner.
    void reschedule(int part, bool ownTick);
    void rescheduleAll();
    int conditionPart(int index) const { return c_firstBlockPart + index; }
    int maintenancePart(int index) const
    {
        return c_firstBlockPart + int(staticMachine.conditions.size()) + index;
    }
    int notificationPart(int index) const
    {
        return maintenancePart(int(staticMachine.maintenances.size())) + index;
    }
    void sendConditionDefinitions();

    bool initialised = false;
    // The last read succeeded, so a connection found ended since was ended by the PLC as a
    // matter of course.
    bool routineReconnect = false;
    QString ip;
    qint32 rack;
    qint32 slot;
    std::unique_ptr<TS7Client> client;
    QTimer* stateTimer = nullptr;
    QTimer* opDataTimer = nullptr;
    QList<QTimer*> maintenanceTimers;
    QList<QTimer*> conditionTimers;
    QList<QTimer*> notificationTimers;
    QStringList languages;
    lwS7StaticMachine staticMachine;
    lwS7LastValues lastValues;
    QMap<E_S7Datatype, s7typeInfo> typeSizes;
    // Every part of the map, in the order of timerIntervals().
    S7PartSchedule schedule;
    std::function<qint64()> clock;

    static constexpr int c_statePart = 0;
    static constexpr int c_opDataPart = 1;
    static constexpr int c_firstBlockPart = 2;
};
