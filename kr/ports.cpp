#include "kr/ports.h"

#include "state.h"

#include "kr/device.h"
#include "kr/dotted_quad.h"
#include "kr/error.h"
#include "kr/fields.h"
#include "kr/message.h"
#include "kr/text.h"
#include "kr/words.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

constexpr int32_t REPORTED_KIND_0 = 0;
constexpr int32_t REPORTED_KIND_1 = 1;
constexpr int32_t REPORTED_KIND_2 = 2;
constexpr int32_t REPORTED_KIND_3 = 3;
constexpr int32_t KIND_HIGH_BITS = 0xF0;
// With no kind in the reply, a device of at most this many ports may have kind 0x40 ports.
constexpr uint32_t KIND40_MAX_PORTS = 5;
constexpr int32_t KIND40_PORT_LIMIT = 999;
constexpr int32_t PT_35_SECONDS = 0x80000; // pt_78 already in seconds
constexpr int32_t SECONDS_PER_MINUTE = 60;
constexpr int32_t SPEED_56K = 56000;
constexpr int32_t SPEED_64K = 64000;
constexpr const char *NETWORK_PORT_TYPE = "Netwrk";
constexpr const char *UNKNOWN_TEXT = "Unknown";
constexpr const char *DASH = "-";
constexpr const char *LAST_PORT_NAME = "P0";
constexpr const char *SOLE_SERIAL_NAME = "S0";
constexpr const char *NO_HEX_ADDRESS = "00000000";
// The longest decimal text of a 32-bit index and its zero byte.
constexpr size_t INDEX_TEXT_SIZE = 12;

struct service_name {
    const char *prefix;
    int32_t kind;
    int32_t port;
};
// Tried in this order by kr_parse_service; the first prefix that matches decides both the kind and
// the default port.
constexpr service_name SERVICES[] = {
    {"Rlogin", KR_SERVICE_RLOGIN, 513},
    {"Telnet", KR_SERVICE_TELNET, 23},
    {"Netdata", KR_SERVICE_NETDATA, 6000},
};

// Scratch texts for the fields that are converted before they reach the entry. Sized for what
// their destinations keep: field 15 loses its first character, and an expanded prompt is cut at
// the prompt field anyway.
struct port_scratch {
    // All start empty, so a field absent from the reply converts like an empty text: a decimal
    // becomes 0, a service becomes KR_SERVICE_OTHER with the default port.
    char f02[20] = "", f03[20] = "", f04[20] = "", f15[sizeof(kr_port::pt_15) + 1] = "", f18[20] = "", f21[20] = "";
    char f37[sizeof(kr_port::prompt)] = "";
    char f38[32] = "", f39[32] = "", f40[32] = "", f41[32] = "";
    char f45[20] = "", f51[20] = "", f54[20] = "", f55[20] = "";
};

int32_t saturate(int64_t value)
{
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The standard conversion of a text's beginning: blanks, an optional sign, digits; 0 without
// digits; the rest ignored. Saturates at the 32-bit limits instead of overflowing.
int32_t decimal_value(const char *text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Once value is past the 32-bit maximum, further digits are skipped but not added. The
        // largest value reachable is 2147483647 * 10 + 9, which fits 64 bits, so neither this step
        // nor the negation below can overflow. "99999999999" ends as 2147483647, and "-2147483648"
        // comes out exact.
        if (value <= std::numeric_limits<int32_t>::max())
            value = value * 10 + (*text - '0');
    }
    return saturate(negative ? -value : value);
}

// Exact comparison, not a prefix test: strncmp also compares the word's zero byte, so "P01" is not
// "P0". The field may lack a terminator, since no more than N bytes are read; the length check
// keeps such a full field from matching the start of a longer word.
template <size_t N> bool text_is(const char (&field)[N], const char *word)
{
    return strlen(word) < N && strncmp(field, word, N) == 0;
}

// Only a lone dash counts as empty; "-5" stays as it is.
template <size_t N> void empty_if_dash(char (&field)[N])
{
    if (text_is(field, DASH))
        field[0] = '\0';
}

