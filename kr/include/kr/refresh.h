// The configuration refresh: the device description of a connected session filled from the device
// (global settings, Ethernet interfaces, ports) and the capability word derived from which fields
// the replies carry.
//
// Each item is asked for with KR_MSG_GET and its name: the empty text for the global settings,
// "ether%d" with the index for an interface, the index in decimal for a port (kr/ports.h). A reply
// is one line of fields (kr/fields.h). Newer generations of the device append fields to the global
// settings reply; the reader presets the optional ones with markers and derives caps from which of
// them arrived, each detected generation implying every older one. One generation shows in no field:
// for it the reader creates a throw-away location and tries to switch CHAP on for it.
//
// After a failed send or read the session is closed and the description keeps what was written so
// far; kr_errno is the message layer's code.
#pragma once

#include "kr/api.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// The global settings reply: 44 fields in four sections. Global field n is the n-th field across
// them; field 6 is port_count, field 28 ether_count, field 8 version, fields 1 is dropped, every
// other field n goes to gs_ and n.
#define KR_GLOBAL_FORMAT_1 "%s %s %s %s %s %d %s %s %s %s %s %s %q %d %d %s %s %d %s %q"
#define KR_GLOBAL_FORMAT_2 "%q %s %s %s %d %s %d %d %d %d "
#define KR_GLOBAL_FORMAT_3 "%s %d %q %q %q %q %q %q %q"
#define KR_GLOBAL_FORMAT_4 "%d %d %q %q %d"
#define KR_GLOBAL_FIELDS 44
// An Ethernet interface reply: fields 1 to 9, field 1 dropped.
#define KR_ETHER_FORMAT "%s %s %s %d %q %q %s %d %q"
#define KR_ETHER_FIELDS 9
// The query name of interface i.
#define KR_ETHER_NAME_FORMAT "ether%d"

// Bit of gs_29 that asks for the plain login; the reader moves it into options (KR_PLAIN_LOGIN).
#define KR_GS29_PLAIN_LOGIN 0x40

// The location name the CHAP probe starts from; "x" is appended while a location has the name.
#define KR_PROBE_LOCATION "__xy__"

// The messages kr_read_global writes to standard error when the device cannot be reached.
#define KR_SEND_FAILED_TEXT "Send Failed\n"
#define KR_GET_RETURN_FAILED_TEXT "Get Return Failed\n"

// kr_read_global, kr_read_ethers, then the ports (kr_read_ports) into the port table, which is
// made first when the session has none (kr_open leaves none): port_capacity entries, at their
// defaults. gs29_or_kind80 ends 0 or 1. 0, or -1 when a step fails (a table that cannot be made:
// KR_SYSERR | ENOMEM).
int kr_refresh(kr_session *session);

// Reads the global settings into the description and rebuilds caps. -1 at once (KR_ENOCONN) when
// the session has no connection; after a failed send "Send Failed\n", after a failed read "Get
// Return Failed\n" on standard error, the session closed, -1. Fields the reply lacks keep their
// presets (empty texts, 0, -1 for gs_29, gs_32, gs_41 and gs_44) or, where none is named, their
// previous values. version keeps the first 19 characters of field 8. A gs_29 other than 0 and -1
// with bit 0x40 sets KR_PLAIN_LOGIN in options and loses the bit; -1 is the absent field, not a
// value with every bit set, and changes nothing. The cascade that derives caps runs the location
// CHAP probe only when no newer generation was detected before it.
int kr_read_global(kr_session *session);

// Reads the Ethernet interfaces into ethers: the first ether_count of them, but never more than
// the KR_MAX_ETHERS entries the description holds. A device that reports more is not refused and
// its further interfaces are not asked for; ether_count keeps the reported number, so a caller can
// tell. A non-empty field 9 sets KR_CAP_B04. 0, or -1 after a failed send or read (the session is
// closed).
int kr_read_ethers(kr_session *session);

// Creates a location that no location of the device has the name of ("__xy__" with as many "x"
// appended as needed), tries "set loc NAME chap on", and deletes the location again. 1 when the
// device accepted CHAP, else 0. When the location list cannot be read the name stays "__xy__".
int kr_probe_location_chap(kr_session *session);

KR_END_DECLS
