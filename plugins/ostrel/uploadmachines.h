#pragma once

#include "uploadmachine.h"

#include <QHash>
#include <QString>

#include <functional>
#include <list>
#include <vector>

// Every machine's rows of one table the upload schedule knows, found by machine and table
// without building a text per row. A machine that has nothing queued, in flight or waiting keeps
// its record (its hold, whether it fails) for when it sends again; names come from outside, so
// of those idle longest, the records beyond a bound are forgotten: a held one with a line
// (its hold is lost, the machine is tried at once when it sends again), an open one silently.
class UploadMachines
{
public:
    using Clock = std::function<qint64()>;

    static constexpr int c_defaultIdleHeld = 1000;
    static constexpr int c_defaultIdleOpen = 1000;
    // A time of forgetting held machines is told with its count this long after the last.
    static constexpr int c_forgettingQuietMs = 60 * 1000;

    explicit UploadMachines(Clock clock);
    ~UploadMachines();
    UploadMachines(const UploadMachines&) = delete;
    UploadMachines& operator=(const UploadMachines&) = delete;

    void setIdleLimits(int held, int open);

    // The record of the machine's rows of the table, made when there is none.
    UploadMachine& get(const QString& machine, const QString& table);
    UploadMachine* find(const QString& machine, const QString& table) const;
    // The record a line names ("<machine> in <table>"), while it is known.
    UploadMachine* findNamed(const QString& name) const { return m_named.value(name); }
    // Remembers the record under its name once a line names it.
    void nameInLines(UploadMachine& machine);
    bool anyHeld(const QString& machine) const;
    // Whether the tries of any of the machine's tables go unanswered.
    bool anySilent(const QString& machine) const;
    int size() const { return m_count; }
    // Every machine's record of the table (a walk over every record: for rare events only).
    template <typename Use> void forEachOfTable(const QString& table, Use use) const
    {
        for (const Tables& tables : m_machines) {
            for (UploadMachine* known : tables) {
                if (known->table == table)
                    use(*known);
            }
        }
    }
    // Each of the machine's tables known.
    template <typename Use> void forEachTable(const QString& machine, Use use) const
    {
        const auto tables = m_machines.constFind(machine);
        if (tables != m_machines.cend()) {
            for (UploadMachine* known : *tables)
                use(*known);
        }
    }

    // Takes the record out of the idle ones while its owner works on it.
    void keep(UploadMachine& machine);
    // Puts the record into the idle ones or takes it out, as its state is now, and forgets the
    // records idle longest beyond the bounds.
    void updateIdle(UploadMachine& machine);

    qint64 msUntilDue() const;
    void tellDue();
    // Held machines forgotten since forgetting last started; logs their count when there were.
    int endForgetting();

private:
    using Tables = std::vector<UploadMachine*>;

    void forget(UploadMachine& machine);
    UploadTable& table(const QString& name);

    Clock m_clock;
    QHash<QString, Tables> m_machines;
    QHash<QString, UploadTable*> m_tables;
    QHash<QString, UploadMachine*> m_named;
    int m_count = 0;
    quint64 m_nextId = 0;
    int m_idleHeldLimit = c_defaultIdleHeld;
    int m_idleOpenLimit = c_defaultIdleOpen;
    // Every record stands in one of these, idle longest first; a record moves between them
    // with nearly every row, by splicing, so no row allocates here.
    std::list<UploadMachine*> m_idleHeld;
    std::list<UploadMachine*> m_idleOpen;
    std::list<UploadMachine*> m_busy;
    int m_forgotten = 0;
    qint64 m_lastForgottenMs = 0;
};
