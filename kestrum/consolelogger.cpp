/*
 * Prints the messages of the EventManager hub on the console. The public ConsoleLogger is a
 * singleton whose static calls reach a ConsoleLoggerPrivate. Its open connects that object to five
 * hub signals, and logReceived prints each message, an XML element whose LOG_TYPE attribute names
 * its kind. The log type is read anew for each message, so setLogType acts on the next one
 * printed.
 */
#include "kestrum/consolelogger.h"
#include "kestrum/consolelogger_p.h"

#include "kestrum/eventmanager.h"
#include "kestrum/xmltree.h"

#include <QXmlStreamReader>

#include <cstdio>

namespace Kestrum {

namespace {

// Any value but Text, an out-of-range one included, becomes Raw.
ConsoleLogger::LogType normalised(int logType)
{
    return logType == ConsoleLogger::Text ? ConsoleLogger::Text : ConsoleLogger::Raw;
}

void printLine(FILE* stream, const QString& text)
{
    // Each line is flushed at once rather than held in the stdio buffer.
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fflush(stream);
}

const QString c_alarmWords[] = {QStringLiteral("WARNING"), QStringLiteral("CRITICAL"),
                                QStringLiteral("FATAL")};

using Signal = void (EventManager::*)(const QString&);

const Signal c_signals[] = {
    QOverload<const QString&>::of(&EventManager::information),
    QOverload<const QString&>::of(&EventManager::processing),
    QOverload<const QString&>::of(&EventManager::warning),
    QOverload<const QString&>::of(&EventManager::critical),
    QOverload<const QString&>::of(&EventManager::fatal),
};

} // namespace

ConsoleLogger* ConsoleLogger::instancePointer = nullptr;

ConsoleLoggerPrivate::ConsoleLoggerPrivate(ConsoleLogger::LogType logType, ConsoleLogger* q)
    : logType(normalised(logType))
    , q_ptr(q)
{
}

ConsoleLoggerPrivate::~ConsoleLoggerPrivate()
{
    // Only this object's own connections go; the singleton may be another object by now.
    close();
}

void ConsoleLoggerPrivate::open()
{
    EventManager* hub = EventManager::instance();
    for (Signal signal : c_signals) {
        // Queued, so logReceived runs in the event loop of this object's thread rather than inside
        // the emitter's call. UniqueConnection keeps a repeated open from printing a message
        // twice.
        connect(hub, signal, this, &ConsoleLoggerPrivate::logReceived,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    }
}

void ConsoleLoggerPrivate::close()
{
    EventManager* hub = EventManager::instance();
    for (Signal signal : c_signals)
        disconnect(hub, signal, this, &ConsoleLoggerPrivate::logReceived);
}

void ConsoleLoggerPrivate::logReceived(const QString& logMessage)
{
    QXmlStreamReader reader(logMessage);
    // A message without an XML start element prints nothing.
    if (!reader.readNextStartElement())
        return;
    const QString kind = reader.attributes().value(QLatin1String("LOG_TYPE")).toString();
    bool alarm = false;
    for (const QString& word : c_alarmWords)
        alarm = alarm || kind.contains(word);

    // Raw prints the whole XML text to stdout, with the kind in front for alarms. Text prints only
    // the element's content, sending alarms to stderr.
    if (normalised(logType.load()) == ConsoleLogger::Raw) {
        printLine(stdout, alarm ? kind + QLatin1String(": ") + logMessage : logMessage);
        return;
    }
    const QString content = writeTree(reader, false, true).trimmed();
    if (alarm)
        printLine(stderr, kind + QLatin1String(": ") + content);
    else
        printLine(stdout, content);
}

ConsoleLogger::ConsoleLogger(LogType logType)
    : d_ptr(new ConsoleLoggerPrivate(logType, this))
{
}

ConsoleLogger::~ConsoleLogger()
{
    d_ptr->q_ptr = nullptr;
    // The back-pointer is cleared and deletion is left to the private object's event loop, where a
    // queued logReceived may still be pending.
    d_ptr->deleteLater();
}

ConsoleLogger* ConsoleLogger::instance()
{
    // Created on the first call, once even when several threads call at the same time, and never
    // deleted.
    static ConsoleLogger* const logger = [] {
        instancePointer = new ConsoleLogger(Text);
        return instancePointer;
    }();
    return logger;
}

void ConsoleLogger::setLogType(LogType logType)
{
    instance()->d_ptr->logType = normalised(logType);
}

void ConsoleLogger::open(bool unused)
{
    Q_UNUSED(unused);
    instance()->d_ptr->open();
}

void ConsoleLogger::close()
{
    instance()->d_ptr->close();
}

} // namespace Kestrum
