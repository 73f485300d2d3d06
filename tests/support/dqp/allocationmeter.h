#pragma once

#include <QtGlobal>

// Counts the bytes the calling thread allocates while a meter runs, and the most it held at once
// since: a deterministic figure for the memory a piece of code takes, where the process's
// resident size depends on the C library's caching and on other threads.
//
// In the sanitizer build the allocator's hooks count; in any other build this library's own
// malloc family, forwarding to the C library's, does. Only one meter runs on a thread at a time.
class AllocationMeter
{
public:
    AllocationMeter();
    ~AllocationMeter();
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;

    // Whether allocations can be counted in this build; the figures are 0 when not.
    static bool available();

    // The most the thread held at once beyond what it held at the start, in bytes.
    qint64 peak() const;
    // All it allocated, freed or not.
    qint64 allocated() const;
};
