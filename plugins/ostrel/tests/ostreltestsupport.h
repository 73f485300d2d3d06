#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// Captures every log message of a test process so tests can look for the texts the target
// logs, and for secrets it must never log.
struct CapturedLog
{
    QtMsgType type;
    QString category;
    QString message;
};

class LogCapture
{
public:
    static void install();
    static void clear();
    static QList<CapturedLog> lines();
    // Lines whose message contains the text (of any level when type is -1).
    static int count(const QString& text, int type = -1);
    static bool anyContains(const QString& text) { return count(text) > 0; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
};
