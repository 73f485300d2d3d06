/*
 * Runs every simulated PLC of a case against its own part reader on one shared virtual clock, then
 * turns what each went through into a Record. Each Poller owns its time, its virtual PLC and its
 * reader. The PLC is handed a pointer to that time, and the reader reads it through a lambda.
 * Scheduled steps on the clock bring that time forward, and each step reads the parts that are
 * due. Once the clock reaches runMs, the exchanges and told lines are copied into records.
 * Troubles, paced connects and per-part reads are then derived from them.
 */
#include "s7simulationrecord.h"

#include "plugins/lws7/s7partreader.h"

#include "tests/support/world/worldclock.h"

#include <QByteArray>

#include <functional>
#include <memory>

namespace S7PartSimulation {

namespace {

// One poller: its thread's time, the PLC it talks to and its reader.
struct Poller
{
    // The poller's own virtual time; it can run ahead of the shared clock while exchanges take
    // time, and it never goes back.
    qint64 now = 0;
    std::unique_ptr<S7VirtualPlc> plc;
    std::unique_ptr<S7PartReader> reader;
    std::vector<ToldLine> lines;
};

} // namespace

std::vector<Record> simulate(const S7SimulationCase& simulated, QStringList* trace)
{
    WorldClock clock;
    // Held by unique_ptr so each Poller keeps its address when the vector grows, as the PLC and
    // the lambdas keep raw pointers into it.
    std::vector<std::unique_ptr<Poller>> pollers;
    const QString reading = QStringLiteral("Reading");
    for (int i = 0; i < simulated.plcs.size(); ++i) {
        const S7PlcCase& plc = simulated.plcs.at(i);
        // Each PLC gets a seed of its own; for example, seed 5 gives PLC 2 the seed 5 + 2 * 7919 =
        // 15843.
        S7FaultPlan plan(simulated.seed + quint32(i) * 7919u);
        for (const S7FaultPlan::Phase& p : plc.phases)
            plan.add(p);
        for (const LossSpell& spell : plc.spells)
            plan.addSpell(spell);
        auto poller = std::make_unique<Poller>();
        Poller* p = poller.get();
        p->plc = std::make_unique<S7VirtualPlc>(plan, &p->now, plc.timing);
        const bool traced = trace && i == 0;
        p->reader = std::make_unique<S7PartReader>(
            p->plc.get(), [p] { return p->now; },
            [p, traced, trace](int type, const QString& message, const LogPlace&) {
                // Debug lines are neither kept nor traced.
                if (type == S7PartReader::E_Debug)
                    return;
                p->lines.push_back({p->now, message});
                if (traced)
                    trace->append(QStringLiteral("%1 %2 (%3 exchanges)")
                                      .arg(double(p->now) / 1000.0, 0, 'f', 3)
                                      .arg(message)
                                      .arg(p->plc->exchanges().size()));
            });
        S7PartSchedule& schedule = p->reader->schedule();
        for (int part = 0; part < plc.refreshes.size(); ++part)
            schedule.addPart(QStringLiteral("Part %1").arg(part), plc.refreshes.at(part));
        pollers.push_back(std::move(poller));
    }

    // Each poller runs on a thread of its own: at its turn on the shared clock it reads what is
    // due, its thread's time going on with the exchanges, and comes again when the next part is.
    std::function<void(size_t)> step = [&](size_t i) {
        Poller& p = *pollers.at(i);
        const S7PlcCase& plc = simulated.plcs.at(int(i));
        // The step may come due while the poller is still busy with earlier exchanges, so its time
        // only moves forward.
        p.now = std::max(p.now, clock.now());
        QByteArray buffer;
        const qint64 wait = p.reader->readDue([&](int part) {
            p.reader->read(part, S7PlcCase::dbOf(part), 0, plc.sizeOf(part), reading,
                           QStringLiteral("Couldn't read Part %1: %2").arg(part), &buffer);
        });
        // A negative wait, or a time past the run, ends this poller's steps.
        if (wait >= 0 && p.now < simulated.runMs)
            clock.at(p.now + wait, [&step, i] { step(i); });
    };
    for (size_t i = 0; i < pollers.size(); ++i) {
        // Every poller starts at time 0, with one connect and each part's schedule begun before
        // its first step.
        clock.at(0, [&, i] {
            // As the poller starts: one connect, then each part at its refresh.
            Poller& p = *pollers.at(i);
            p.reader->connect();
            for (int part = 0; part < p.reader->schedule().partCount(); ++part)
                p.reader->schedule().poll(part, p.now);
            step(i);
        });
    }
    clock.runUntil(simulated.runMs);

    std::vector<Record> records;
    records.reserve(pollers.size());
    for (size_t i = 0; i < pollers.size(); ++i) {
        Poller& p = *pollers.at(i);
        const S7PlcCase& plc = simulated.plcs.at(int(i));
        records.emplace_back(plc, simulated.runMs);
        Record& record = records.back();
        record.exchanges = p.plc->exchanges();
        record.lines = std::move(p.lines);
        // Comes after the exchanges are assigned, because it searches them for where a phase's
        // last hit ended.
        record.findTroubles(p.plc->plan());
        record.findPacedConnects();
        record.reads.resize(plc.refreshes.size());
        for (const Exchange& e : record.exchanges)
            if (!e.connect)
                record.reads[e.db - S7PlcCase::dbOf(0)].push_back(e);
    }
    return records;
}

} // namespace S7PartSimulation
