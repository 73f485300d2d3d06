/*
 * Implements a test target that stores each dataset processData receives and re-emits writeConfig
 * and machineRequest when a test asks. init reads the plug-in's section. It keeps the
 * holdStopWhile path for the destructor and copies holdExitWhile into a fixed static buffer, which
 * a static object's destructor checks at program exit. When writeKey is present, init queues one
 * writeConfig on a zero-delay timer, so it fires after init has returned.
 */
#include "faketarget.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcFakeTarget, "fakeplugin")

namespace {

// The file named by "holdExitWhile": while it exists, the library's own clean-up at the end of
// the program waits, as a library's may that joins a thread of its own. Plain storage, since the
// clean-up runs after the other statics may be gone.
char s_holdExitWhile[4096] = {};

struct ExitHold
{
    ~ExitHold()
    {
        // An empty path, or a file that is already gone, lets the exit go ahead with no message.
        if (s_holdExitWhile[0] == '\0' || ::access(s_holdExitWhile, F_OK) != 0)
            return;
        // Written with stdio and flushed at once, so the line can be seen while the loop below is
        // still waiting.
        std::fputs("fakeTarget holds the exit\n", stderr);
        std::fflush(stderr);
        while (::access(s_holdExitWhile, F_OK) == 0)
            ::usleep(20000);
    }
} s_exitHold;

} // namespace

FakeTarget::FakeTarget(const QString& name, bool initSucceeds)
    : m_name(name), m_initSucceeds(initSucceeds)
{
}

FakeTarget::~FakeTarget()
{
    // An empty m_holdStopWhile, which is the case before init, skips the wait.
    if (!m_holdStopWhile.isEmpty() && QFileInfo::exists(m_holdStopWhile)) {
        qCInfo(lcFakeTarget).noquote() << m_name << "holds the stop";
        while (QFileInfo::exists(m_holdStopWhile))
            QThread::msleep(20);
    }
    qCInfo(lcFakeTarget).noquote() << m_name << "destroyed";
}

bool FakeTarget::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>*)
{
    ++m_initCount;
    qCInfo(lcFakeTarget).noquote() << m_name << "init";
    const QVariantMap section = configuration->value(m_name).toMap();
    m_holdStopWhile = section.value(QStringLiteral("holdStopWhile")).toString();
    const QByteArray holdExitWhile =
        section.value(QStringLiteral("holdExitWhile")).toString().toLocal8Bit();
    // qstrncpy truncates to the buffer and terminates the string. The buffer is shared by every
    // instance, so the last init's value counts, and an empty setting clears it.
    qstrncpy(s_holdExitWhile, holdExitWhile.constData(), sizeof s_holdExitWhile);
    if (section.contains(QStringLiteral("writeKey"))) {
        const QString key = section.value(QStringLiteral("writeKey")).toString();
        const QVariant value = section.value(QStringLiteral("writeValue"));
        // key and value are captured by copy. With this as the timer's context, the emit is
        // dropped if the target is deleted first.
        QTimer::singleShot(0, this, [this, key, value] { emit writeConfig(key, value); });
    }
    return m_initSucceeds;
}

QString FakeTarget::getPluginName()
{
    return m_name;
}

void FakeTarget::processData(const QDateTime& timestamp, const QString& machine,
                             const QString& source, const QVariant& data)
{
    m_received.append(QVariant(QVariantList{timestamp, machine, source, data}));
    qCInfo(lcFakeTarget).noquote()
        << m_name << "received" << data.typeName() << "from" << source << "for" << machine;
}

void FakeTarget::requestWriteConfig(const QString& key, const QVariant& value)
{
    emit writeConfig(key, value);
}

void FakeTarget::requestMachine(const QString& request, const QVariant& args)
{
    emit machineRequest(request, args);
}
