/*
 * Installs a Qt message handler for as long as a capture lives, records each message's type,
 * category and text, and restores the replaced handler on destruction. One static pointer names
 * the live capture, so messages are not passed on to the previous handler, and a second capture
 * made meanwhile takes the messages from the first.
 */
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Collects every log message while it exists, so tests can check what was logged and how often.
class LogCapture
{
public:
    struct Entry
    {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture()
    {
        previous = qInstallMessageHandler(&LogCapture::handle);
        current() = this;
    }
    ~LogCapture()
    {
        current() = nullptr;
        qInstallMessageHandler(previous);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // An empty `contains` counts every message of that type.
    int count(QtMsgType type, const QString& contains) const
    {
        int n = 0;
        for (const Entry& e : entries) {
            if (e.type == type && e.message.contains(contains))
                ++n;
        }
        return n;
    }

    QList<Entry> entries;

private:
    static LogCapture*& current()
    {
        static LogCapture* instance = nullptr;
        return instance;
    }

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (LogCapture* capture = current())
            capture->entries.append({type, QString::fromUtf8(context.category), message});
    }

    QtMessageHandler previous = nullptr;
};
