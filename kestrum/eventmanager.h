#pragma once

#include "kestrum/kestrum_export.h"

#include <QObject>
#include <QString>
#include <QThread>

namespace Kestrum {

class EventHandler;
class EventManagerPrivate;

// The library's one event and log hub. The static record makers build one "Log" XML record in
// the caller's thread and hand it to a dispatch thread, from which the manager emits it through
// its signal of the same name in the thread it belongs to. At most 100,000 records wait on each
// of these two legs; beyond that the oldest are dropped, and a warning record says how many once
// the receiving thread has caught up.
class KESTRUM_EXPORT EventManager : public QObject
{
    Q_OBJECT
public:
    enum class MessageType { Text = 0, Html = 1, Xml = 2 };
    Q_ENUM(MessageType)

    enum QtEventMask { NoQtEvents = 0 };

    explicit EventManager(QtEventMask mask);
    ~EventManager() override;

    static EventManager* instance();

    static void information(const QString& source, const QString& message,
                            MessageType type = MessageType::Text);
    static void information(const QString& source, qint64 elapsed, const QString& message,
                            MessageType type = MessageType::Text);
    static void warning(const QString& source, const QString& message,
                        MessageType type = MessageType::Text);
    static void warning(const QString& source, qint64 elapsed, const QString& message,
                        MessageType type = MessageType::Text);
    static void critical(const QString& source, const QString& message,
                         MessageType type = MessageType::Text);
    static void critical(const QString& source, qint64 elapsed, const QString& message,
                         MessageType type = MessageType::Text);
    static void fatal(const QString& source, const QString& message,
                      MessageType type = MessageType::Text);
    static void fatal(const QString& source, qint64 elapsed, const QString& message,
                      MessageType type = MessageType::Text);
    static void processing(const QString& source, const QString& message,
                           MessageType type = MessageType::Text);
    static void processing(const QString& source, qint64 elapsed, const QString& message,
                           MessageType type = MessageType::Text);
    static void finished(const QString& source, const QString& message,
                         MessageType type = MessageType::Text);
    static void finished(const QString& source, qint64 elapsed, const QString& message,
                         MessageType type = MessageType::Text);

    static qint64 currentID();
    static bool isLogging();
    static void setLogEvents(bool logEvents);
    static QtEventMask qtEventMask();
    static void setQtEventMask(QtEventMask mask);
    static bool isDispatching();
    static void startDispatching();
    static bool stopDispatching();
    static QThread::Priority priority();
    static void setPriority(QThread::Priority priority);
    // The priority the hub starts its dispatch thread with when it is made, idle unless set
    // before: a program that waits for that thread again and again on a busy machine starts it
    // higher. Makes no hub.
    static void setInitialPriority(QThread::Priority priority);
    // How many records each leg of the hub holds before the oldest go (100,000 by default).
    static int maxPending();
    static void setMaxPending(int maxPending);
    // Discards the records still waiting for the dispatch thread.
    static void clear();

    EventHandler* eventHandler() const;

signals:
    // One record each; connect with QOverload<const QString&>::of, the statics share the names.
    void information(const QString& message);
    void warning(const QString& message);
    void critical(const QString& message);
    void processing(const QString& message);
    void finished(const QString& message);
    void fatal(const QString& message);
    void progress(const QString& message);

private:
    EventManagerPrivate* const d_ptr;
    Q_DECLARE_PRIVATE(EventManager)
    Q_DISABLE_COPY(EventManager)
};

// Lives in the dispatch thread and relays the records to the manager.
class KESTRUM_EXPORT EventHandler : public QObject
{
    Q_OBJECT
public:
    explicit EventHandler(QObject* parent = nullptr);
    ~EventHandler() override;

signals:
    void information(const QString& message);
    void warning(const QString& message);
    void critical(const QString& message);
    void processing(const QString& message);
    void finished(const QString& message);
    void fatal(const QString& message);
    void progress(const QString& message);

public slots:
    void clear();
};

} // namespace Kestrum
