/*
 * Writes each log message as one line on standard output: the time, level word and category are
 * right-justified to 9, 9 and 20 characters, then MessageHandler::oneLine of the message follows.
 */
#include "logcli.h"

#include "messagehandler.h"

#include <QTime>

#include <cstdio>

LogCli::LogCli(QObject* parent) : QObject(parent) {}

void LogCli::write(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray bytes = line(QTime::currentTime(), type, context.category, message).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Flushed after every line so console output appears at once, even when stdout is a pipe and
    // fully buffered.
    std::fflush(stdout);
}

QString LogCli::line(const QTime& time, QtMsgType type, const char* category,
                     const QString& message)
{
    const QString categoryName = category ? QString::fromLatin1(category) : QString();
    // One multi-argument arg() substitutes all fields in one pass, so a "%1" inside the message
    // stays as it is.
    return QStringLiteral("%1%2%3 %4\n")
        .arg(time.toString(QStringLiteral("HH:mm:ss")).rightJustified(9),
             MessageHandler::levelWord(type).rightJustified(9), categoryName.rightJustified(20),
             MessageHandler::oneLine(message));
}
