#include "logcli.h"

#include "messagehandler.h"

#include <QTime>

#include <cstdio>

LogCli::LogCli(QObject* parent) : QObject(parent) {}

void LogCli::write(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    const QString category = context.category ? QString::fromLatin1(context.category) : QString();
    // One multi-argument arg() substitutes all fields in one pass, so a "%1" inside the message
    // stays as it is.
    const QString line =
        QStringLiteral("%1%2%3 %4\n")
            .arg(time.rightJustified(9), MessageHandler::levelWord(type).rightJustified(9),
                 category.rightJustified(20), message);
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