// Translates the small numbers 0 to 3. Other values pass through unchanged, including the -1
// preset for an absent kind, and are judged by the caller.
int32_t map_reported_kind(int32_t kind)
{
    switch (kind) {
    case REPORTED_KIND_0:
        return KR_KIND_10;
    case REPORTED_KIND_1:
        return KR_KIND_20;
    case REPORTED_KIND_2:
        return KR_KIND_40;
    case REPORTED_KIND_3:
        return KR_KIND_80;
    default:
        return kind;
    }
}

// The kind of a port whose reply gives none that is known, from its name and the device.
int32_t kind_from_name(const kr_session *session, const kr_port *port)
{
    if (port->name[0] == 'P')
        return KR_KIND_20;
    if (port->name[0] == 'W')
        return KR_KIND_40;
    // The name's first letter has gone first; this is the guess from the device. The unsigned cast
    // makes a negative port_count huge, so it fails the limit: 5 ports pass, 6 or -1 do not.
    if (kr_kind40_possible(session) == 1 && !text_is(port->name, SOLE_SERIAL_NAME) &&
        static_cast<uint32_t>(session->port_count) <= KIND40_MAX_PORTS)
        return KR_KIND_40;
    return KR_KIND_10;
}

// One port reply, [text, end), into the entry; absent fields keep their values except those
// preset here and the derived ones.
void parse_port_reply(kr_session *session, kr_port *t, const char *text, const char *end)
{
    port_scratch f;
    // Each call resumes where the one before stopped, so the five calls must stay in this order,
    // and the arguments must follow the fields of their format.
    const char *p =
        kr_parse_fields_until(text, end, KR_PORT_FORMAT_1, t->name, f.f02, f.f03, f.f04, t->pt_05, t->pt_06, t->pt_07,
                              t->pt_08, t->pt_09, t->pt_10, t->pt_11, t->pt_12, t->pt_13, t->pt_14, f.f15, t->pt_16,
                              t->pt_17, f.f18, t->pt_19, t->pt_20, f.f21, t->pt_22, t->pt_23, t->pt_24, t->pt_25);
    // Preset before the call that parses them, so that -1 afterwards means the reply did not carry
    // the field.
    t->kind = -1;
    t->pt_73 = -1;
    t->pt_76 = -1;
    p = kr_parse_fields_until(p, end, KR_PORT_FORMAT_2, t->pt_26, t->pt_27, t->pt_28, t->pt_29, t->pt_30, t->pt_31,
                              t->pt_32, t->pt_33, t->pt_34, t->pt_35, t->pt_36, f.f37, f.f38, f.f39);
    p = kr_parse_fields_until(p, end, KR_PORT_FORMAT_3, f.f40, f.f41, t->pt_42, t->pt_43, t->pt_44, f.f45, t->pt_46,
                              t->pt_47, t->pt_48, t->pt_49, t->pt_50, f.f51, t->pt_52, t->pt_53);
    p = kr_parse_fields_until(p, end, KR_PORT_FORMAT_4, f.f54, f.f55, t->pt_56, t->pt_57, t->pt_58, t->pt_59, t->pt_60,
                              t->pt_61, t->pt_62, t->pt_63, t->pt_64, t->pt_65, t->pt_66, t->pt_67);
    t->pt_78 = -1;
    kr_parse_fields_until(p, end, KR_PORT_FORMAT_5, t->pt_68, t->pt_69, t->pt_70, t->kind, t->pt_72, t->pt_73, t->pt_74,
                          t->pt_75, t->pt_76, t->pt_77, t->pt_78, t->pt_79);

    // Both 0 and an absent field leave the capability alone; for pt_78 below, presence is enough,
    // even with the value 0.
    if (t->pt_73 != 0 && t->pt_73 != -1)
        kr_set_cap_b05(session);
    if (t->pt_78 != -1)
        kr_set_cap_b12(session);

    // Settle the kind before anything below uses it. An absent kind is still -1 here and masks to
    // 0xF0, which is none of the single kinds, so the name decides. A known kind keeps its low
    // bits, because only the copy in high is masked.
    t->kind = map_reported_kind(t->kind);
    int32_t high = t->kind & KIND_HIGH_BITS;
    if (high == KR_KIND_80)
        session->gs29_or_kind80 = 1;
    else if (high != KR_KIND_10 && high != KR_KIND_20 && high != KR_KIND_40)
        t->kind = kind_from_name(session, t);

    kr_copy_text(t->pt_43_copy, t->pt_43);
    if (text_is(t->name, LAST_PORT_NAME))
        t->pt_62[0] = '\0';
    if (text_is(t->pt_17, UNKNOWN_TEXT))
        kr_copy_text(t->pt_17, t->pt_07);
    // Field 45 is read as an address only for a network port; other types get the zero address
    // whatever the reply held.
    if (text_is(t->pt_07, NETWORK_PORT_TYPE))
        kr_addr_to_hex8(t->pt_45_hex, f.f45);
    else
        kr_copy_text(t->pt_45_hex, NO_HEX_ADDRESS);
    // Skips the first character, so "xabc" is stored as "abc". The test for an empty text keeps
    // the pointer from stepping past the terminator.
    kr_copy_text(t->pt_15, f.f15[0] == '\0' ? "" : f.f15 + 1);

    // Unlike fields parsed straight into the entry, these are overwritten even when absent: the
    // empty scratch text gives 0.
    t->pt_02 = decimal_value(f.f02);
    t->pt_18 = decimal_value(f.f18);
    t->pt_21 = decimal_value(f.f21);
    t->pt_03 = decimal_value(f.f03);
    t->pt_04 = decimal_value(f.f04);
    t->pt_51 = static_cast<int32_t>(kr_parse_hex(f.f51));
    t->cleared_1 = t->cleared_2 = t->cleared_3 = t->cleared_4 = t->cleared_5 = 0;
    t->pt_54 = static_cast<int32_t>(kr_parse_hex(f.f54));
    t->pt_55 = static_cast<int32_t>(kr_parse_hex(f.f55));
    empty_if_dash(t->pt_05);
    empty_if_dash(t->pt_19);
    empty_if_dash(t->pt_06);
    empty_if_dash(t->pt_24);

    kr_expand_prompt(t->prompt, f.f37);
    kr_parse_service(f.f38, &t->pt_38_kind, &t->pt_38_port);
    kr_parse_service(f.f39, &t->pt_39_kind, &t->pt_39_port);
    kr_parse_service(f.f40, &t->pt_40_kind, &t->pt_40_port);
    kr_parse_service(f.f41, &t->pt_41_kind, &t->pt_41_port);
    // Needs the final kind and the port just parsed. A plain "Rlogin" gives 513 and is taken;
    // "Netdata" gives 6000, above the limit, and kind40_port keeps its earlier value.
    if ((t->kind & KR_KIND_40) != 0 && t->pt_39_port <= KIND40_PORT_LIMIT)
        t->kind40_port = t->pt_39_port;

    // pt_78 is kept in seconds. Unless the flag says it already is, it is computed from the
    // minutes in pt_63, replacing any parsed value: 15 becomes 900. The product is formed in 64
    // bits and saturated, so 40000000 minutes give 2147483647. The capability may have been set by
    // this same reply.
    if (kr_cap_b12(session) != 0 && (t->pt_35 & PT_35_SECONDS) == 0)
        t->pt_78 = saturate(int64_t{t->pt_63} * SECONDS_PER_MINUTE);
}

