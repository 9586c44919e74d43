/*
 * Creates, resets and frees sessions, sizes their port tables and answers questions about the
 * device's version, gs_29 value and capability bits. A session owns its table through ports or,
 * once kr_set_aside_ports has moved it, through set_aside_ports; resetting or reserving takes it
 * back. port_capacity says how many entries the table holds and must change together with it.
 */
#include "kr/device.h"

#include "kr/error.h"
#include "kr/message.h"

#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr const char *LISTED_VERSIONS[] = {"2.2", "2.2.1b", "1.2R"};
constexpr int32_t GS29_SMALL_LAST = 3;
constexpr int32_t GS29_MIDDLE_LAST = 16;

// Whether the field holds exactly word; never reads past the field's width.
template <size_t N> bool text_is(const char (&field)[N], const char *word)
{
    // Since word is shorter than N, the comparison includes its NUL: "1.2R" does not match a field
    // holding "1.2R1".
    return strlen(word) < N && strncmp(field, word, N) == 0;
}

static_assert(KR_MAX_PORTS <= UINT16_MAX, "an entry's name holds an index of at most five digits");

// The last entry of a full table is P0 and the others are S with their index: three entries are
// named S0, S1, P0.
void name_entry(kr_port *port, int32_t index, bool last)
{
    if (last)
        snprintf(port->name, sizeof port->name, "P%d", 0);
    else
        snprintf(port->name, sizeof port->name, "S%u", static_cast<unsigned>(static_cast<uint16_t>(index)));
}

// Gives the table exactly count entries, keeping the first ones; new entries are not initialised.
// 0 entries leave no table. On failure the table is unchanged.
bool resize_table(kr_session *session, int32_t count)
{
    // realloc with size 0 differs between C libraries, so the empty table is freed by hand.
    if (count == 0) {
        free(session->ports);
        session->ports = nullptr;
        return true;
    }
    // Kept apart from session->ports, because a null result leaves the old table allocated and its
    // pointer would be lost.
    void *table = realloc(session->ports, static_cast<size_t>(count) * sizeof(kr_port));
    if (table == nullptr)
        return false;
    session->ports = static_cast<kr_port *>(table);
    return true;
}

// Steps shared by a new and an existing session once the table has entries entries.
void reset_description(kr_session *session, int32_t entries)
{
    session->port_capacity = entries;
    session->fd = -1;
    session->gs29_or_kind80 = -1;
    session->caps = 0;
    for (char *text :
         {session->gs_02, session->gs_03, session->gs_09, session->gs_10, session->gs_11, session->gs_04,
          session->gs_05, session->gs_07, session->version, session->gs_19, session->gs_12, session->gs_13})
        text[0] = '\0';
    session->port_count = session->port_capacity;
    for (int32_t i = 0; i < entries; ++i) {
        kr_port_defaults(&session->ports[i]);
        name_entry(&session->ports[i], i, i == entries - 1);
    }
}

int reset_existing(kr_session *session)
{
    // The table is cut or grown to the ports last counted, not to its capacity; a negative count
    // is taken as 0.
    int32_t entries = session->port_count < 0 ? 0 : session->port_count;
    if (entries > KR_MAX_PORTS)
        return -1;
    if (session->ports == nullptr)
        kr_take_set_aside_ports(session);
    // Done before the connection is dropped, so a failure here leaves it open.
    if (!resize_table(session, entries))
        return -1;
    // An open connection would be lost with its descriptor: close it.
    kr_drop_connection(session);
    reset_description(session, entries);
    session->error = KR_OK;
    session->cause = KR_OK;
    return 0;
}

} // namespace

// *slot must be null or point to a live session, since anything else would be reset as one. With
// an existing session capacity is ignored; for a new one 0 means KR_DEFAULT_PORT_CAPACITY. *slot
// is set only once the new session is complete.
int kr_init_session(kr_session **slot, int32_t capacity)
{
    if (slot == nullptr)
        return -1;
    if (*slot != nullptr)
        return reset_existing(*slot);
    if (capacity < 0 || capacity > KR_MAX_PORTS)
        return -1;
    int32_t entries = capacity == 0 ? KR_DEFAULT_PORT_CAPACITY : capacity;
    auto *session = static_cast<kr_session *>(calloc(1, sizeof(kr_session)));
    if (session == nullptr)
        return -1;
    kr_session_reset(session);
    session->ports = static_cast<kr_port *>(calloc(static_cast<size_t>(entries), sizeof(kr_port)));
    if (session->ports == nullptr) {
        free(session);
        return -1;
    }
    reset_description(session, entries);
    *slot = session;
    return 0;
}

int kr_reset_session(kr_session *session, int32_t capacity)
{
    (void)capacity; // only a new session takes its capacity
    if (session == nullptr)
        return -1;
    return reset_existing(session);
}

void kr_free_session(kr_session *session)
{
    if (session == nullptr)
        return;
    kr_close(session);
    // Both pointers may name the same table, which must be freed once.
    if (session->set_aside_ports != session->ports)
        free(session->set_aside_ports);
    free(session->ports);
    free(session);
}

