/*
 * Each call takes one fresh CLOCK_MONOTONIC reading and scales it to its unit, dropping any
 * fraction.
 */
#include "clock.h"

#include <ctime>

namespace {
timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}
} // namespace

int64_t monotonic_ms()
{
    const timespec now = monotonic_now();
    // Rounds down: 5 s and 1999999 ns give 5001.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint32_t monotonic_seconds() { return static_cast<uint32_t>(monotonic_now().tv_sec); }

uint64_t monotonic_ns()
{
    const timespec now = monotonic_now();
    // Seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
    // time_t.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
