/*
 * Keeps a per-thread chain of shares through t_current: each constructor makes itself current and
 * remembers the outer share, and the destructor restores it. admit() counts warnings by pattern
 * only in the current share; the destructor writes one summary line per kind that went past
 * c_perKind.
 */
#include "warningshare.h"

#include "lwdqplogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

namespace {
thread_local WarningShare* t_current = nullptr;
} // namespace

WarningShare::WarningShare(const QString& source, const char* what)
    : m_source(source), m_what(what), m_outer(t_current)
{
    t_current = this;
}

WarningShare::~WarningShare()
{
    t_current = m_outer;
    for (const Kind& kind : m_kinds) {
        if (kind.count <= c_perKind)
            continue;
        // One pass over the pattern: its own placeholders stay as they are.
        LogPlaces::write(QtWarningMsg, lwdqp(), kind.place, AccountLines::c_mark,
                         QStringLiteral("%1: %2 more warnings '%3' of the same %4 were not logged")
                             .arg(boundedOutside(m_source), QString::number(kind.count - c_perKind),
                                  kind.pattern, QLatin1String(m_what)));
    }
}

bool WarningShare::admit(const QString& kind, const LogPlace& place)
{
    WarningShare* const share = t_current;
    if (!share)
        return true;
    for (Kind& known : share->m_kinds) {
        if (known.pattern == kind)
            return ++known.count <= c_perKind;
    }
    share->m_kinds.push_back({kind, 1, place});
    return true;
}
