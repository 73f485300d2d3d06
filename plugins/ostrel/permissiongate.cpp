/*
 * Decides for each machine whether its datasets are sent, dropped or held until the cloud answers,
 * and picks which machine is asked next. Each machine has a Record holding its answer, whether the
 * hold keeps datasets of it, any open question, and its place in one of two ordered lanes: one for
 * new machines and renewals, one for machines whose last question failed. The owner passes every
 * dataset through offer, starts the questions nextQuestion picks, and reports each end through
 * answered to get the held datasets back. It arms its timer from msUntilDue and calls tellDue when
 * the timer fires.
 */
#include "permissiongate.h"

#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"

#include <limits>

// Failures are timed by the gate's elapsed time and reported together as one warning that names
// how many machines failed.
PermissionGate::PermissionGate(Clock clock)
    : m_clock(clock), m_hold(clock),
      m_failures([this] { return nowMs(); },
                 [](int machines, const QString& listed, const QString& times) {
                     qCWarning(ostrel) << QStringLiteral("Checking key failed for %1 "
                                                         "machines, each is asked "
                                                         "again in turn: %2%3")
                                              .arg(QString::number(machines), listed, times);
                 })
{
}

void PermissionGate::setClock(Clock clock)
{
    // The old clock is read once more so that the time up to the switch is counted. The new
    // clock's first reading becomes the baseline, so the jump between the two clocks adds nothing.
    nowMs();
    m_clock = clock;
    m_lastClock = m_clock();
    m_hold.setClock(std::move(clock));
}

qint64 PermissionGate::nowMs() const
{
    // Elapsed time only grows: each reading adds its absolute distance from the one before, and
    // the first reading adds nothing. Readings of 12:00:00.000, 12:00:01.500 and 11:59:59.500 add
    // 0, 1500 and 2000 ms, so a clock set back still counts the jump.
    const QDateTime now = m_clock();
    if (m_lastClock.isValid())
        m_elapsedMs += qAbs(m_lastClock.msecsTo(now));
    m_lastClock = now;
    return m_elapsedMs;
}

PermissionGate::Record& PermissionGate::record(const QString& machine)
{
    const auto known = m_records.find(machine);
    if (known != m_records.end())
        return *known;
    // A new record may first trigger a prune, once the table holds at least 1024 records or twice
    // what the last prune left. After a prune that leaves 800, the next comes at 1600.
    if (m_records.size() >= qMax(1024, 2 * m_recordsAfterPruning))
        prune(nowMs());
    return m_records[machine];
}

PermissionGate::Offer PermissionGate::offer(const QString& machine, const QVariant& data)
{
    const auto known = m_records.find(machine);
    if (known != m_records.end() && known->answer != Answer::Undecided) {
        Record& r = *known;
        // The hold may have let go of this machine's datasets by itself, and then the flag no
        // longer stands.
        if (r.holding && m_hold.held(machine) == 0)
            r.holding = false;
        // While the machine's answer is renewed, its datasets wait for the new answer, so they
        // keep their arrival time and their order.
        if (r.holding || r.open != Open::None) {
            holdDataset(machine, r, data);
            return Offer::Held;
        }
        // With a fetched key the answer is renewed now and then; in between the last holds.
        if (m_keyIsNew) {
            const qint64 now = nowMs();
            // Renewal: the dataset is held and the machine queued, so this dataset and the later
            // ones wait for the new answer.
            if (!recentlyAsked(r, now)) {
                holdDataset(machine, r, data);
                enterTurn(machine, r, now);
                return Offer::Held;
            }
        }
        // Otherwise the known answer decides at once.
        return r.answer == Answer::Allowed ? Offer::Send : Offer::Dropped;
    }
    // A machine without an answer: the dataset waits for it instead of being dropped.
    Record& r = record(machine);
    holdDataset(machine, r, data);
    // enterTurn does nothing if the machine already waits in a lane or is being asked.
    enterTurn(machine, r, nowMs());
    return Offer::Held;
}

