#pragma once

#include <QHash>
#include <QLoggingCategory>
#include <QString>
#include <QTimer>

#include <functional>
#include <list>

// Which machines a processor has seen, in the order it saw them last, so that what it keeps per
// machine stays bounded: machine names come from outside. Beyond the bound, the machine seen
// least recently is handed to the owner to forget. One line tells when forgetting begins, naming
// the first machine, and one with the count once none was forgotten for a minute (or at the end),
// as the cloud target does with its answers.
class MachineRecency
{
public:
    using Forget = std::function<void(const QString& machine)>;

    static constexpr int c_defaultMachines = 10000;
    static constexpr int c_quietMs = 60 * 1000;

    // `what` names what is forgotten, as in "the datasets kept for"; `consequence` follows the
    // first line, as in "; their next datasets pass as new".
    MachineRecency(const QLoggingCategory& category, QString what, QString consequence,
                   Forget forget);
    ~MachineRecency();
    MachineRecency(const MachineRecency&) = delete;
    MachineRecency& operator=(const MachineRecency&) = delete;

    void setLimit(int machines) { m_limit = qMax(1, machines); }
    int size() const { return m_seen.size(); }
    // The machine is seen now; forgets those seen least recently beyond the bound.
    void seen(const QString& machine);
    // Machines forgotten since forgetting last began; tells their count when there were.
    int endForgetting();

private:
    const QLoggingCategory& m_category;
    QString m_what;
    QString m_consequence;
    Forget m_forget;
    int m_limit = c_defaultMachines;
    std::list<QString> m_order;
    QHash<QString, std::list<QString>::iterator> m_seen;
    bool m_forgetting = false;
    int m_forgotten = 0;
    QTimer m_quiet;
};
