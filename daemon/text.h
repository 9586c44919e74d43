// Bounded copies into the fixed-width text fields of the daemon's records.
#pragma once

#include <cstddef>

// Copies src into dst, a field of width bytes: at most width-1 characters, always terminated.
// Returns the number of characters copied. A null src gives an empty text.
size_t copy_text(char *dst, size_t width, const char *src);

// Copies exactly n bytes of src (which need not be terminated) into dst, cut at width-1, and
// terminates. Returns the number of bytes copied.
size_t copy_bytes(char *dst, size_t width, const void *src, size_t n);

// Room for a name of the request (at most 127 bytes) with every byte shown as "\ooo".
inline constexpr size_t LOGGED_NAME_SIZE = 512;

// A name off the wire as it goes into the log: control bytes and bytes above 0x7e as "\ooo", so
// that a name cannot forge log lines. A name that does not fit ends in "..." after what fits.
const char *printable_name(const char *name, char *out, size_t size);
