#pragma once

#include "pluginapi/plugininterfaces.h"

#include <QMap>
#include <QObject>

// Replaces the unit text of a machine's maintenance and condition records and rescales their
// values and limits, per machine and item, as section "unitOverwrite" configures it.
class UnitOverwrite : public QObject, public IProcessor
{
    Q_OBJECT
    Q_INTERFACES(IProcessor)
    Q_DISABLE_COPY(UnitOverwrite)

public:
    enum OverwriteKind
    {
        Other = 0,
        Maintenance = 1,
        Condition = 2,
    };

    struct OverwriteEntry
    {
        QString unitText;
        double factor = 1.0;
    };

    explicit UnitOverwrite(QObject* parent = nullptr);
    ~UnitOverwrite() override;

    bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    unsigned int getPriority() override;

    // A limit text rescaled by factor: one number, or a low and a high number joined by ':'.
    // An empty text or one that holds no number comes back unchanged.
    static QString rescaledText(const QString& text, double factor);

signals:
    void dataProcessed(const QDateTime& timestamp, const QString& machine, const QString& source,
                       const QVariant& data) override;

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    const OverwriteEntry* findEntry(const QString& machine, OverwriteKind kind,
                                    const QString& id) const;
    QVariant overwritten(const QString& machine, const QVariant& data) const;

    QMap<QString, QMap<int, QMap<QString, OverwriteEntry>>> overwrites;
};
