#pragma once

// The three interfaces through which datasources, processors and targets meet the host.
// Shared by the main program and every plug-in; each plug-in compiles it in.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QtPlugin>

#include "pluginapi/pendingrows.h"

#include <memory>

class IDatasource
{
public:
    virtual ~IDatasource() = default;

    virtual bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) = 0;

    // Every plug-in names itself; this text only shows up for one that forgot to.
    virtual QString getPluginName()
    {
        return QStringLiteral("IDatasource: The compiler doesn't support virtual inlines :(");
    }

    // Declared as a Qt signal by every implementation.
    virtual void dataReceived(const QDateTime& timestamp, const QString& machine,
                              const QString& source, const QVariant& data) = 0;

    virtual void start(bool* pOk) = 0;
    virtual void stop() = 0;
};

class ITarget
{
public:
    virtual ~ITarget() = default;

    virtual bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) = 0;

    virtual QString getPluginName()
    {
        return QStringLiteral("ITarget: The compiler doesn't support virtual inlines :(");
    }

    virtual void processData(const QDateTime& timestamp, const QString& machine,
                             const QString& source, const QVariant& data) = 0;
};

class IProcessor
{
public:
    virtual ~IProcessor() = default;

    virtual bool init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>* shared) = 0;
    virtual QString getPluginName() = 0;
    // Position in the chain, lower first.
    virtual unsigned int getPriority() = 0;

    // Declared as a Qt signal by every processor.
    virtual void dataProcessed(const QDateTime& timestamp, const QString& machine,
                               const QString& source, const QVariant& data) = 0;
    virtual void processData(const QDateTime& timestamp, const QString& machine,
                             const QString& source, const QVariant& data) = 0;
};

// A target that counts what it has not delivered yet. The host hands the count to the stop's
// deadline, which tells it when a stop hangs: the count is read from another thread, so it is
// shared and kept up to date by the target.
class IPendingRows
{
public:
    virtual ~IPendingRows() = default;

    virtual std::shared_ptr<const PendingRows> pendingRows() const = 0;
};

Q_DECLARE_INTERFACE(IDatasource, "IDatasource")
Q_DECLARE_INTERFACE(ITarget, "ITarget")
Q_DECLARE_INTERFACE(IProcessor, "IProcessor")
Q_DECLARE_INTERFACE(IPendingRows, "IPendingRows")
