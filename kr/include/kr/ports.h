// The port reader and the helpers around port entries.
//
// kr_read_ports asks the device for every port of its description (port_count of them) with
// KR_MSG_GET and the port's index in decimal, six requests at a time, and parses each reply into
// the entry of that index. A reply that begins with "SYSMSG" is an unsolicited system message in
// place of the port's reply: it uses up that reply and that entry, which keeps its values. Every
// port is classified into one of four kinds (0x10, 0x20, 0x40, 0x80), from the reply when it says,
// else from the port's name and the device's version.
#pragma once

#include "kr/api.h"
#include "kr/port.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// A port reply: 79 fields in five sections, the same formats for the library and a device that
// answers it. Port field n is the n-th field across the sections.
#define KR_PORT_FORMAT_1 "%s %s %s %s %s %s %s %s %l %l %l %l %l %l %s %q %s %s %s %d %s %d %d %s %s"
#define KR_PORT_FORMAT_2 "%s %s %s %s %q %l %l %l %q %d %d %q %s %s "
#define KR_PORT_FORMAT_3 "%s %s %s %s %s %s %q %d %d %d %d %s %d %d "
#define KR_PORT_FORMAT_4 "%s %s %d %d %q %q %q %q %q %d %d %l %l %d "
#define KR_PORT_FORMAT_5 "%s %q %q %d %d %d %q %x %x %x %d %d"
#define KR_PORT_FIELDS 79

// Requests in flight at once: one flush, then that many replies.
#define KR_PORT_BATCH 6

// Port kinds (the kind field of kr_port).
#define KR_KIND_10 0x10
#define KR_KIND_20 0x20
#define KR_KIND_40 0x40
#define KR_KIND_80 0x80

// The prefix that marks a reply as a system message rather than a port's reply.
#define KR_SYSMSG_PREFIX "SYSMSG"

// Reads port_count ports into the port table. A table without room for port_count entries is
// grown first (kr_port_table_reserve; a session without a table gets one), so the reader never
// writes past it. 0; or -1: a failed queue or read (the session is closed, entries read so far
// keep their new values, the others their old ones), or a port_count above KR_MAX_PORTS
// (KR_SYSERR | EOVERFLOW) or no memory for the table (KR_SYSERR | ENOMEM), both before anything is
// sent and with the session left open. A negative port_count reads no port.
int kr_read_ports(kr_session *session);

// Service text to kind and port: "Rlogin..." 1 and 513, "Telnet..." 2 and 23, "Netdata..." 3 and
// 6000, anything else 0 and 1642 (case matters). A port after the first at-sign replaces the
// port: its decimal value, 0 without digits. A null text counts as empty.
void kr_parse_service(const char *text, int32_t *kind, int32_t *port);

// Copies a login prompt into out (size bytes), writing "$h" as "$hostname"; any other "$x" and a
// final "$" are copied as they are. The result is cut at size - 1 characters and always
// terminated. A null source gives an empty text.
void kr_expand_prompt(char *out, size_t size, const char *source);

// Writes "%08lX" of kr_dotted_to_addr of the address text (eight upper-case digits; "00000000" for
// a text that is no address) into out, cut at size - 1.
void kr_addr_to_hex8(char *out, size_t size, const char *address);

// 1 when one of the first port_count entries (no more than the table holds) has kind exactly 0x40,
// version contains "R", or gs_19 begins with "3" or "4"; else 0.
int kr_kind40_possible(const kr_session *session);
// kind AND 0x40, kind AND 0x80: the bit's value, not 1.
int32_t kr_port_is_kind40(const kr_port *port);
int32_t kr_port_is_kind80(const kr_port *port);
// 1 when kind is exactly 0x80; else 0 when kind has bit 0x40; else 1 when pt_12 is 56000 or 64000;
// else 0. The session is not consulted.
int kr_port_56k_64k(const kr_session *session, const kr_port *port);

// Copies the settings fields of entry index into out: the name; pt_07, pt_26 to pt_29, pt_12,
// pt_13, pt_14, pt_03, pt_05, pt_04, pt_23, pt_06, pt_36, pt_35, pt_15, pt_30, prompt, pt_34,
// pt_16, pt_48; pt_17, pt_25, pt_02, pt_18, pt_19, pt_20, pt_21, pt_22, pt_24; pt_08 to pt_11,
// pt_31 to pt_33. out's other fields are left alone. -1 when index is negative or not below port_capacity, or there is
// no table; else 0.
int kr_copy_port(const kr_session *session, kr_port *out, int32_t index);

KR_END_DECLS

#ifdef __cplusplus
// The same for a field given as an array, whose width the compiler knows.
template <size_t N> void kr_expand_prompt(char (&out)[N], const char *source) { kr_expand_prompt(out, N, source); }
template <size_t N> void kr_addr_to_hex8(char (&out)[N], const char *address) { kr_addr_to_hex8(out, N, address); }
#endif
