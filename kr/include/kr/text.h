// Bounded copies into the fixed-width text fields of the library's records, and outside text
// made safe to show.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// Copies text into out, a field of size bytes: at most size - 1 characters, always terminated (a
// field of size 0 is left alone). A null text gives an empty field. Returns the characters copied.
size_t kr_copy_text(char *out, size_t size, const char *text);

// Also escape "\" and '"' with a backslash: for text shown between double quotes.
#define KR_PRINTABLE_QUOTED 1
// Let line feeds and tabs through: for a text of several lines shown on a terminal.
#define KR_PRINTABLE_LINES 2

// Room for length bytes of text with every byte shown as "\ooo", and the terminator: the macro is a
// constant expression (an array bound in C), the function the same for a binding.
#define KR_PRINTABLE_SIZE(length) (4 * (length) + 1)
size_t kr_printable_size(size_t length);

// Outside text (a name off the wire, a command from a peer) as it goes into a log line or onto a
// terminal: bytes outside printable ASCII as "\ooo", so that the text cannot forge lines or move
// the cursor. Text that does not fit in out ends in "..." after what fits. Returns out.
const char *kr_printable_bytes(char *out, size_t size, const void *bytes, size_t length, unsigned flags KR_DEFAULT(0));
// The same for a NUL-terminated text.
const char *kr_printable(char *out, size_t size, const char *text, unsigned flags KR_DEFAULT(0));

KR_END_DECLS

#ifdef __cplusplus
// The same for a field given as an array, whose width the compiler knows.
template <size_t N> size_t kr_copy_text(char (&out)[N], const char *text) { return kr_copy_text(out, N, text); }
#endif
