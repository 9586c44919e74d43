// Address texts of the rule codec: dotted quads, host names, prefixes and their display form.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for "255.255.255.255" and its NUL.
inline constexpr size_t KR_DOTTED_SIZE = 16;

// Switches host-name lookups for display off (on != 0) or back on. Off at start.
void kr_set_numeric(int on);

// Display form of an address text: empty for "" and "0.0.0.0"; the host's official name when
// lookups are on and the address has a reverse entry; else the text itself when it has dotted-quad
// shape, else empty. Valid until the next call.
const char *kr_addr_display(const char *text);

// Dotted text to 4 bytes, first part first; each part's decimal value reduced to 8 bits, a
// non-numeric or missing part 0, parts after the fourth ignored.
void kr_dotted_to_bytes(const char *text, uint8_t out[4]);

// A dotted quad stays as it is; a host name gives its first IPv4 address; an unknown name gives
// "". Valid until the next call.
const char *kr_host_to_dotted(const char *host);

// "%u.%u.%u.%u" of the address (host order), most significant byte first.
void kr_addr_to_dotted(char *out, size_t size, uint32_t addr);

// "%u.%u.%u.%u" of the bytes in their order.
void kr_bytes_to_dotted(const uint8_t bytes[4], char *out, size_t size);

// "HOST/LENGTH": the address in host order and the length, 0 to 32. HOST is a dotted quad or a
// host name; LENGTH is decimal digits only. 0, or -1 with the outputs untouched.
int kr_parse_prefix(const char *text, uint32_t *addr, uint32_t *bits);
