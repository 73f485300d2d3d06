#pragma once

#include "datasets/notifications.h"
#include "datasets/woodworking.h"
#include "pluginapi/plugininterfaces.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QVector>

#include <functional>
#include <optional>

struct GeneralV1;
struct StateV1;

// Builds the OPC UA woodworking view of every machine from the Lathewatch datasets that pass
// through it: identification (configured or the machine's own), state with durations and
// counters, last program name, and base events from the notifications. Every dataset is passed
// on unchanged first; what it builds follows with the same timestamp, machine and source. A
// machine that announces it delivers identification or state itself is left to do so.
class LwToOpcUaMapper : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(LwToOpcUaMapper)

public:
    // Milliseconds of a monotonic clock; only differences between readings count.
    using Clock = std::function<qint64()>;

    // A machine that sent nothing for this long is marked offline by the offline check.
    static constexpr qint64 c_offlineAfterMs = 600000;
    // How long a machine's datasets are only passed on while it may still announce what it
    // delivers itself.
    static constexpr qint64 c_capabilitiesGraceMs = 29999;
    // Bounds on what outside input can make this processor keep: machine names come from the
    // datasources, notifications from the machines, and neither has to end.
    static constexpr int c_maxMachines = 4096;
    static constexpr int c_maxActiveNotifications = 1000;

    explicit LwToOpcUaMapper(QObject* parent = nullptr);
    ~LwToOpcUaMapper() override;

    bool init(QMap<QString, QVariant>* settings, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

    // The source of elapsed time for the capability grace period, the offline check and the
    // state durations; tests put a clock of their own here to drive time without waiting.
    void setClock(Clock clock);
    // The timer that runs the offline check, so tests can read how it is set up.
    QTimer* offlineCheckTimer() { return &offlineTimer; }

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

    // Feeds state code 1 to every machine silent for longer than c_offlineAfterMs; run by a
    // timer every c_offlineAfterMs.
    void markOfflineMachines();

private:
    // An elapsed-time timer read from the mapper's clock, so tests can move time.
    class Stopwatch
    {
    public:
        bool isValid() const { return startedAt.has_value(); }
        void start(qint64 now) { startedAt = now; }
        qint64 elapsed(qint64 now) const;
        // The time since the last start, then starts again.
        qint64 restart(qint64 now);

    private:
        std::optional<qint64> startedAt;
    };

    // A stored notification with its place in the arrival order, so the oldest can be told.
    struct ActiveNotification
    {
        NotificationsAddV1 notification;
        quint64 arrival = 0;
    };

    struct MachineData
    {
        WwState state;
        Stopwatch lastSeen;
        Stopwatch errorTimer;
        Stopwatch standbyTimer;
        Stopwatch productionWithoutWorkpieceTimer;
        Stopwatch productionTimer;
        Stopwatch workingTimer;
        std::optional<quint64> machineOnBase;
        std::optional<quint64> powerPresentBase;
        std::optional<quint64> piecesOutBase;
        std::optional<quint64> lengthBase;
        QHash<QString, ActiveNotification> notifications;
        QVector<ActiveNotification> notificationsWithoutId;
        quint64 droppedNotifications = 0;
    };

    qint64 now() const;
    void readIdentificationConfig(QMap<QString, QVariant>* settings);
    MachineData& machineEntry(const QString& machine);
    void forgetLeastRecentMachine();
    bool hasCapability(const QString& machine, quint32 bit) const;
    void handleSoftwareVersion(const QDateTime& timestamp, const QString& machine,
                               const QString& source, const QString& version);

    // State (durations, counters, flags).
    WwState machineState(const QString& machine) const;
    void storeAndEmit(const QDateTime& timestamp, const QString& machine, const QString& source,
                      const WwState& state);
    void handleState(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const StateV1& data);
    void handleOperatingData(const QDateTime& timestamp, const QString& machine,
                             const QString& source, const GeneralV1& data);
    void applyAddedNotification(const QDateTime& timestamp, const QString& machine,
                                const QString& source, qint32 type);
    void applyRemovedNotification(const QDateTime& timestamp, const QString& machine,
                                  const QString& source);
    void applyRemovedAllNotifications(const QDateTime& timestamp, const QString& machine,
                                      const QString& source);
    bool hasActiveNotification(const QString& machine, qint32 type) const;
    bool hasActiveWarning(const QString& machine) const;
    bool hasActiveError(const QString& machine) const;

    // Notifications and events.
    void handleNotificationAdd(const QDateTime& timestamp, const QString& machine,
                               const QString& source, const NotificationsAddV1& notification);
    void handleNotificationRemove(const QDateTime& timestamp, const QString& machine,
                                  const QString& source, const NotificationsRemoveV1& removal);
    void handleNotificationRemoveAll(const QDateTime& timestamp, const QString& machine,
                                     const QString& source);
    void storeNotification(const QString& machine, const NotificationsAddV1& notification);
    void removeNotification(const QString& machine, const NotificationsRemoveV1& removal);
    void reportDroppedNotifications(const QString& machine);
    QString machineLocale(const QString& machine) const;
    WwBaseEventType removalEvent(const NotificationsAddV1& stored) const;

    QHash<QString, MachineData> machines;
    QHash<QString, WwIdentification> identifications;
    QMap<QString, quint32> capabilities;
    QMap<QString, Stopwatch> firstSeen;
    QTimer offlineTimer;
    bool eventPrefixEnabled = false;

    // The configured identifications, so a machine forgotten for room keeps its configured one.
    QHash<QString, WwIdentification> configuredIdentifications;
    quint64 notificationArrivals = 0;
    quint64 forgottenMachines = 0;
    Clock clock;
};