// The length is checked first, so a reply shorter than the prefix is never compared beyond its
// end.
bool is_system_message(const kr_message *reply)
{
    size_t prefix = strlen(KR_SYSMSG_PREFIX);
    return reply->length >= prefix && memcmp(reply->payload, KR_SYSMSG_PREFIX, prefix) == 0;
}

// Arrays cannot be assigned, and T is deduced as the whole array type, so sizeof covers the full
// field and not a pointer.
template <typename T> void take(T &to, const T &from)
{
    if constexpr (std::is_array_v<T>)
        memcpy(to, from, sizeof to);
    else
        to = from;
}

} // namespace

int kr_read_ports(kr_session *session)
{
    kr_session_fail(session, KR_OK);
    int32_t count = std::max<int32_t>(session->port_count, 0);
    if (count > KR_MAX_PORTS) {
        kr_session_fail(session, kr_system_error(EOVERFLOW));
        return -1;
    }
    if (count > 0 && (session->ports == nullptr || count > session->port_capacity) &&
        kr_port_table_reserve(session, count) != 0) {
        kr_session_fail(session, kr_system_error(ENOMEM));
        return -1;
    }

    kr_message *reply = kr_session_msgbuf(session);
    int32_t remaining = count;
    int32_t request = 0;
    int32_t entry = 0;
    while (remaining > 0) {
        int32_t n = std::min<int32_t>(remaining, KR_PORT_BATCH);
        remaining -= n;
        for (int32_t i = 0; i < n; ++i) {
            char index[INDEX_TEXT_SIZE];
            int length = snprintf(index, sizeof index, "%d", request++);
            if (kr_queue_msg(session, KR_MSG_GET, index, static_cast<size_t>(length) + 1) != 0) {
                kr_drop_connection(session);
                return -1;
            }
        }
        // A dead connection shows in the reads.
        kr_flush(session);
        for (int32_t i = 0; i < n; ++i, ++entry) {
            if (kr_read_msg(session, reply) != 0) {
                kr_drop_connection(session);
                return -1;
            }
            if (is_system_message(reply))
                continue;
            const char *text = reinterpret_cast<const char *>(reply->payload);
            parse_port_reply(session, &session->ports[entry], text, text + reply->length);
        }
    }
    if (session->gs29_or_kind80 == -1)
        session->gs29_or_kind80 = 0;
    return 0;
}

