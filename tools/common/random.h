// Random bytes for request authenticators, ids and challenges.
#pragma once

#include <cstddef>

// Fills out with bytes from the kernel's random source; false when it cannot.
bool fill_random(void *out, size_t length);
