// Address texts of the rule codec: dotted quads, host names, prefixes and their display form.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// Room for "255.255.255.255" and its NUL.
#define KR_DOTTED_SIZE 16

// Room for the longest host name these helpers return, with its NUL: the resolver's own limit.
// A longer name is no answer (the dotted quad is shown instead), never a cut one.
#define KR_HOST_NAME_SIZE 1025

// Where the address texts and kr_connect get host names and addresses: the system's resolver
// unless another is installed. Tests and fuzz targets install one that answers from a fixed table,
// so that no lookup leaves the process and the answers are the same on every machine.
typedef struct kr_resolver kr_resolver;
struct kr_resolver {
    // The official name of an IPv4 address (4 bytes, network order), NUL-terminated in name
    // (size bytes). 0 with the name, or -1 for no entry or a name that does not fit. A function
    // left nullptr answers nothing.
    int (*name_of)(const uint8_t addr[4], char *name, size_t size);
    // The first IPv4 address of a host name, 4 bytes in network order. 0, or -1 for no entry.
    int (*addr_of)(const char *host, uint8_t addr[4]);
};

// Installs resolver for every later lookup of these helpers; nullptr puts the system's back. The
// record is kept by pointer and must outlive its use. One per process, like the switch below.
void kr_set_resolver(const kr_resolver *resolver);
// The resolver in use: the system's unless another was installed. Every lookup of these helpers
// and of libkr's connection step goes through it (the daemon's main process looks its clients'
// names up in the background on its own).
const kr_resolver *kr_current_resolver(void);

// The first IPv4 address of a host name through the installed resolver, 4 bytes in network
// order. 0, or -1 for no entry (and for a null or empty name).
int kr_resolve_host(const char *host, uint8_t addr[4]);

// An address text (a dotted quad, or a host name through the installed resolver) as an address
// in host order; 0 when it yields none.
uint32_t kr_host_to_addr(const char *text);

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

KR_END_DECLS
