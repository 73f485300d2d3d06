#pragma once

#include "pluginapi/plugininterfaces.h"
#include "machinerecency.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <functional>

// Thins out the stream: drops repeats, gathers condition and maintenance elements per machine
// and sends only the changed ones at most every waitTime, and holds the latest operating data
// until the timer releases it. Written for nested calls: a target that processes events while
// it waits lets datasets and this processor's own timer re-enter it during an emission. What it
// keeps per machine is bounded: beyond the bound, the machine seen least recently is forgotten,
// its pending lists and operating data sent at once, so its next datasets pass as new.
class Limit : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(Limit)

public:
    struct PendingEntry
    {
        bool pending = false;
        QVariant data;
    };

    explicit Limit(QObject* parent = nullptr);
    ~Limit() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

    // The source of "now"; tests put a clock of their own here to drive time without waiting.
    void setClock(std::function<QDateTime()> clock);
    // Machines whose datasets are kept at most.
    void setMachineLimit(int machines) { recency.setLimit(machines); }
    int machinesKept() const { return recency.size(); }

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

    void doConditionDefinitions();
    void doConditionValues();
    void doMaintenanceDefinitions();
    void doMaintenanceValues();
    void doOperatingData();

private:
    using PendingStore = QMap<QString, QMap<QString, PendingEntry>>;
    using ListBuilder = std::function<QVariant(const QDateTime& now, const QVariantList& records)>;

    QDateTime now() const;
    bool waitPending(const QDateTime& lastSent, const QDateTime& current) const;
    template <typename Element>
    void gatherAndSend(PendingStore& store, void (Limit::*send)(), const QString& machine,
                       const QList<Element>& elements, bool single);
    bool gather(PendingStore& store, const QString& machine, const QString& id,
                const QVariant& record, const QVariant& emptyRecord);
    void sendStep(PendingStore& store, QMap<QString, QDateTime>& lastSent,
                  const QString& heldBackText, const ListBuilder& buildList);
    void holdOperatingData(const QString& machine, const QVariant& data);
    // Takes everything kept for the machine out and sends what was still pending.
    void forget(const QString& machine);

    QMap<QString, QMap<int, QVariant>> lastValues;
    QTimer timer;
    quint32 waitTime = 30000;
    quint32 keepAliveTime = 10000;
    PendingStore conditionDefinitions;
    QMap<QString, QDateTime> conditionDefinitionsSent;
    PendingStore conditionValues;
    QMap<QString, QDateTime> conditionValuesSent;
    PendingStore maintenanceDefinitions;
    QMap<QString, QDateTime> maintenanceDefinitionsSent;
    PendingStore maintenanceValues;
    QMap<QString, QDateTime> maintenanceValuesSent;
    QMap<QString, QDateTime> lastStateSent;
    QMap<QString, PendingEntry> operatingData;

    std::function<QDateTime()> clock;
    MachineRecency recency;
};