void PermissionGate::holdDataset(const QString& machine, Record& r, const QVariant& data)
{
    r.holding = true;
    // A non-empty name from hold is a machine left with nothing held.
    const QString emptied = m_hold.hold(machine, data);
    // A machine that has nothing left to send need not be asked about.
    if (!emptied.isEmpty()) {
        const auto other = m_records.find(emptied);
        if (other != m_records.end()) {
            other->holding = false;
            leaveTurn(emptied, *other);
        }
    }
}

bool PermissionGate::recentlyAsked(const Record& r, qint64 now) const
{
    // A negative lastAskedMs means the machine was never asked, which never counts as recent.
    return r.lastAskedMs >= 0 && now - r.lastAskedMs < m_recheckMs;
}

void PermissionGate::enterTurn(const QString& machine, Record& r, qint64 now)
{
    // A machine is in at most one lane, once, and never while a question about it is open.
    if (r.inTurn || r.open != Open::None)
        return;
    qint64 due = now;
    // A machine asked within the re-ask interval waits out the rest of it, unless it gave up its
    // place. Asked at 10000 ms with a 60000 ms interval and queued at 25000, it is due at 70000.
    if (!r.gaveUp && recentlyAsked(r, now))
        due = r.lastAskedMs + m_recheckMs;
    // The lane is stored in the record, so leaveTurn finds the entry even after failedLast
    // changes.
    r.inReaskTurn = r.failedLast;
    // New machines before renewals of an answer; those asked again have a lane of their own.
    r.key = TurnKey{r.answer == Answer::Undecided ? 0 : 1, due, m_nextTurn++};
    (r.inReaskTurn ? m_reaskTurn : m_freshTurn).emplace(r.key, machine);
    r.inTurn = true;
}

void PermissionGate::leaveTurn(const QString& machine, Record& r)
{
    if (!r.inTurn)
        return;
    (r.inReaskTurn ? m_reaskTurn : m_freshTurn).erase({r.key, machine});
    r.inTurn = false;
}

PermissionGate::Turn::const_iterator PermissionGate::firstDue(const Turn& turn, qint64 now) const
{
    // Sorted by class, then by when due: the first of each class is the earliest of it.
    Turn::const_iterator earliest = turn.end();
    for (int kind = 0; kind < 2; ++kind) {
        // The first entry of a class is returned as soon as it is due, and class 0 is tried first.
        // If nothing is due, the earlier of the two first entries comes back, so callers compare
        // its due time with now.
        const auto first =
            turn.lower_bound({TurnKey{kind, std::numeric_limits<qint64>::min(), 0}, QString()});
        if (first == turn.end() || std::get<0>(first->first) != kind)
            continue;
        if (std::get<1>(first->first) <= now)
            return first;
        if (earliest == turn.end() || std::get<1>(first->first) < std::get<1>(earliest->first))
            earliest = first;
    }
    return earliest;
}

bool PermissionGate::nextQuestion(Question* question)
{
    const qint64 now = nowMs();
    *question = Question();
    const auto fresh = firstDue(m_freshTurn, now);
    // The fresh lane is served first, while fewer than c_questions fresh questions are open.
    if (fresh != m_freshTurn.end() && std::get<1>(fresh->first) <= now) {
        const QString machine = fresh->second;
        if (int(m_freshOpen.size()) < c_questions) {
            start(machine, m_records[machine], Open::Fresh, now, question);
            return true;
        }
        // Every place is taken: the question unanswered longest gives its place up once it has
        // waited long enough, and is asked again in the lane.
        const auto oldest = m_freshOpen.begin();
        // m_freshOpen is sorted by opening time, so its first entry has waited longest. The
        // machine that gives up is marked failed and gaveUp, so enterTurn puts it in the re-ask
        // lane, due now, and giveUp names it to the caller.
        if (now - oldest->first >= c_patienceMs) {
            const QString given = oldest->second;
            Record& r = m_records[given];
            close(given, r);
            r.failedLast = true;
            r.gaveUp = true;
            m_failures.note(given, QStringLiteral("no answer within %1 s while new machines "
                                                  "wait")
                                       .arg(c_patienceMs / 1000.0));
            enterTurn(given, r, now);
            question->giveUp = given;
            start(machine, m_records[machine], Open::Fresh, now, question);
            return true;
        }
    }
    const auto again = firstDue(m_reaskTurn, now);
    // A re-ask starts only when its lane has a free place.
    if (again != m_reaskTurn.end() && std::get<1>(again->first) <= now &&
        m_reaskOpen < c_reaskQuestions) {
        const QString machine = again->second;
        start(machine, m_records[machine], Open::Reask, now, question);
        return true;
    }
    return false;
}

