#pragma once

#include "kestrum/databaselogger.h"

#include <QList>
#include <QObject>
#include <QThread>

namespace Kestrum {

class DatabaseLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit DatabaseLoggerPrivate(DatabaseLogger* q);
    ~DatabaseLoggerPrivate() override;

    void activate();
    // Stops the store thread and removes the hub connections.
    void stop();

    StoreHandler* handler = nullptr;
    QThread* thread = nullptr;
    DatabaseLogger* q_ptr = nullptr;
    // The hub hands its records straight to the handler's bounded wait, not to the store
    // thread's unbounded event queue.
    QList<QMetaObject::Connection> hubConnections;
};

} // namespace Kestrum
