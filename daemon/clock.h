// The clock of every time-out, linger and age in the daemon. Log time stamps are wall clock; these
// are not: a step of the host's clock (an NTP step, date -s) must neither stop nor hurry them.
#pragma once

#include <cstdint>

// Milliseconds of the system's monotonic clock, counted from an arbitrary start.
int64_t monotonic_ms();
// Whole seconds of the same clock: the ages of cache records, memo entries and senders' minutes.
uint32_t monotonic_seconds();
// Nanoseconds of the same clock: the durations the metrics observe.
uint64_t monotonic_ns();

// A reading of monotonic_ns in the other two units, as monotonic_ms and monotonic_seconds would
// have read it: for what a receive batch times by its time of receipt rather than by a reading of
// its own.
inline int64_t ms_of_ns(uint64_t ns) { return static_cast<int64_t>(ns / 1000000u); }
inline uint32_t seconds_of_ns(uint64_t ns) { return static_cast<uint32_t>(ns / 1000000000u); }
