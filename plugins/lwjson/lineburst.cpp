#include "lineburst.h"

#include "host/accountlines.h"

#include <utility>

namespace {
// A flood that pauses this long has ended.
constexpr std::chrono::milliseconds c_defaultQuiet{10000};
} // namespace

LineBurst::LineBurst(Category category, QString endText)
    : m_category(category), m_endText(std::move(endText))
{
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(int(c_defaultQuiet.count()));
    QObject::connect(&m_quiet, &QTimer::timeout, &m_quiet, [this] { end(); });
}

LineBurst::~LineBurst()
{
    end();
}

bool LineBurst::begins()
{
    m_quiet.start();
    return m_count++ == 0;
}

void LineBurst::end()
{
    m_quiet.stop();
    if (m_count > 1)
        qCAccountWarning(m_category) << m_endText.arg(m_count);
    m_count = 0;
}

void LineBurst::setQuietPeriod(std::chrono::milliseconds quiet)
{
    m_quiet.setInterval(int(quiet.count()));
    if (m_quiet.isActive())
        m_quiet.start();
}
