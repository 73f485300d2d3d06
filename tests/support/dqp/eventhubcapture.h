#pragma once

// Collects the records of KestrumCore's event hub while it lives, so a test can assert which
// messages the library wrote (kind, source, text). The hub hands records over asynchronously:
// wait with CORVANE_TRY_COMPARE, or call sync() before asserting that something did not come.
// A capture starts clean: records written before it was made (a test before may leave some on
// their way) are let through and forgotten.

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

class EventHubCapture : public QObject
{
    Q_OBJECT
public:
    struct Record
    {
        QString kind; // "INFORMATION", "WARNING", "CRITICAL", "FATAL", "PROCESSING", "FINISHED"
        QString source;
        QString message; // the text of the record, markup included for XML bodies
    };

    explicit EventHubCapture(QObject* parent = nullptr);
    ~EventHubCapture() override;

    QList<Record> records() const;
    // Records that match; an empty kind, source or message matches any.
    int count(const QString& kind, const QString& source, const QString& message = QString()) const;
    void clear();
    // Returns once every record written before the call has arrived (false on time-out). The
    // time-out is scaled by CorvaneTest::timeScale().
    bool sync(int timeoutMs = 30000);

private:
    void take(const QString& record);

    mutable QMutex m_mutex;
    QList<Record> m_records;
    QString m_marker;
    bool m_markerSeen = false;
    int m_syncs = 0;
};
