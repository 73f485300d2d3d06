#pragma once

// The poller of one S7 PLC: reads the data blocks its map names, each part at its own refresh
// as S7PartReader decides, on a thread of its own, and publishes what it reads as dataset
// records.

#include "plugins/lws7/s7machinedescription.h"
#include "plugins/lws7/s7partreader.h"

#include "datasets/conditions.h"
#include "pluginapi/logplace.h"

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
class S7ClientLink;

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

    // Reads the data-block map at path and lays out its parts (none is read before init()).
    bool loadConfig(const QString& path);
    bool parseXml(QFile& file);
    int parseNotificationType(QString& word);
    E_ConditionDatatypeV1 conditionDatatype(E_S7Datatype datatype) const;

    // Picks the text of the first preferred language, else falls back to the smallest language.
    QString getTranslatedDefinition(const QMap<QString, QString>& texts, QString label);

    // Test seam: the monotonic clock in milliseconds on which the parts are due, connects that
    // keep failing are spaced and each read is timed.
    void setClock(std::function<qint64()> monotonicMs);

    const lwS7StaticMachine& description() const { return staticMachine; }
    // The parts' schedule and the connection's back-off: the parts are the state, the operating
    // data, then the condition, maintenance and notification blocks.
    const S7PartReader& partReader() const { return *reader; }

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
    // Reads the parts that are due and sets the timer to the next.
    void pollDue();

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
    // Reads size bytes of db from offset for the part of the schedule (see S7PartReader::read).
    bool readBlock(int part, int db, int offset, int size, const QString& reading,
                   const QString& failure, QByteArray* buffer);
    void readPart(int part);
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
    QString ip;
    qint32 rack;
    qint32 slot;
    std::unique_ptr<S7ClientLink> link;
    std::unique_ptr<S7PartReader> reader;
    // Fires when the next part is due.
    QTimer* pollTimer = nullptr;
    QStringList languages;
    lwS7StaticMachine staticMachine;
    lwS7LastValues lastValues;
    QMap<E_S7Datatype, s7typeInfo> typeSizes;

    static constexpr int c_statePart = 0;
    static constexpr int c_opDataPart = 1;
    static constexpr int c_firstBlockPart = 2;
};
