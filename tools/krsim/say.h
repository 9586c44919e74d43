// What every part of krsim that answers a peer shares: its output line and its refusal. Kept apart
// from device.h, so that the listings and the items, which device.h includes, need not include it.
#pragma once

#include <cstdint>

// The first byte of a status reply that refuses.
inline constexpr uint8_t KRSIM_REFUSAL = 'f';

// Prints one line on standard output at once; lines of several connections do not mix.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
