#include "ostreltestsupport.h"

#include <QLoggingCategory>
#include <QMutexLocker>

namespace {
QMutex g_mutex;
QList<CapturedLog> g_lines;
QtMessageHandler g_previous = nullptr;
} // namespace

void LogCapture::install()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
    g_previous = qInstallMessageHandler(&LogCapture::handler);
}

void LogCapture::clear()
{
    QMutexLocker lock(&g_mutex);
    g_lines.clear();
}

QList<CapturedLog> LogCapture::lines()
{
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

int LogCapture::count(const QString& text, int type)
{
    int n = 0;
    for (const CapturedLog& line : lines()) {
        if ((type < 0 || line.type == type) && line.message.contains(text))
            ++n;
    }
    return n;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_mutex);
        g_lines.append(CapturedLog{type, QString::fromLatin1(context.category), message});
    }
    // Test output stays readable: only what is not debug goes on to the normal handler.
    if (type != QtDebugMsg && g_previous)
        g_previous(type, context, message);
}
