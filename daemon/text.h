// Bounded copies into the fixed-width text fields of the daemon's records.
#pragma once

#include <kr/text.h>

#include <cstddef>

// Copies src into dst, a field of width bytes: at most width-1 characters, always terminated.
// Returns the number of characters copied. A null src gives an empty text.
size_t copy_text(char *dst, size_t width, const char *src);

// Copies exactly n bytes of src (which need not be terminated) into dst, cut at width-1, and
// terminates. Returns the number of bytes copied.
size_t copy_bytes(char *dst, size_t width, const void *src, size_t n);

// Room for a name of the request (at most 127 bytes) with every byte shown as "\ooo", the way
// kr_printable puts a name off the wire into the log.
inline constexpr size_t LOGGED_NAME_SIZE = 512;
