#pragma once

#include <QDir>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

// Uses up every descriptor the process may open, for as long as it lives: the soft limit is
// lowered to just above the highest open one and the rest filled.
class DescriptorsUsedUp
{
public:
    DescriptorsUsedUp()
    {
        int highest = 0;
        for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files))
            highest = std::max(highest, name.toInt());
        if (::getrlimit(RLIMIT_NOFILE, &m_limit) != 0)
            return;
        rlimit lowered = m_limit;
        lowered.rlim_cur = rlim_t(highest) + 8;
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_lowered = true;
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
            m_taken.append(fd);
        m_done = errno == EMFILE;
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : qAsConst(m_taken))
            ::close(fd);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
    bool done() const { return m_done; }

private:
    rlimit m_limit{};
    QList<int> m_taken;
    bool m_lowered = false;
    bool m_done = false;
};
