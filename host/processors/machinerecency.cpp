/*
 * Keeps the seen machines in a list ordered by last sighting, plus a hash from name to list node,
 * so a sighting either moves a node or appends one without searching. When the hash outgrows the
 * limit, front entries are removed and handed to the owner's forget callback. A single-shot quiet
 * timer, restarted at each forgetting, closes a run and logs its count.
 */
#include "machinerecency.h"

#include "outsidetext/outsidetext.h"

MachineRecency::MachineRecency(const QLoggingCategory& category, QString what, QString consequence,
                               Forget forget)
    : m_category(category), m_what(std::move(what)), m_consequence(std::move(consequence)),
      m_forget(std::move(forget))
{
    // After c_quietMs without a further forgetting, the run is closed and its count logged.
    m_quiet.setSingleShot(true);
    m_quiet.setInterval(c_quietMs);
    QObject::connect(&m_quiet, &QTimer::timeout, &m_quiet, [this] { endForgetting(); });
}

MachineRecency::~MachineRecency()
{
    // A run still open at destruction gets its count logged here.
    endForgetting();
}

void MachineRecency::seen(const QString& machine)
{
    const auto known = m_seen.find(machine);
    if (known != m_seen.end()) {
        // splice relinks the node itself, so the iterator stored in the hash stays valid.
        m_order.splice(m_order.end(), m_order, *known);
        return;
    }
    m_seen.insert(machine, m_order.insert(m_order.end(), machine));
    // Forgetting may hand data on, which may bring datasets here again: the outer loop goes on.
    if (m_forgetting)
        return;
    m_forgetting = true;
    // A loop, not a single check: setLimit can lower the bound below the current size, so one
    // sighting may forget several machines.
    while (m_seen.size() > m_limit) {
        const QString oldest = m_order.front();
        m_order.pop_front();
        m_seen.remove(oldest);
        // Only the first forgetting of a run writes this line.
        if (m_forgotten++ == 0) {
            qCWarning(m_category) << QStringLiteral("More than %1 machines seen; forgetting %2 "
                                                    "those seen least recently, first %3%4")
                                         .arg(QString::number(m_limit), m_what,
                                              boundedOutside(oldest), m_consequence);
        }
        m_quiet.start();
        m_forget(oldest);
    }
    m_forgetting = false;
}

int MachineRecency::endForgetting()
{
    m_quiet.stop();
    const int forgotten = m_forgotten;
    if (forgotten > 0) {
        qCWarning(m_category)
            << QStringLiteral("Forgot %1 %2 machines").arg(m_what, QString::number(forgotten));
    }
    // Reset so the next run writes its opening line again.
    m_forgotten = 0;
    return forgotten;
}
