#pragma once

#include <chrono>
#include <cstdint>

// One monotonic clock for every phase, so rates of different phases compare.
using WallClock = std::chrono::steady_clock;

inline int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
        .count();
}

inline double secondsBetween(int64_t fromNs, int64_t toNs)
{
    return double(toNs - fromNs) / 1e9;
}
