#include "kr/refresh.h"

#include "state.h"

#include "kr/device.h"
#include "kr/error.h"
#include "kr/fields.h"
#include "kr/message.h"
#include "kr/ports.h"
#include "kr/tables.h"
#include "kr/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Put at the start of gs_36 before section 3: still there afterwards, field 36 was not sent.
constexpr char FIELD_36_MARKER = 1;
constexpr uint32_t GS14_GENERATION_ABOVE = 0xFFFF;
// Scratch sizes of fields 1 and 8.
constexpr size_t FIELD_1_SIZE = 12;
constexpr size_t FIELD_8_SIZE = 256;
// "ether" and a 32-bit index.
constexpr size_t ETHER_NAME_SIZE = 20;
static_assert(sizeof(kr_ether::name) >= sizeof "ether9", "the entry holds the names of both interfaces");
// A location name holds at most 15 characters, so the probe name outgrows them all well before this.
constexpr size_t PROBE_NAME_SIZE = 32;
constexpr size_t PROBE_COMMAND_SIZE = 64;

const char *payload_text(const kr_message *reply) { return reinterpret_cast<const char *>(reply->payload); }
const char *payload_end(const kr_message *reply) { return payload_text(reply) + reply->length; }

void preset_global(kr_session *s)
{
    for (char *text : {s->gs_03, s->gs_09, s->gs_10, s->gs_11, s->gs_04, s->gs_05, s->gs_20, s->gs_21, s->gs_24,
                       s->gs_07, s->version, s->gs_19, s->gs_12, s->gs_22, s->gs_23, s->gs_31, s->gs_34, s->gs_35})
        text[0] = '\0';
    s->gs_26[0] = '\0';
    s->gs_13[0] = '\0';
    s->gs_18 = 0;
    s->gs_27 = 0;
    s->gs_25 = 0;
    s->gs_14 = 0;
    s->gs_32 = -1;
    s->caps = 0;
}

// Step 12 of the global reader: each generation detected implies every older one.
void detect_generation(kr_session *s)
{
    bool newer = false;
    auto step = [&newer](bool condition, uint32_t bits, kr_session *session) {
        if (newer || condition) {
            kr_set_caps(session, bits);
            newer = true;
        }
    };
    step(s->gs_44 != -1, KR_CAP_B20 | KR_CAP_B14, s);
    step(s->gs_41 != -1,
         KR_CAP_B07 | KR_CAP_B10 | KR_CAP_B09 | KR_CAP_B08 | KR_CAP_B12 | KR_CAP_B17 | KR_CAP_B15 | KR_CAP_B18, s);
    // The probe changes the device's configuration for a moment: only when nothing newer showed.
    if (!newer && kr_probe_location_chap(s) == 1) {
        kr_set_cap_b08(s);
        newer = true;
    }
    step(static_cast<uint32_t>(s->gs_14) > GS14_GENERATION_ABOVE,
         KR_CAP_B19 | KR_CAP_B13 | KR_CAP_B06 | KR_CAP_B16 | KR_CAP_B11, s);
    step(s->gs_35[0] != '\0', 0, s);
    step(s->gs_31[0] != '\0', KR_CAP_B03, s);
    step(s->gs_34[0] != '\0', KR_CAP_B00, s);
    step(s->gs_32 != -1, KR_CAP_B01, s);
}

// Queues a command about the probe location and waits for its status: 0 when accepted.
int probe_command(kr_session *session, const char *format, const char *name)
{
    char command[PROBE_COMMAND_SIZE];
    snprintf(command, sizeof command, format, name);
    return kr_run_command(session, command, nullptr) == 0 ? 0 : -1;
}

} // namespace

namespace {
int refresh_steps(kr_session *session)
{
    if (kr_read_global(session) != 0)
        return -1;
    if (kr_read_ethers(session) != 0)
        return -1;
    // Entries at their defaults rather than zero bytes: a port whose reply is a system message
    // then still shows its name and defaults.
    if (session->ports == nullptr && session->port_capacity > 0 &&
        kr_port_table_reserve(session, session->port_capacity) != 0) {
        kr_session_fail(session, kr_system_error(ENOMEM));
        return -1;
    }
    if (kr_read_ports(session) != 0)
        return -1;
    if (session->gs29_or_kind80 == -1)
        session->gs29_or_kind80 = 0;
    return 0;
}
} // namespace

int kr_refresh(kr_session *session)
{
    if (session == nullptr)
        return -1;
    const int32_t count_before = session->port_count;
    if (refresh_steps(session) == 0)
        return 0;
    // A count no table can hold (a device reporting 5000 ports) would make every later reset of
    // the session fail: the session keeps the count it had, so that it can be reset and used again.
    if (session->port_count < 0 || session->port_count > KR_MAX_PORTS)
        session->port_count = count_before;
    return -1;
}

