#pragma once

#include "kestrum/kestrum_export.h"

#include <QFlags>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVector>

#include <deque>

namespace Kestrum {

enum class StoreOption
{
    Information = 0x01,
    Warning = 0x02,
    Critical = 0x04,
    Fatal = 0x08,
    Processing = 0x10,
    Finished = 0x20,
};
Q_DECLARE_FLAGS(StoreOptions, StoreOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(StoreOptions)

struct StoreRow;

// Does the database work in the store thread.
class KESTRUM_EXPORT StoreHandler : public QObject
{
    Q_OBJECT
public:
    StoreHandler();
    ~StoreHandler() override;

    // At most this many records wait to be written; beyond it the oldest are dropped, and one
    // record says how many once the store has caught up.
    static constexpr int c_maxWaiting = 100000;
    int maxWaiting() const;
    void setMaxWaiting(int maxWaiting);

    bool store(const QString& messageID, const QString& time, const QString& source,
               const QString& type, const QString& contentType, const QString& message,
               qint64 elapsedTime);
    // Callable from any thread: the record waits, and the store thread writes everything
    // waiting in one transaction.
    void enqueue(const QString& message);
    // Writes every waiting record now; runs in the store thread.
    void writeWaiting();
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
    bool parse(const QString& message, StoreRow* row) const;
    // One transaction for all rows; when a row is refused, each row is tried on its own, so
    // that only the rows refused are lost.
    bool writeRows(const QVector<StoreRow>& rows);
    bool writeTransaction(const QVector<StoreRow>& rows, QString* failure, bool* rowRefused);

    StoreOptions m_storeOptions;
    QSqlDatabase m_database;
    QSqlQuery m_insert;
    int m_maxMessageCount;
    QString m_applicationName;
    QString m_connectionName;
    // Set while rows fail to be stored: the store's own failure records are then dropped, so
    // a failing database cannot feed itself without end.
    bool m_failing = false;

    mutable QMutex m_waitingLock;
    std::deque<QString> m_waiting;
    qint64 m_dropped = 0;
    int m_maxWaiting = c_maxWaiting;
    bool m_writePosted = false;
};

} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::StoreOptions)
