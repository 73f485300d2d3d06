/*
 * Keeps one record per machine and table, made on first use by get and deleted only by forget.
 * Each record stands in exactly one of three lists (busy, idle held, idle open) and moves between
 * them by splicing its stored iterator. updateIdle, called after a record's state changes, keeps
 * each idle list in order of idleness, longest first, and forgets records from the front beyond
 * the bounds. Forgetting held records is logged twice: the first by name, then a count once the
 * owner's timer, through msUntilDue and tellDue, sees a quiet minute.
 */
#include "uploadmachines.h"

#include "uploadtable.h"

#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

#include <algorithm>

UploadMachines::UploadMachines(Clock clock) : m_clock(std::move(clock)) {}

UploadMachines::~UploadMachines()
{
    // The records are owned here through m_machines and the tables through m_tables; nothing else
    // deletes them.
    for (const Tables& tables : qAsConst(m_machines))
        qDeleteAll(tables);
    qDeleteAll(m_tables);
}

void UploadMachines::setIdleLimits(int held, int open)
{
    // A bound below one is raised to one, so a single idle record of each kind is always kept.
    m_idleHeldLimit = qMax(1, held);
    m_idleOpenLimit = qMax(1, open);
}

UploadTable& UploadMachines::table(const QString& name)
{
    // Table names are the row builders' own: a handful, never from outside.
    UploadTable*& known = m_tables[name];
    if (!known)
        known = new UploadTable(name);
    return *known;
}

UploadMachine* UploadMachines::find(const QString& machine, const QString& table) const
{
    const auto tables = m_machines.constFind(machine);
    if (tables == m_machines.cend())
        return nullptr;
    for (UploadMachine* known : *tables) {
        if (known->table == table)
            return known;
    }
    return nullptr;
}

UploadMachine& UploadMachines::get(const QString& machine, const QString& table)
{
    Tables& tables = m_machines[machine];
    for (UploadMachine* known : tables) {
        if (known->table == table)
            return *known;
    }
    auto* made = new UploadMachine;
    made->machine = machine;
    made->table = table;
    made->tableState = &this->table(table);
    made->id = m_nextId++;
    // A new record starts among the busy; only updateIdle moves it to an idle list.
    made->idleAt = m_busy.insert(m_busy.end(), made);
    tables.push_back(made);
    ++m_count;
    return *made;
}

void UploadMachines::nameInLines(UploadMachine& machine)
{
    m_named.insert(machine.name(), &machine);
}

bool UploadMachines::anyHeld(const QString& machine) const
{
    const auto tables = m_machines.constFind(machine);
    return tables != m_machines.cend() &&
           std::any_of(tables->cbegin(), tables->cend(),
                       [](const UploadMachine* known) { return known->isHeld(); });
}

bool UploadMachines::anySilent(const QString& machine) const
{
    const auto tables = m_machines.constFind(machine);
    return tables != m_machines.cend() &&
           std::any_of(tables->cbegin(), tables->cend(),
                       [](const UploadMachine* known) { return known->silent; });
}

void UploadMachines::keep(UploadMachine& m)
{
    if (m.idle) {
        // The iterator stays valid across the splice, so the record can later be spliced back or
        // erased with it.
        m_busy.splice(m_busy.end(), m.idleHeld ? m_idleHeld : m_idleOpen, m.idleAt);
        m.idle = false;
    }
}

void UploadMachines::updateIdle(UploadMachine& m)
{
    const bool idle = m.isIdle();
    const bool held = m.isHeld();
    // A record that is still idle but whose hold changed also leaves its list, so it enters the
    // right one again at the end, as if newly idle.
    if (m.idle && (!idle || m.idleHeld != held)) {
        m_busy.splice(m_busy.end(), m.idleHeld ? m_idleHeld : m_idleOpen, m.idleAt);
        m.idle = false;
    }
    if (idle && !m.idle) {
        std::list<UploadMachine*>& list = held ? m_idleHeld : m_idleOpen;
        list.splice(list.end(), m_busy, m.idleAt);
        m.idle = true;
        m.idleHeld = held;
    }

    // For example, with a bound of 1000, a 1001st idle held record forgets the front one, the
    // record idle longest.
    while (int(m_idleHeld.size()) > m_idleHeldLimit) {
        UploadMachine* oldest = m_idleHeld.front();
        // Only the first forgotten record since endForgetting last ran is named; the rest are only
        // counted.
        if (m_forgotten++ == 0) {
            qCAccountWarning(ostrel)
                << QStringLiteral("More than %1 held machines without rows; "
                                  "forgetting the holds of those idle longest, "
                                  "first %2")
                       .arg(QString::number(m_idleHeldLimit), boundedOutside(oldest->name()));
        }
        m_lastForgottenMs = m_clock();
        forget(*oldest);
    }
    while (int(m_idleOpen.size()) > m_idleOpenLimit)
        forget(*m_idleOpen.front());
}

void UploadMachines::forget(UploadMachine& m)
{
    (m.idle ? (m.idleHeld ? m_idleHeld : m_idleOpen) : m_busy).erase(m.idleAt);
    m.tableState->released(m);
    if (!m_named.isEmpty()) {
        const auto named = m_named.find(m.name());
        // The name may have been given to a newer record since; only an entry that points to this
        // one is removed.
        if (named != m_named.end() && *named == &m)
            m_named.erase(named);
    }
    const auto tables = m_machines.find(m.machine);
    tables->erase(std::find(tables->begin(), tables->end(), &m));
    if (tables->empty())
        m_machines.erase(tables);
    --m_count;
    delete &m;
}

qint64 UploadMachines::msUntilDue() const
{
    if (m_forgotten == 0)
        return -1;
    // For example, a record last forgotten at 10000 ms with the clock at 40000 ms leaves 30000 ms.
    // A time already past gives 0, and -1 means nothing is waiting to be told.
    return qMax<qint64>(0, m_lastForgottenMs + c_forgettingQuietMs - m_clock());
}

void UploadMachines::tellDue()
{
    if (m_forgotten > 0 && m_clock() >= m_lastForgottenMs + c_forgettingQuietMs)
        endForgetting();
}

int UploadMachines::endForgetting()
{
    const int forgotten = m_forgotten;
    if (forgotten > 0)
        qCAccountWarning(ostrel)
            << QStringLiteral("Forgot the holds of %1 idle machines").arg(forgotten);
    m_forgotten = 0;
    return forgotten;
}