int kr_read_global(kr_session *session)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return -1;
    }
    if (kr_send_msg(session, KR_MSG_GET, "", 1) != 0) {
        fputs(KR_SEND_FAILED_TEXT, stderr);
        kr_drop_connection(session);
        return -1;
    }
    kr_message *reply = kr_session_msgbuf(session);
    if (kr_read_msg(session, reply) != 0) {
        fputs(KR_GET_RETURN_FAILED_TEXT, stderr);
        kr_drop_connection(session);
        return -1;
    }
    kr_session *s = session;
    const char *end = payload_end(reply);
    preset_global(s);

    char field_1[FIELD_1_SIZE] = "";
    char field_8[FIELD_8_SIZE] = "";
    const char *p =
        kr_parse_fields_until(payload_text(reply), end, KR_GLOBAL_FORMAT_1, field_1, s->gs_02, s->gs_03, s->gs_04,
                              s->gs_05, s->port_count, s->gs_07, field_8, s->gs_09, s->gs_10, s->gs_11, s->gs_12,
                              s->gs_13, s->gs_14, s->gs_15, s->gs_16, s->gs_17, s->gs_18, s->gs_19, s->gs_20);
    kr_copy_text(s->version, field_8);

    s->gs_29 = -1;
    s->gs_30 = 0;
    p = kr_parse_fields_until(p, end, KR_GLOBAL_FORMAT_2, s->gs_21, s->gs_22, s->gs_23, s->gs_24, s->gs_25, s->gs_26,
                              s->gs_27, s->ether_count, s->gs_29, s->gs_30);
    s->gs29_or_kind80 = s->gs_29 != 0 && s->gs_29 != -1 ? 1 : 0;

    s->gs_36[0] = FIELD_36_MARKER;
    s->gs_36[1] = '\0';
    p = kr_parse_fields_until(p, end, KR_GLOBAL_FORMAT_3, s->gs_31, s->gs_32, s->gs_33, s->gs_34, s->gs_35, s->gs_36,
                              s->gs_37, s->gs_38, s->gs_39);
    if (s->gs_36[0] == FIELD_36_MARKER)
        s->gs_36[0] = '\0';
    else
        kr_set_cap_b07(s);

    s->gs_41 = -1;
    s->gs_44 = -1;
    kr_parse_fields_until(p, end, KR_GLOBAL_FORMAT_4, s->gs_40, s->gs_41, s->gs_42, s->gs_43, s->gs_44);

    // -1 is the field's absence, not a word of flags.
    if (s->gs_29 != 0 && s->gs_29 != -1 && (s->gs_29 & KR_GS29_PLAIN_LOGIN) != 0) {
        s->options |= KR_PLAIN_LOGIN;
        s->gs_29 &= ~KR_GS29_PLAIN_LOGIN;
    }
    detect_generation(s);
    return 0;
}

int kr_read_ethers(kr_session *session)
{
    kr_message *reply = kr_session_msgbuf(session);
    int32_t count = std::clamp<int32_t>(session->ether_count, 0, KR_MAX_ETHERS);
    for (int32_t i = 0; i < count; ++i) {
        kr_ether *e = &session->ethers[i];
        char name[ETHER_NAME_SIZE];
        int length = snprintf(name, sizeof name, KR_ETHER_NAME_FORMAT, i);
        kr_copy_text(e->name, name);
        if (kr_send_msg(session, KR_MSG_GET, name, static_cast<size_t>(length) + 1) != 0 ||
            kr_read_msg(session, reply) != 0) {
            kr_drop_connection(session);
            return -1;
        }
        for (char *text : {e->if_02, e->if_03, e->if_05, e->if_06, e->if_07})
            text[0] = '\0';
        e->if_09[0] = '\0';
        e->if_04 = 0;
        e->if_08 = 0;
        char field_1[FIELD_1_SIZE] = "";
        kr_parse_fields_until(payload_text(reply), payload_end(reply), KR_ETHER_FORMAT, field_1, e->if_02, e->if_03,
                              e->if_04, e->if_05, e->if_06, e->if_07, e->if_08, e->if_09);
        if (e->if_09[0] != '\0')
            kr_set_cap_b04(session);
    }
    return 0;
}

int kr_probe_location_chap(kr_session *session)
{
    char name[PROBE_NAME_SIZE];
    kr_copy_text(name, KR_PROBE_LOCATION);
    kr_location *list = kr_read_location_names(session);
    for (const kr_location *l = list; l != nullptr;) {
        if (strncmp(l->name, name, sizeof l->name) == 0 && strlen(name) < sizeof l->name) {
            size_t n = strlen(name);
            name[n] = 'x';
            name[n + 1] = '\0';
            l = list;
        } else {
            l = l->next;
        }
    }
    kr_free_locations(list);

    probe_command(session, "add loc %s", name);
    bool accepted = probe_command(session, "set loc %s chap on", name) == 0;
    probe_command(session, "del loc %s", name);
    return accepted ? 1 : 0;
}
