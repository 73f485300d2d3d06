#include "descriptorlimit.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/resource.h>

namespace {

// Standard streams, the signal and stop pipes, the event notifiers of the program's threads,
// the log file and the configuration file while it is written.
constexpr quint64 c_program = 32;
// LwJson: its listening socket, besides maxConnections, as many again closing gracefully (each
// for up to 2 s after it gave up its place), the peers waiting inside it, and the descriptors
// it leaves unused so that the rest of the program never runs short because of a flood.
constexpr quint64 c_lwJsonDefaultConnections = 256;
constexpr quint64 c_lwJsonWaiting = 256;
constexpr quint64 c_lwJsonReserve = 64;
// Ostrel: the uploads in flight (the window of 64, and as many again whose machines turned
// failing in flight), the permission questions side by side (8 for new machines, 4 asked
// again), and libcurl's own.
constexpr quint64 c_ostrelUploads = 128;
constexpr quint64 c_ostrelQuestions = 12;
constexpr quint64 c_ostrelOwn = 4;
// LwS7: per PLC its connection and its poller thread's event notifier.
constexpr quint64 c_lws7PerPlc = 2;
// LwDqp: the connection to the communicator and the event notifiers of the transport's and the
// event hub's threads.
constexpr quint64 c_lwDqp = 4;

QVariantMap section(const QMap<QString, QVariant>& configuration, const char* name)
{
    return configuration.value(QLatin1String(name)).toMap();
}

// As LwJson reads it: anything but a count from 1 to the most an int holds keeps the default.
quint64 lwJsonConnections(const QMap<QString, QVariant>& configuration)
{
    const QVariant value = section(configuration, "lwjson").value(QStringLiteral("maxConnections"));
    if (!value.isValid())
        return c_lwJsonDefaultConnections;
    bool ok = false;
    const uint connections = value.toUInt(&ok);
    if (!ok || connections == 0 || connections > uint(std::numeric_limits<int>::max()))
        return c_lwJsonDefaultConnections;
    return connections;
}

quint64 systemMost()
{
    QFile file(QStringLiteral("/proc/sys/fs/nr_open"));
    bool ok = false;
    const quint64 most =
        file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toULongLong(&ok) : 0;
    return ok && most > 0 ? most : 1048576;
}

} // namespace

DescriptorLimit::Raise DescriptorLimit::raise()
{
    Raise result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    result.before = limit.rlim_cur;
    result.now = limit.rlim_cur;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? rlim_t(systemMost()) : limit.rlim_max;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target)
        return result;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    result.now = target;
    return result;
}

quint64 DescriptorLimit::current()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return limit.rlim_cur;
}

DescriptorLimit::Need DescriptorLimit::needed(const QMap<QString, QVariant>& configuration,
                                              const QStringList& plugins)
{
    Need need;
    need.total = c_program;
    need.parts.append(QStringLiteral("the program itself: %1").arg(c_program));
    if (plugins.contains(QStringLiteral("lwJson"))) {
        const quint64 connections = lwJsonConnections(configuration);
        need.total += 2 * connections + 2 * c_lwJsonWaiting + 1 + c_lwJsonReserve;
        need.parts.append(
            QStringLiteral("lwJson: %1 connections, as many closing, %2 waiting, as many closing, "
                           "its server and %3 it leaves to the rest")
                .arg(QString::number(connections), QString::number(c_lwJsonWaiting),
                     QString::number(c_lwJsonReserve)));
    }
    if (plugins.contains(QStringLiteral("ostrel"))) {
        need.total += c_ostrelUploads + c_ostrelQuestions + c_ostrelOwn;
        need.parts.append(QStringLiteral("ostrel: %1 uploads, %2 questions and %3 of its own")
                              .arg(QString::number(c_ostrelUploads),
                                   QString::number(c_ostrelQuestions),
                                   QString::number(c_ostrelOwn)));
    }
    if (plugins.contains(QStringLiteral("lws7"))) {
        const quint64 plcs = quint64(section(configuration, "s7").size());
        need.total += plcs * c_lws7PerPlc;
        need.parts.append(QStringLiteral("lws7: %1 for %2 PLCs")
                              .arg(QString::number(plcs * c_lws7PerPlc), QString::number(plcs)));
    }
    if (plugins.contains(QStringLiteral("lwDqp"))) {
        need.total += c_lwDqp;
        need.parts.append(QStringLiteral("lwDqp: %1").arg(c_lwDqp));
    }
    return need;
}