// Moves ownership of the table without copying it. An older table set aside is freed, so pointers
// into that one end here; without a current table nothing changes.
void kr_set_aside_ports(kr_session *session)
{
    if (session->ports == nullptr)
        return;
    if (session->set_aside_ports != nullptr && session->set_aside_ports != session->ports)
        free(session->set_aside_ports);
    session->set_aside_ports = session->ports;
    session->ports = nullptr;
}

// Both callers in this file call it only while ports is null, so the table simply changes owner.
void kr_take_set_aside_ports(kr_session *session)
{
    if (session->ports == nullptr)
        session->ports = session->set_aside_ports;
    session->set_aside_ports = nullptr;
}

// Only grows the table: a count already covered, or one below 1, changes nothing. port_count is
// left to the caller. Growing may move the table, so pointers to entries taken earlier must be
// fetched again.
int kr_port_table_reserve(kr_session *session, int32_t count)
{
    if (session->ports == nullptr && session->set_aside_ports != nullptr) {
        // The table kr_open set aside, made again: its entries start from their defaults.
        kr_take_set_aside_ports(session);
        // With 0 entries held, the loop below gives every entry its defaults and name again
        // instead of keeping old contents.
        session->port_capacity = 0;
    }
    int32_t held = session->ports != nullptr ? session->port_capacity : 0;
    if (count <= held)
        return 0;
    if (count > KR_MAX_PORTS)
        return -1;
    if (!resize_table(session, count))
        return -1;
    // Entries already held keep their contents. Growing from 4 to 6 sets up only S4 and S5, and no
    // entry is named P0 here.
    for (int32_t i = held; i < count; ++i) {
        kr_port_defaults(&session->ports[i]);
        name_entry(&session->ports[i], i, false);
    }
    session->port_capacity = count;
    return 0;
}

const char *kr_version_text(const kr_session *session) { return session->version; }

const char *kr_gs19_text(const kr_session *session) { return session->gs_19; }

int32_t kr_gs29_or_kind80(const kr_session *session) { return session->gs29_or_kind80; }

int kr_is_listed_version(const kr_session *session)
{
    for (const char *listed : LISTED_VERSIONS) {
        if (text_is(session->version, listed))
            return 1;
    }
    return 0;
}

// gs29_or_kind80 starts at -1, which counts as non-zero, so until it is set to 0 the
// KR_PLAIN_LOGIN option alone decides.
int kr_marked_plain_login(const kr_session *session)
{
    return session->gs29_or_kind80 != 0 && (session->options & KR_PLAIN_LOGIN) != 0 ? 1 : 0;
}

// Reads gs_29, not gs29_or_kind80. 0 to 3 give 1 and 4 to 16 give 0, while values outside 0 to 16
// come back unchanged: 17 gives 17 and -1 gives -1. A marked plain login gives 0 whatever gs_29
// holds.
int32_t kr_gs29_rule_a(const kr_session *session)
{
    if (kr_marked_plain_login(session))
        return 0;
    int32_t n = session->gs_29;
    if (n < 0 || n > GS29_MIDDLE_LAST)
        return n;
    return n <= GS29_SMALL_LAST ? 1 : 0;
}

// Differs from rule a in the middle range and for a marked plain login: 0 to 16 all give 1, and so
// does the mark.
int32_t kr_gs29_rule_b(const kr_session *session)
{
    if (kr_marked_plain_login(session))
        return 1;
    int32_t n = session->gs_29;
    return n < 0 || n > GS29_MIDDLE_LAST ? n : 1;
}

// Returns the matching bits themselves, not 0 or 1, so test the result against 0 rather than
// against 1.
uint32_t kr_caps_test(const kr_session *session, uint32_t mask) { return session->caps & mask; }

// Bits are only added here; reset_description is what clears them. The session is returned so that
// calls can be nested.
kr_session *kr_set_caps(kr_session *session, uint32_t bits)
{
    session->caps |= bits;
    return session;
}

// Defines the test and the setter for one bit. nn is pasted into the names as text, not read as a
// number, so 08 and 09 cause no octal error.
#define KR_CAP_FUNCTIONS(nn)                                                                                           \
    uint32_t kr_cap_b##nn(const kr_session *session) { return kr_caps_test(session, KR_CAP_B##nn); }                   \
    kr_session *kr_set_cap_b##nn(kr_session *session) { return kr_set_caps(session, KR_CAP_B##nn); }
KR_CAP_FUNCTIONS(00)
KR_CAP_FUNCTIONS(01)
KR_CAP_FUNCTIONS(02)
KR_CAP_FUNCTIONS(03)
KR_CAP_FUNCTIONS(04)
KR_CAP_FUNCTIONS(05)
KR_CAP_FUNCTIONS(06)
KR_CAP_FUNCTIONS(07)
KR_CAP_FUNCTIONS(08)
KR_CAP_FUNCTIONS(09)
KR_CAP_FUNCTIONS(10)
KR_CAP_FUNCTIONS(11)
KR_CAP_FUNCTIONS(12)
KR_CAP_FUNCTIONS(13)
KR_CAP_FUNCTIONS(14)
KR_CAP_FUNCTIONS(15)
KR_CAP_FUNCTIONS(16)
KR_CAP_FUNCTIONS(17)
KR_CAP_FUNCTIONS(18)
KR_CAP_FUNCTIONS(19)
KR_CAP_FUNCTIONS(20)
#undef KR_CAP_FUNCTIONS
