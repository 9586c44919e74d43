// Address and host-name helpers. Inside the daemon an IPv4 address is an unsigned 32-bit number
// in host order, first octet most significant.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t DOTTED_QUAD_SIZE = 16; // "255.255.255.255" and its NUL

// Reverse lookup; the dotted quad (in a static buffer) when there is no entry.
const char *addr_to_hostname(uint32_t addr);
// A host name or dotted quad to an address; 0 when it cannot be resolved or parsed.
uint32_t hostname_to_addr(const char *text);
// 0 when the text has the shape of a dotted quad, -1 otherwise.
int is_dotted_quad(const char *text);
// Writes "%u.%u.%u.%u" into buffer (at least DOTTED_QUAD_SIZE bytes); returns its length.
int addr_to_dotted(char *buffer, uint32_t addr);
// The dotted quad in a static buffer, overwritten by the next call.
const char *addr_to_dotted_static(uint32_t addr);
// Exactly four parts of 1 to 3 digits, each at most 255; 0 on any error.
uint32_t dotted_to_addr(const char *text);
