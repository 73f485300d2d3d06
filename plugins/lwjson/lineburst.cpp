/*
 * Counts repeated lines in bursts: each count restarts the quiet timer, and when it fires or the
 * object is destroyed, end() writes the total if more than the first line came, then resets the
 * count.
 */
#include "lineburst.h"

#include "pluginapi/accountlines.h"

#include <utility>

namespace {
// A flood that pauses this long has ended.
constexpr std::chrono::milliseconds c_defaultQuiet{10000};
} // namespace

LineBurst::LineBurst(Category category, QString endText, ReceiverClock& clock)
    : m_category(category), m_endText(std::move(endText)), m_quiet(c_defaultQuiet.count()),
      m_timer(clock, [this] { end(); })
{
}

LineBurst::~LineBurst()
{
    end();
}

bool LineBurst::begins()
{
    return add(1);
}

bool LineBurst::add(int count)
{
    if (count <= 0)
        return false;
    // Restarted on every count, so a flood that never pauses stays one burst.
    m_timer.start(m_quiet);
    const bool first = m_count == 0;
    m_count += count;
    return first;
}

void LineBurst::end()
{
    m_timer.stop();
    // A burst of one needs no closing line: the caller already wrote that line.
    if (m_count > 1)
        qCAccountWarning(m_category) << m_endText.arg(m_count);
    m_count = 0;
}

void LineBurst::setQuietPeriod(std::chrono::milliseconds quiet)
{
    m_quiet = quiet.count();
    if (m_timer.isActive())
        m_timer.start(m_quiet);
}
