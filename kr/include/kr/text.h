// Bounded copies into the fixed-width text fields of the library's records.
#pragma once

#include <cstddef>

// Copies text into out, a field of size bytes: at most size - 1 characters, always terminated (a
// field of size 0 is left alone). A null text gives an empty field. Returns the characters copied.
size_t kr_copy_text(char *out, size_t size, const char *text);

// The same for a field given as an array, whose width the compiler knows.
template <size_t N> size_t kr_copy_text(char (&out)[N], const char *text) { return kr_copy_text(out, N, text); }
