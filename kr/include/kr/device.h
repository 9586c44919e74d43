// The device description held in a session: creating and resetting a session with its port table,
// the accessors over the description, and the capability word.
//
// Ownership: the caller owns a session made by kr_init_session (kr/session.h) and its port table;
// no library operation frees them but kr_free_session, which frees both. A port table is always one
// the library allocated (malloc family: it may be resized), never one the caller made, and never
// one the caller frees itself. A successful kr_open sets ports to none without freeing the table:
// the session keeps it aside, the next kr_refresh (or kr_port_table_reserve) takes it again, and
// kr_free_session frees it.
#pragma once

#include "kr/api.h"
#include "kr/port.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// Creating, resetting and freeing a session (kr_init_session, kr_reset_session, kr_free_session)
// are declared in kr/session.h.

// Makes the port table hold at least count entries: the port reader calls it with port_count
// before it reads the ports, so a device reporting more ports than port_capacity grows the table
// instead of being read past its end. New entries get their defaults and the names "S%d" with
// their index; existing entries keep their values. port_capacity becomes count. A count of 0 or
// below, or one the table already holds, changes nothing. Returns 0, or -1 when count is above
// KR_MAX_PORTS or memory runs out (the table is then unchanged).
int kr_port_table_reserve(kr_session *session, int32_t count);

const char *kr_version_text(const kr_session *session);
const char *kr_gs19_text(const kr_session *session);
int32_t kr_gs29_or_kind80(const kr_session *session);
// 1 when version is exactly "2.2", "2.2.1b" or "1.2R", else 0.
int kr_is_listed_version(const kr_session *session);
// 1 when gs29_or_kind80 is not 0 and options has KR_PLAIN_LOGIN, else 0.
int kr_marked_plain_login(const kr_session *session);
// 0 when kr_marked_plain_login; otherwise with n = gs_29: n when n < 0, 1 for 0 to 3, 0 for 4 to
// 16, n above 16.
int32_t kr_gs29_rule_a(const kr_session *session);
// 1 when kr_marked_plain_login; otherwise n = gs_29 when n < 0 or n > 16, else 1.
int32_t kr_gs29_rule_b(const kr_session *session);

// Capability word: bit n is KR_CAP_B and n in two digits. The readers set the bits from which
// fields the device's replies carry.
#define KR_CAP_B00 0x1
#define KR_CAP_B01 0x2
#define KR_CAP_B02 0x4
#define KR_CAP_B03 0x8
#define KR_CAP_B04 0x10
#define KR_CAP_B05 0x20
#define KR_CAP_B06 0x40
#define KR_CAP_B07 0x80
#define KR_CAP_B08 0x100
#define KR_CAP_B09 0x200
#define KR_CAP_B10 0x400
#define KR_CAP_B11 0x800
#define KR_CAP_B12 0x1000 // time values of ports and locations may be in seconds
#define KR_CAP_B13 0x2000
#define KR_CAP_B14 0x4000
#define KR_CAP_B15 0x8000
#define KR_CAP_B16 0x10000
#define KR_CAP_B17 0x20000
#define KR_CAP_B18 0x40000
#define KR_CAP_B19 0x80000
#define KR_CAP_B20 0x100000

// caps masked with mask (any bits).
uint32_t kr_caps_test(const kr_session *session, uint32_t mask);

// One getter per bit, giving caps masked with the bit (the bit's value, not 1), and one setter,
// which ORs the bit in and returns the session; kr_set_caps ORs in any bits.
uint32_t kr_cap_b00(const kr_session *session);
uint32_t kr_cap_b01(const kr_session *session);
uint32_t kr_cap_b02(const kr_session *session);
uint32_t kr_cap_b03(const kr_session *session);
uint32_t kr_cap_b04(const kr_session *session);
uint32_t kr_cap_b05(const kr_session *session);
uint32_t kr_cap_b06(const kr_session *session);
uint32_t kr_cap_b07(const kr_session *session);
uint32_t kr_cap_b08(const kr_session *session);
uint32_t kr_cap_b09(const kr_session *session);
uint32_t kr_cap_b10(const kr_session *session);
uint32_t kr_cap_b11(const kr_session *session);
uint32_t kr_cap_b12(const kr_session *session);
uint32_t kr_cap_b13(const kr_session *session);
uint32_t kr_cap_b14(const kr_session *session);
uint32_t kr_cap_b15(const kr_session *session);
uint32_t kr_cap_b16(const kr_session *session);
uint32_t kr_cap_b17(const kr_session *session);
uint32_t kr_cap_b18(const kr_session *session);
uint32_t kr_cap_b19(const kr_session *session);
uint32_t kr_cap_b20(const kr_session *session);

kr_session *kr_set_caps(kr_session *session, uint32_t bits);
kr_session *kr_set_cap_b00(kr_session *session);
kr_session *kr_set_cap_b01(kr_session *session);
kr_session *kr_set_cap_b02(kr_session *session);
kr_session *kr_set_cap_b03(kr_session *session);
kr_session *kr_set_cap_b04(kr_session *session);
kr_session *kr_set_cap_b05(kr_session *session);
kr_session *kr_set_cap_b06(kr_session *session);
kr_session *kr_set_cap_b07(kr_session *session);
kr_session *kr_set_cap_b08(kr_session *session);
kr_session *kr_set_cap_b09(kr_session *session);
kr_session *kr_set_cap_b10(kr_session *session);
kr_session *kr_set_cap_b11(kr_session *session);
kr_session *kr_set_cap_b12(kr_session *session);
kr_session *kr_set_cap_b13(kr_session *session);
kr_session *kr_set_cap_b14(kr_session *session);
kr_session *kr_set_cap_b15(kr_session *session);
kr_session *kr_set_cap_b16(kr_session *session);
kr_session *kr_set_cap_b17(kr_session *session);
kr_session *kr_set_cap_b18(kr_session *session);
kr_session *kr_set_cap_b19(kr_session *session);
kr_session *kr_set_cap_b20(kr_session *session);

KR_END_DECLS
