#pragma once

#include "kestrum/kestrum_export.h"
#include "kestrum/storehandler.h"

#include <QObject>
#include <QString>

namespace Kestrum {

class DatabaseLoggerPrivate;

// Stores the event hub's records as rows of the SQLite table "Message" on a thread of its own;
// the records that wait when the thread comes to them go in one transaction. Stores nothing
// until activated; when the application object goes away, everything on its way is written
// before the thread ends.
class KESTRUM_EXPORT DatabaseLogger : public QObject
{
    Q_OBJECT
public:
    ~DatabaseLogger() override;

    static DatabaseLogger* instance();
    static DatabaseLogger* instance(StoreOptions storeOptions, const QString& databaseName,
                                    const QString& databaseLocation, int maxMessageCount);
    static bool instanceExists();

    // Applies a "Database" XML configuration fragment.
    bool setConfiguration(const QString& xml);

    static DatabaseLogger* instancePointer;

signals:
    void statusChanged(bool active);
    void databaseChanged(const QString& fullDatabaseName);
    void maxMessageCountChanged(int maxMessageCount);
    void storeOptionsChanged(StoreOptions storeOptions);

public slots:
    void setEnabled(bool enabled);
    void setDatabase(const QString& databaseName, const QString& databaseLocation = QString());
    void setStoreOptions(StoreOptions storeOptions);
    void setMaxMessageCount(int maxMessageCount);
    void activate(StoreOptions storeOptions);
    void activate();
    void deactivate();

private:
    DatabaseLogger();

    DatabaseLoggerPrivate* d_ptr;
    Q_DECLARE_PRIVATE(DatabaseLogger)
    Q_DISABLE_COPY(DatabaseLogger)
};

// Deletes the singleton; registered as a post routine of the application object.
KESTRUM_EXPORT void cleanupDatabaseLoggerInstance();

} // namespace Kestrum