void PermissionGate::start(const QString& machine, Record& r, Open open, qint64 now,
                           Question* question)
{
    // first tells whether the machine was never asked before. Questions started outside the gate
    // take no lane place and are counted apart.
    leaveTurn(machine, r);
    question->machine = machine;
    question->first = r.lastAskedMs < 0;
    r.open = open;
    r.openSinceMs = now;
    r.lastAskedMs = now;
    r.gaveUp = false;
    if (open == Open::Fresh)
        m_freshOpen.emplace(now, machine);
    else if (open == Open::Reask)
        ++m_reaskOpen;
    else
        ++m_outsideOpen;
}

void PermissionGate::close(const QString& machine, Record& r)
{
    if (r.open == Open::Fresh)
        m_freshOpen.erase({r.openSinceMs, machine});
    else if (r.open == Open::Reask)
        --m_reaskOpen;
    else if (r.open == Open::Outside)
        --m_outsideOpen;
    r.open = Open::None;
}

std::deque<HeldDataset> PermissionGate::answered(const QString& machine, Ending ending,
                                                 const QString& failure, bool* allowed, bool* told)
{
    *allowed = false;
    *told = false;
    const auto known = m_records.find(machine);
    // Only questions the gate started end here. For an outside question, or a machine without any
    // question, the result is empty and allowed and told stay false.
    if (known == m_records.end() || known->open == Open::None || known->open == Open::Outside)
        return {};
    Record& r = *known;
    close(machine, r);
    const qint64 now = nowMs();
    if (ending == Ending::Enabled || ending == Ending::Disabled) {
        r.failedLast = false;
        const Answer answer = ending == Ending::Enabled ? Answer::Allowed : Answer::NotAllowed;
        *told = r.answer != answer;
        setAnswer(machine, r, answer);
    } else if (ending == Ending::Failed) {
        r.failedLast = true;
        m_failures.note(machine, failure);
    }
    // Without an answer the machine waits for the next question, unless an earlier answer holds.
    if (r.answer == Answer::Undecided || ending == Ending::Stopping) {
        // A machine still holding datasets goes back into a lane; after a failure, that is the
        // re-ask lane.
        if (r.holding)
            enterTurn(machine, r, now);
        return {};
    }
    // With an answer, even an old one kept through a failed renewal, the held datasets come back
    // at once.
    r.holding = false;
    *allowed = r.answer == Answer::Allowed;
    return m_hold.release(machine);
}

void PermissionGate::questionStarted(const QString& machine)
{
    Record& r = record(machine);
    // A question asked outside the lanes marks the machine open and takes it out of its lane.
    // offer then holds its datasets, and nextQuestion does not ask it too.
    if (r.open != Open::None)
        return;
    Question ignored;
    start(machine, r, Open::Outside, nowMs(), &ignored);
}

void PermissionGate::questionEnded(const QString& machine)
{
    const auto known = m_records.find(machine);
    // Only an outside question is closed here, and no answer is recorded. A machine still holding
    // datasets goes back into a lane.
    if (known == m_records.end() || known->open != Open::Outside)
        return;
    close(machine, *known);
    if (known->holding)
        enterTurn(machine, *known, nowMs());
}

