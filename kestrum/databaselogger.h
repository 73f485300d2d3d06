#pragma once

#include "kestrum/kestrum_export.h"

#include <QFlags>
#include <QMetaType>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

namespace Kestrum {

enum class StoreOption {
    Information = 0x01,
    Warning = 0x02,
    Critical = 0x04,
    Fatal = 0x08,
    Processing = 0x10,
    Finished = 0x20,
};
Q_DECLARE_FLAGS(StoreOptions, StoreOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(StoreOptions)

class DatabaseLoggerPrivate;

// Stores the event hub's records as rows of the SQLite table "Message", one transaction per
// row, on a thread of its own; stores nothing until activated.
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

// Does the database work in the store thread.
class KESTRUM_EXPORT StoreHandler : public QObject
{
    Q_OBJECT
public:
    StoreHandler();
    ~StoreHandler() override;

    bool store(const QString& messageID, const QString& time, const QString& source,
               const QString& type, const QString& contentType, const QString& message,
               qint64 elapsedTime);
    void defaultConnection();
    int scopeIdentity() const;
    int rowCount() const;

signals:
    void databaseChanged(const QString& fullDatabaseName);
    void maxMessageCountChanged(int maxMessageCount);
    void storeOptionsChanged(StoreOptions storeOptions);

public slots:
    void setStoreOptions(StoreOptions storeOptions);
    void setDatabase(const QString& databaseName, const QString& databaseLocation);
    void setMaxMessageCount(int maxMessageCount);
    void onLogReceived(const QString& message);

private:
    void closeDatabase();

    StoreOptions m_storeOptions;
    QSqlDatabase m_database;
    QSqlQuery m_insert;
    int m_maxMessageCount;
    QString m_applicationName;
    QString m_connectionName;
    // Set while rows fail to be stored: the store's own failure records are then dropped, so
    // a failing database cannot feed itself without end.
    bool m_failing = false;
};

// Deletes the singleton; registered as a post routine of the application object.
KESTRUM_EXPORT void cleanupDatabaseLoggerInstance();

} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::StoreOptions)
