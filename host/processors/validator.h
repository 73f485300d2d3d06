#pragma once

#include "datasets/conditions.h"
#include "pluginapi/plugininterfaces.h"
#include "machinerecency.h"

#include <QMap>
#include <QObject>

// Drops datasets that break the rules of their record type and repairs two gaps: a missing
// maintenance unit code and condition values that arrive as text.
class Validator : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(Validator)

public:
    explicit Validator(QObject* parent = nullptr);
    ~Validator() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

    // Machines whose condition types are kept at most.
    void setMachineLimit(int machines) { typedMachines.setLimit(machines); }

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    using Check = bool (Validator::*)(const QString& machine, QString& reason,
                                      const QVariant& data);
    using Fix = QVariant (Validator::*)(const QString& machine, QString& reason, bool& modified,
                                        const QVariant& data);

    bool checkStateV1(const QString& machine, QString& reason, const QVariant& data);
    bool checkNotificationsAddV1(const QString& machine, QString& reason, const QVariant& data);
    bool checkNotificationsRemoveV1(const QString& machine, QString& reason, const QVariant& data);
    bool checkNotificationsRemoveAllV1(const QString& machine, QString& reason,
                                       const QVariant& data);
    bool checkConditionDefinitionV2(const QString& machine, QString& reason, const QVariant& data);
    bool checkConditionDefinitionsV2(const QString& machine, QString& reason, const QVariant& data);

    QVariant fixMaintenanceDefinitionV1(const QString& machine, QString& reason, bool& modified,
                                        const QVariant& data);
    QVariant fixMaintenanceDefinitionsV1(const QString& machine, QString& reason, bool& modified,
                                         const QVariant& data);
    QVariant fixConditionDataV2(const QString& machine, QString& reason, bool& modified,
                                const QVariant& data);
    QVariant fixConditionDatasV2(const QString& machine, QString& reason, bool& modified,
                                 const QVariant& data);

    QMap<QString, Check> checks;
    QMap<QString, Fix> fixers;
    // Filled by the condition definitions that pass; a value is typed only after its definition.
    // Bounded by the machines: those seen least recently are forgotten beyond the bound.
    QMap<QString, QMap<QString, E_ConditionDatatypeV1>> conditionDatatypes;
    MachineRecency typedMachines;
};
