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

// Host names of registered clients come from a memo shared by the main process and its workers,
// filled at most once per client per HOST_NAME_MEMO_SECONDS, failed lookups included, so that a
// resolver that does not answer costs one wait per client per period, never one per datagram.
inline constexpr unsigned HOST_NAME_MEMO_SECONDS = 300;

// Sets up the memo before the first worker is forked (otherwise the first use does, for this
// process alone).
void init_host_name_memo();
// The name of a registered client: from the memo, or looked up (a resolver wait) when the memo has
// none younger than the period and no other process is looking it up meanwhile; the dotted quad
// while another one is, or when there is no name. The text stays valid until the next call.
const char *client_host_name(uint32_t addr);
// The memo's name for the address, else the dotted quad; never asks the resolver. For senders
// that are not known to be clients. The text stays valid until the next call.
const char *known_host_name(uint32_t addr);
// Empties the memo (tests).
void forget_host_names();
