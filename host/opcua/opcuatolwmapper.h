#pragma once

#include "datasets/woodworking.h"
#include "pluginapi/plugininterfaces.h"

#include <QMap>
#include <QObject>
#include <QPair>
#include <QQueue>
#include <QSet>

struct WwCondition;

// First processor of the chain: replaces the OPC UA woodworking records by Lathewatch datasets
// with the same timestamp, machine and source. A state becomes the state code, the operating
// data and conditions for its flags and values; an identification becomes conditions for its
// items; a base event becomes a notification that appears or goes away. Every other dataset
// passes unchanged, once.
class OpcUaToLWMapper : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(OpcUaToLWMapper)

public:
    // More condition ids than any plant has machines for; beyond it the oldest are forgotten
    // and announced again when they come back.
    static constexpr int c_maxAnnouncedConditions = 100000;

    explicit OpcUaToLWMapper(QObject* parent = nullptr);
    ~OpcUaToLWMapper() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

    // Test seam: a small bound shows the forgetting without building a plant.
    void setMaxAnnouncedConditions(int maximum);

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    void mapState(const QDateTime& timestamp, const QString& machine, const QString& source,
                  const WwBaseState& state);
    void mapGeneral(const QDateTime& timestamp, const QString& machine, const QString& source,
                    const WwBaseState& state);
    void mapEvent(const QDateTime& timestamp, const QString& machine, const QString& source,
                  const WwBaseEventType& event);
    void mapStateConditions(const QDateTime& timestamp, const QString& machine,
                            const QString& source, const WwBaseState& state);
    void mapIdentification(const QDateTime& timestamp, const QString& machine,
                           const QString& source, const WwIdentification& identification);

    // Emits the definitions not yet announced for the source, then every value.
    void emitConditions(const QDateTime& timestamp, const QString& machine, const QString& source,
                        const QList<WwCondition>& conditions);
    // True when the id is new for the source; it counts as announced from now on.
    bool announce(const QString& source, const QString& id);
    // Keeps the announced ids within their bound, oldest out first.
    void forgetBeyondBound();

    // Per source, the condition ids whose definitions have left this processor.
    QMap<QString, QSet<QString>> announcedConditions;
    // The same ids as (source, id) in the order they were announced, oldest first.
    QQueue<QPair<QString, QString>> announcedOrder;
    int maxAnnouncedConditions = c_maxAnnouncedConditions;
    // Ids forgotten since the last record that needed no room.
    int forgottenConditions = 0;
};
