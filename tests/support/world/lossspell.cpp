/*
 * Builds loss spells and answers what becomes of a message sent at a given time. A spell at random
 * draws each message's fate when lost() is called. Bursts and flapping lay out sorted, apart down
 * stretches when they are made, and throughAtMs() searches them. shifted() and cutAt() return
 * changed copies and leave the spell itself as it was.
 */
#include "tests/support/world/lossspell.h"

#include <algorithm>

// An end before the start gives an empty spell, and the share is held within 0 to 1.
LossSpell::LossSpell(Pattern pattern, qint64 fromMs, qint64 toMs, double share)
    : m_pattern(pattern), m_fromMs(fromMs), m_toMs(std::max(fromMs, toMs)),
      m_share(std::clamp(share, 0.0, 1.0))
{
}

LossSpell LossSpell::atRandom(qint64 fromMs, qint64 toMs, double share)
{
    return LossSpell(Pattern::AtRandom, fromMs, toMs, share);
}

LossSpell LossSpell::bursts(qint64 fromMs, qint64 toMs, double share, qint64 meanBurstMs,
                            WorldRandom* random)
{
    LossSpell spell(Pattern::Bursts, fromMs, toMs, share);
    const qint64 mean = std::max<qint64>(1, meanBurstMs);
    // The time up between bursts, on average, that makes the link down for the share of it.
    const double up = spell.m_share > 0 ? double(mean) * (1.0 - spell.m_share) / spell.m_share
                                        : std::numeric_limits<double>::infinity();
    if (up == std::numeric_limits<double>::infinity())
        return spell;
    qint64 at = fromMs + random->between(0, qint64(up));
    while (at < spell.m_toMs) {
        const qint64 down = random->between(std::max<qint64>(1, mean / 5), 2 * mean);
        // The last stretch is clipped at the spell's end.
        spell.m_downs.emplace_back(at, std::min(at + down, spell.m_toMs));
        // The gap up is at least 1 ms, so the stretches stay apart and in order.
        at += down + std::max<qint64>(1, random->between(qint64(up / 5), qint64(2 * up)));
    }
    return spell;
}

LossSpell LossSpell::flapping(qint64 fromMs, qint64 toMs, qint64 downMs, qint64 periodMs)
{
    const qint64 period = std::max<qint64>(1, periodMs);
    // Down 3000 in a period of 5000 gives stretches [0,3000), [5000,8000), … and a share of 0.6. A
    // down time of 0 gives none.
    const qint64 down = std::clamp<qint64>(downMs, 0, period);
    LossSpell spell(Pattern::Flapping, fromMs, toMs, double(down) / double(period));
    for (qint64 at = fromMs; down > 0 && at < spell.m_toMs; at += period)
        spell.m_downs.emplace_back(at, std::min(at + down, spell.m_toMs));
    return spell;
}

bool LossSpell::lost(qint64 atMs, WorldRandom* random) const
{
    // Bursts and flapping never lose a message; they only delay it, through throughAtMs().
    return m_pattern == Pattern::AtRandom && covers(atMs) && random->chance(m_share);
}

qint64 LossSpell::throughAtMs(qint64 atMs) const
{
    // The last stretch that began at or before atMs.
    const auto after = std::upper_bound(
        m_downs.cbegin(), m_downs.cend(), atMs,
        [](qint64 at, const std::pair<qint64, qint64>& down) { return at < down.first; });
    if (after == m_downs.cbegin())
        return atMs;
    const auto& down = *(after - 1);
    // A time inside [5000,8000) waits until 8000. The end itself, or any later time, goes through
    // at once.
    return atMs < down.second ? down.second : atMs;
}

qint64 LossSpell::lastUpMs() const
{
    return m_downs.empty() ? m_toMs : m_downs.back().second;
}

LossSpell LossSpell::shifted(qint64 shiftMs) const
{
    LossSpell spell = *this;
    spell.m_fromMs += shiftMs;
    spell.m_toMs += shiftMs;
    for (auto& down : spell.m_downs) {
        down.first += shiftMs;
        down.second += shiftMs;
    }
    return spell;
}

LossSpell LossSpell::cutAt(qint64 toMs) const
{
    LossSpell spell = *this;
    // The cut never falls before the start or past the old end. Stretches from the cut on are
    // dropped, and one across it is clipped.
    spell.m_toMs = std::max(m_fromMs, std::min(m_toMs, toMs));
    spell.m_downs.clear();
    for (const auto& down : m_downs)
        if (down.first < spell.m_toMs)
            spell.m_downs.emplace_back(down.first, std::min(down.second, spell.m_toMs));
    return spell;
}
