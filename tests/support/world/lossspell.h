#pragma once

#include "tests/support/world/worldrandom.h"

#include <QtGlobal>

#include <limits>
#include <vector>

// A spell of loss on a link, from fromMs to toMs: what becomes of a message sent at a given time.
// Three patterns, as links lose messages:
//   - at random: each message is lost with the spell's share (1 to 10 % on a poor link), drawn
//     one by one, so no two messages share their fate;
//   - in bursts: the link is down for stretches of some hundred milliseconds to seconds, at
//     random, so that it is down for the spell's share of the time; a message sent while it is
//     down waits until it is up again (TCP sends it again), and is late by as much;
//   - flapping: down for downMs in every periodMs, as a port that renegotiates or a link that
//     bounces on and off; a message sent while it is down waits as in a burst.
// The bursts are drawn when the spell is made, so every peer on the link meets the same bursts,
// and a question about any time has one answer.
class LossSpell
{
public:
    enum class Pattern
    {
        AtRandom,
        Bursts,
        Flapping,
    };

    // A spell that loses nothing.
    LossSpell() : LossSpell(Pattern::AtRandom, 0, 0, 0) {}
    static LossSpell atRandom(qint64 fromMs, qint64 toMs, double share);
    // meanBurstMs: the mean length of a burst; the bursts' lengths spread from a fifth of it to
    // twice it.
    static LossSpell bursts(qint64 fromMs, qint64 toMs, double share, qint64 meanBurstMs,
                            WorldRandom* random);
    static LossSpell flapping(qint64 fromMs, qint64 toMs, qint64 downMs, qint64 periodMs);

    Pattern pattern() const { return m_pattern; }
    qint64 fromMs() const { return m_fromMs; }
    qint64 toMs() const { return m_toMs; }
    // The share of messages lost at random, or of the time the link is down.
    double share() const { return m_share; }
    bool covers(qint64 atMs) const { return atMs >= m_fromMs && atMs < m_toMs; }

    // Whether a message sent at atMs is lost for good: for a spell at random, drawn from random.
    bool lost(qint64 atMs, WorldRandom* random) const;
    // When the link lets through a message sent at atMs: atMs unless the link is down then, else
    // when it is up again.
    qint64 throughAtMs(qint64 atMs) const;
    // When the last stretch down ends (the spell's end for a spell at random).
    qint64 lastUpMs() const;
    // The stretches the link is down, in order (none for a spell at random).
    const std::vector<std::pair<qint64, qint64>>& downs() const { return m_downs; }

    // The same spell from fromMs + shift to toMs + shift.
    LossSpell shifted(qint64 shiftMs) const;
    // The same spell ending at toMs at the latest.
    LossSpell cutAt(qint64 toMs) const;

private:
    LossSpell(Pattern pattern, qint64 fromMs, qint64 toMs, double share);

    Pattern m_pattern;
    qint64 m_fromMs;
    qint64 m_toMs;
    double m_share;
    // Down from first to second, sorted, apart; for bursts and flapping.
    std::vector<std::pair<qint64, qint64>> m_downs;
};