void PermissionGate::setAnswer(const QString& machine, Record& r, Answer answer)
{
    // A machine's first answer joins the answer order and the count; a changed answer keeps its
    // place.
    if (r.answer == Answer::Undecided) {
        m_answerOrder.push_back(machine);
        ++m_knownCount;
    }
    r.answer = answer;
    while (m_knownCount > m_knownLimit) {
        // The oldest answer goes; its machine is asked again when it sends again.
        const QString oldest = m_answerOrder.front();
        m_answerOrder.pop_front();
        const auto forgotten = m_records.find(oldest);
        // Entries of machines already forgotten or pruned are skipped without counting.
        if (forgotten == m_records.end() || forgotten->answer == Answer::Undecided)
            continue;
        --m_knownCount;
        forgotten->answer = Answer::Undecided;
        // The record itself is erased only when nothing else refers to it.
        if (!forgotten->holding && forgotten->open == Open::None && !forgotten->inTurn)
            m_records.erase(forgotten);
        // Only the first forgetting of a run is logged. tellDue reports the total once
        // c_forgettingQuietMs passes without another.
        if (m_forgotten++ == 0) {
            qCWarning(ostrel) << QStringLiteral("More than %1 machines known; forgetting the "
                                                "oldest answers, first about %2, whose machines "
                                                "are asked again")
                                     .arg(QString::number(m_knownLimit), boundedOutside(oldest));
        }
        m_lastForgottenMs = nowMs();
    }
}

void PermissionGate::prune(qint64 now)
{
    // A machine without an answer, datasets or question, asked the re-ask interval ago or
    // longer, holds nothing back: forgetting it changes no answer.
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (it->answer == Answer::Undecided && !it->holding && it->open == Open::None &&
            !it->inTurn && !recentlyAsked(*it, now))
            it = m_records.erase(it);
        else
            ++it;
    }
    // The size left sets the next prune at twice it, so pruning stays rare while most records are
    // in use.
    m_recordsAfterPruning = m_records.size();
}

int PermissionGate::endForgetting()
{
    const int forgotten = m_forgotten;
    if (forgotten > 0)
        qCWarning(ostrel) << QStringLiteral("Forgot %1 machines' answers").arg(forgotten);
    m_forgotten = 0;
    return forgotten;
}

qint64 PermissionGate::msUntilDue() const
{
    const qint64 now = nowMs();
    qint64 due = -1;
    const auto consider = [&due](qint64 at) { due = due < 0 ? at : qMin(due, at); };
    const auto fresh = firstDue(m_freshTurn, now);
    if (fresh != m_freshTurn.end()) {
        const qint64 at = std::get<1>(fresh->first);
        // With every fresh place taken, the lane's next chance comes when the oldest open question
        // has waited c_patienceMs. Due at 3000, with the oldest opened at 1000 and a 20000 ms
        // patience, gives 21000.
        if (int(m_freshOpen.size()) < c_questions)
            consider(at);
        else
            consider(qMax(at, m_freshOpen.begin()->first + c_patienceMs));
    }
    const auto again = firstDue(m_reaskTurn, now);
    // A full re-ask lane adds no time.
    if (again != m_reaskTurn.end() && m_reaskOpen < c_reaskQuestions)
        consider(std::get<1>(again->first));
    if (m_failures.dueMs() >= 0)
        consider(m_failures.dueMs());
    if (m_forgotten > 0)
        consider(m_lastForgottenMs + c_forgettingQuietMs);
    // -1 means nothing to wait for, and a time already passed gives 0.
    return due < 0 ? -1 : qMax<qint64>(0, due - now);
}

void PermissionGate::tellDue()
{
    m_failures.tellDue();
    // The summary of forgotten answers is logged once the quiet period after the last forgetting
    // has passed.
    if (m_forgotten > 0 && nowMs() >= m_lastForgottenMs + c_forgettingQuietMs)
        endForgetting();
}

PermissionGate::Answer PermissionGate::permission(const QString& machine) const
{
    const auto known = m_records.constFind(machine);
    // A machine without a record counts as undecided.
    return known == m_records.cend() ? Answer::Undecided : known->answer;
}

bool PermissionGate::isOpen(const QString& machine) const
{
    const auto known = m_records.constFind(machine);
    // Outside questions count as open too.
    return known != m_records.cend() && known->open != Open::None;
}

QStringList PermissionGate::turn() const
{
    QStringList machines;
    // The fresh lane first, then the re-ask lane, each in key order.
    for (const Turn* turn : {&m_freshTurn, &m_reaskTurn}) {
        for (const auto& place : *turn)
            machines.append(place.second);
    }
    return machines;
}