// Both outputs are always written. "Telnet" gives port 23, "Telnet@2023" the same kind with port
// 2023, and "host@80" KR_SERVICE_OTHER with port 80. An "@" without digits gives port 0.
void kr_parse_service(const char *text, int32_t *kind, int32_t *port)
{
    if (text == nullptr)
        text = "";
    *kind = KR_SERVICE_OTHER;
    *port = KR_DEFAULT_SERVICE_PORT;
    for (const service_name &service : SERVICES) {
        if (strncmp(text, service.prefix, strlen(service.prefix)) == 0) {
            *kind = service.kind;
            *port = service.port;
            break;
        }
    }
    const char *at = strchr(text, '@');
    if (at != nullptr)
        *port = decimal_value(at + 1);
}

// Writes "$hostname" for each "$h" and copies everything else. Other pairs starting with "$" are
// consumed as a unit, so in "$$h" the second "$" does not start an expansion and the text stays
// "$$h".
void kr_expand_prompt(char *out, size_t size, const char *source)
{
    if (size == 0)
        return;
    static constexpr char HOSTNAME[] = "$hostname";
    size_t n = 0;
    auto put = [&](char c) {
        // One byte is held back for the terminator; what does not fit is dropped, so a 4-byte
        // buffer gets "$ho" from "$h".
        if (n + 1 < size)
            out[n++] = c;
    };
    for (const char *s = source != nullptr ? source : ""; *s != '\0'; ++s) {
        if (s[0] == '$' && s[1] == 'h') {
            for (const char *h = HOSTNAME; *h != '\0'; ++h)
                put(*h);
            ++s;
        } else if (s[0] == '$' && s[1] != '\0') {
            put(s[0]);
            put(*++s);
        } else {
            put(*s);
        }
    }
    out[n] = '\0';
}

