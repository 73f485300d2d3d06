#pragma once

#include <QtGlobal>

#include <cmath>
#include <random>

// The one source of chance in a simulation: a case is its seed, so a failing case prints the seed
// and runs again the same.
class WorldRandom
{
public:
    explicit WorldRandom(quint64 seed) : m_engine(seed) {}

    // Uniform in [low, high].
    qint64 between(qint64 low, qint64 high)
    {
        return std::uniform_int_distribution<qint64>(low, high)(m_engine);
    }
    double real(double low, double high)
    {
        return std::uniform_real_distribution<double>(low, high)(m_engine);
    }
    // True with the given probability (0 to 1).
    bool chance(double probability) { return real(0.0, 1.0) < probability; }
    // A value spread over several orders of magnitude: as likely 1-10 as 100-1,000.
    qint64 logBetween(qint64 low, qint64 high)
    {
        return qint64(std::exp(
            real(std::log(double(qMax<qint64>(low, 1))), std::log(double(qMax<qint64>(high, 1))))));
    }

    std::mt19937_64& engine() { return m_engine; }

private:
    std::mt19937_64 m_engine;
};
