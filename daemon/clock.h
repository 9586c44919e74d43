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