void kr_addr_to_hex8(char *out, size_t size, const char *address)
{
    if (size == 0)
        return;
    unsigned long value = kr_dotted_to_addr(address != nullptr ? address : "");
    // Padded to eight upper-case digits: the value 0xA000001 gives "0A000001", and zero gives the
    // same text as NO_HEX_ADDRESS.
    snprintf(out, size, "%08lX", value);
}

// Returns 1 on the first sign found: a table entry of exactly this kind, an "R" anywhere in the
// version, or a gs_19 starting with 3 or 4. The answer may change while the table is being filled.
int kr_kind40_possible(const kr_session *session)
{
    if (session->ports != nullptr) {
        // The smaller of the two bounds the scan, as port_count can exceed the table before it is
        // reserved anew.
        int32_t entries = std::min(session->port_count, session->port_capacity);
        for (int32_t i = 0; i < entries; ++i) {
            if (session->ports[i].kind == KR_KIND_40)
                return 1;
        }
    }
    if (memchr(session->version, 'R', strnlen(session->version, sizeof session->version)) != nullptr)
        return 1;
    return session->gs_19[0] == '3' || session->gs_19[0] == '4' ? 1 : 0;
}

// Returns the masked bit, not 1, so compare the result with zero; the same holds for
// kr_port_is_kind80.
int32_t kr_port_is_kind40(const kr_port *port) { return port->kind & KR_KIND_40; }

int32_t kr_port_is_kind80(const kr_port *port) { return port->kind & KR_KIND_80; }

int kr_port_56k_64k(const kr_session *session, const kr_port *port)
{
    (void)session; // the port alone decides
    // The kind outranks the speed: this one qualifies at any speed, and the one below does not
    // even at 56000.
    if (port->kind == KR_KIND_80)
        return 1;
    if ((port->kind & KR_KIND_40) != 0)
        return 0;
    return port->pt_12 == SPEED_56K || port->pt_12 == SPEED_64K ? 1 : 0;
}

// Copies a chosen set of fields; those not listed, such as kind and pt_78, keep what out held
// before. A bad index or missing table returns -1 with out untouched. The index is checked against
// the capacity, not port_count.
int kr_copy_port(const kr_session *session, kr_port *out, int32_t index)
{
    if (index < 0 || index >= session->port_capacity || session->ports == nullptr)
        return -1;
    const kr_port &in = session->ports[index];
    take(out->name, in.name);

    take(out->pt_07, in.pt_07);
    take(out->pt_26, in.pt_26);
    take(out->pt_27, in.pt_27);
    take(out->pt_28, in.pt_28);
    take(out->pt_29, in.pt_29);
    take(out->pt_12, in.pt_12);
    take(out->pt_13, in.pt_13);
    take(out->pt_14, in.pt_14);
    take(out->pt_03, in.pt_03);
    take(out->pt_05, in.pt_05);
    take(out->pt_04, in.pt_04);
    take(out->pt_23, in.pt_23);
    take(out->pt_06, in.pt_06);
    take(out->pt_36, in.pt_36);
    take(out->pt_35, in.pt_35);
    take(out->pt_15, in.pt_15);
    take(out->pt_30, in.pt_30);
    take(out->prompt, in.prompt);
    take(out->pt_34, in.pt_34);
    take(out->pt_16, in.pt_16);
    take(out->pt_48, in.pt_48);

    take(out->pt_17, in.pt_17);
    take(out->pt_25, in.pt_25);
    take(out->pt_02, in.pt_02);
    take(out->pt_18, in.pt_18);
    take(out->pt_19, in.pt_19);
    take(out->pt_20, in.pt_20);
    take(out->pt_21, in.pt_21);
    take(out->pt_22, in.pt_22);
    take(out->pt_24, in.pt_24);

    take(out->pt_08, in.pt_08);
    take(out->pt_09, in.pt_09);
    take(out->pt_10, in.pt_10);
    take(out->pt_11, in.pt_11);
    take(out->pt_31, in.pt_31);
    take(out->pt_32, in.pt_32);
    take(out->pt_33, in.pt_33);
    return 0;
}
