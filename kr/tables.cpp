#include "kr/tables.h"

#include "state.h"

#include "kr/device.h"
#include "kr/error.h"
#include "kr/fields.h"
#include "kr/message.h"
#include "kr/text.h"

#include "reader_result.h"

#include <cerrno>
#include <cstdio>
#include <limits>

namespace {

constexpr char FIELD16_SEPARATOR = '\x02';
// The scratch text of location field 16: up to 127 characters.
constexpr size_t FIELD16_SIZE = 128;
// Marks field 16 as not received; a received field overwrites it (with its text or an empty one).
constexpr char FIELD16_ABSENT = '\xff';
// Bit of lo_17 saying that lo_06 is already in seconds; it counts only on a session with
// KR_CAP_B12.
constexpr int32_t SECONDS_MARK = 0x100;
constexpr int32_t SECONDS_PER_MINUTE = 60;
// Scratch words compared with keywords: longer than any keyword, so that a cut word never equals
// one.
constexpr size_t WORD_SIZE = 64;
// The 2 covers the terminator and one character beyond the longest keyword, so a word that was cut
// still differs from it in length.
static_assert(KR_TABLE_KEYWORD_MAX + 2 <= WORD_SIZE);

// Minutes to seconds without overflow: a device may report any 32-bit value.
int32_t minutes_to_seconds(int32_t minutes)
{
    // The product needs 64 bits: 40,000,000 minutes make 2,400,000,000 seconds, which is returned
    // as 2,147,483,647.
    int64_t seconds = int64_t{minutes} * SECONDS_PER_MINUTE;
    if (seconds > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (seconds < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(seconds);
}

// N counts the whole array, so the terminator takes part in the comparison and "USERS" does not
// pass for "USER".
template <size_t N> bool word_is(const char (&word)[N], const char *text) { return strncmp(word, text, N) == 0; }

void empty_parts(kr_location *location)
{
    location->part_1[0] = '\0';
    location->part_2[0] = '\0';
    location->part_3[0] = '\0';
    location->part_4[0] = '\0';
}

// The next part of field 16: from *text up to the next 0x02, which is cut; *text moves past it.
// Null when no 0x02 follows.
char *next_part(char **text)
{
    // With "a", 0x02, "b" the first call returns "a" and leaves *text at "b"; the second returns
    // null and leaves *text where it was.
    char *start = *text;
    char *stop = strchr(start, FIELD16_SEPARATOR);
    if (stop == nullptr)
        return nullptr;
    *stop = '\0';
    *text = stop + 1;
    return start;
}

kr_location *build_location(const kr_session *session, const char *text, const char *end)
{
    // Zeroed memory gives fields the device leaves out a defined value and the parts an empty
    // text.
    auto *l = static_cast<kr_location *>(calloc(1, sizeof(kr_location)));
    if (l == nullptr)
        return nullptr;
    char field16[FIELD16_SIZE] = "";
    kr_parse_fields_until(text, end, "%s %s %s %d %d %d %d %d %q %d %x %q %q %s %q %q %x %d %s %s", l->name, l->lo_02,
                          l->lo_03, l->lo_04, l->lo_05, l->lo_06, l->lo_07, l->lo_08, l->lo_09, l->lo_10, l->lo_11,
                          l->lo_12, l->lo_13, l->lo_14, l->lo_15, field16, l->lo_17, l->lo_18, l->lo_19, l->lo_20);
    // A failed split may already have filled the first parts, so all four are emptied rather than
    // keeping half a result.
    if (field16[0] == '\0' || kr_split_location_field16(l, field16) != 0)
        empty_parts(l);
    // Both the capability and the mark are required; otherwise lo_06 counts as minutes, so 5 is
    // stored as 300 seconds.
    if ((session->caps & KR_CAP_B12) != 0 && (l->lo_17 & SECONDS_MARK) != 0)
        l->lo_06_seconds = l->lo_06;
    else
        l->lo_06_seconds = minutes_to_seconds(l->lo_06);
    return l;
}

kr_location *build_location_name(kr_session *session, const char *text, const char *end)
{
    auto *l = static_cast<kr_location *>(calloc(1, sizeof(kr_location)));
    if (l == nullptr)
        return nullptr;
    char field16[FIELD16_SIZE] = {FIELD16_ABSENT, '\0'};
    // The format ends at field 16, so lo_17 to lo_20 and lo_06_seconds stay 0 in these records.
    kr_parse_fields_until(text, end, "%s %s %s %d %d %d %d %d %q %d %x %q %q %s %q %q", l->name, l->lo_02, l->lo_03,
                          l->lo_04, l->lo_05, l->lo_06, l->lo_07, l->lo_08, l->lo_09, l->lo_10, l->lo_11, l->lo_12,
                          l->lo_13, l->lo_14, l->lo_15, field16);
    // Both characters are tested so that a received text merely beginning with 0xff still counts.
    // An empty field counts too: it sets the capability although it has nothing to split.
    if (field16[0] != FIELD16_ABSENT || field16[1] != '\0') {
        kr_set_cap_b06(session);
        if (kr_split_location_field16(l, field16) != 0)
            empty_parts(l);
    }
    return l;
}

// The "*" mask of a password of length characters, cut to the field.
void set_password_mask(kr_user *user, int32_t length)
{
    // A zero or negative length gives an empty mask.
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (n > sizeof user->password_mask - 1)
        n = sizeof user->password_mask - 1;
    memset(user->password_mask, '*', n);
    user->password_mask[n] = '\0';
}

kr_user *build_user(const char *text, const char *end)
{
    auto *u = static_cast<kr_user *>(calloc(1, sizeof(kr_user)));
    if (u == nullptr)
        return nullptr;
    // Defaults go in before parsing, so that received values replace them and not the reverse.
    kr_user_defaults(u);
    char kind[WORD_SIZE] = "";
    // The kind decides the layout of what follows, so only the first two fields are read here and
    // rest marks where the second pass begins.
    const char *rest = kr_parse_fields_until(text, end, "%s %s ", u->name, kind);
    int32_t password_length = 0;
    if (word_is(kind, "IPIN")) {
        u->user_kind = KR_USER_IPIN;
        // Set before the parse so that absent fields stay -1. The low half of -1 is negative as a
        // 16-bit number, so without an option word ipin_13 is not scaled below. A received ipin_12
        // of 1 turns an ipin_13 of 5 into 300, while 0x8001 leaves it at 5.
        u->ipin_12 = u->ipin_13 = u->ipin_14 = -1;
        char address[sizeof u->ipin_03] = "";
        kr_parse_fields_until(rest, end, "%q %q %d %d %x %d %q %q %s %x %d %d", address, u->ipin_04, u->ipin_05,
                              u->ipin_06, u->ipin_07, password_length, u->ipin_09, u->ipin_10, u->ipin_11, u->ipin_12,
                              u->ipin_13, u->ipin_14);
        u->ipin_03[0] = '\0';
        if (word_is(address, "255.255.255.255"))
            u->ipin_05 |= KR_IPIN_ALL_ONES;
        else if (word_is(address, "255.255.255.254"))
            u->ipin_05 |= KR_IPIN_ALL_BUT_ONE;
        else
            kr_copy_text(u->ipin_03, address);
    } else if (word_is(kind, "IPBACK")) {
        u->user_kind = KR_USER_IPBACK;
        kr_parse_fields_until(rest, end, "%s %d", u->ipback_03, password_length);
        u->ipin_13 = 0;
    } else {
        // An unknown kind is read with the USER layout but stays recognisable as KR_USER_OTHER.
        u->user_kind = word_is(kind, "USER") ? KR_USER_USER : KR_USER_OTHER;
        u->ipin_12 = u->ipin_13 = u->ipin_14 = -1;
        kr_parse_fields_until(rest, end, "%q %d %d %s %d %q %x %d %d", u->user_03, u->user_04, u->user_05, u->user_06,
                              password_length, u->ipin_09, u->ipin_12, u->ipin_13, u->ipin_14);
    }
    set_password_mask(u, password_length);
    // An option word whose low half is not negative as a 16-bit number says the time is in minutes.
    if (u->ipin_13 != 0 && static_cast<int16_t>(static_cast<uint32_t>(u->ipin_12) & 0xffff) >= 0)
        u->ipin_13 = minutes_to_seconds(u->ipin_13);
    return u;
}

const char *payload_end(const kr_message *message)
{
    // Depends on the length of the message now in the buffer, so it has to be computed again after
    // each read.
    return reinterpret_cast<const char *>(message->payload) + message->length;
}

template <typename T> void remove_entry(T **head, T *entry)
{
    if (head == nullptr || entry == nullptr)
        return;
    // Walks the links rather than the entries, so removing the first one updates *head without a
    // special case. An entry that is not in the list is not freed.
    for (T **at = head; *at != nullptr; at = &(*at)->next) {
        if (*at == entry) {
            *at = entry->next;
            free(entry);
            return;
        }
    }
}

} // namespace

int kr_table_read(kr_session *session)
{
    if (kr_read_msg(session, kr_session_msgbuf(session)) == 0)
        return 0;
    kr_drop_connection(session);
    return -1;
}

int kr_table_send(kr_session *session, const char *request)
{
    if (kr_send_msg(session, KR_MSG_TABLE, request, strlen(request) + 1) == 0)
        return 0;
    kr_drop_connection(session);
    return -1;
}

int kr_list_table(kr_session *session, const char *keyword, kr_table_entry_fn entry, void *context)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return -1;
    }
    if (strlen(keyword) > KR_TABLE_KEYWORD_MAX) {
        kr_session_fail(session, kr_system_error(EINVAL));
        return -1;
    }
    if (kr_table_send(session, keyword) != 0 || kr_table_read(session) != 0)
        return -1;
    const kr_message *reply = kr_session_msgbuf(session);
    const char *text = reinterpret_cast<const char *>(reply->payload);
    char word[WORD_SIZE] = "";
    int32_t total = 0, page = 0;
    kr_parse_fields_until(text, payload_end(reply), "%s %d %d", word, total, page);
    if (strcmp(word, keyword) != 0 || total < 0) {
        kr_session_fail(session, kr_system_error(EPROTO));
        return -1;
    }
    if (total == 0)
        return 0;
    if (total > KR_MAX_TABLE_ENTRIES) {
        kr_drop_connection(session);
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return -1;
    }
    if (page <= 0)
        page = total;
    int32_t count = 0;
    while (total > 0) {
        if (total < page)
            page = total;
        for (int32_t i = 0; i < page; ++i) {
            if (kr_table_read(session) != 0)
                return -1;
            if (entry(context, text, payload_end(reply)) != 0) {
                kr_session_fail(session, kr_system_error(ENOMEM));
                return -1;
            }
            ++count;
        }
        total -= page;
        if (total > 0) {
            char request[KR_TABLE_KEYWORD_MAX + 16];
            snprintf(request, sizeof request, "%s %d", keyword, count);
            if (kr_table_send(session, request) != 0)
                return -1;
        }
    }
    return count;
}

kr_location *kr_read_locations(kr_session *session)
{
    return kr_read_sorted_table<kr_location>(session, KR_LOCATION_TABLE, [session](const char *text, const char *end) {
        return build_location(session, text, end);
    });
}

kr_location *kr_read_location_names(kr_session *session)
{
    // Requests the same table as kr_read_locations but builds shorter records; the session is
    // captured because building one can set a capability on it.
    return kr_read_sorted_table<kr_location>(session, KR_LOCATION_TABLE, [session](const char *text, const char *end) {
        return build_location_name(session, text, end);
    });
}

kr_user *kr_read_users(kr_session *session)
{
    return kr_read_sorted_table<kr_user>(session, KR_USER_TABLE, build_user);
}

// Cuts text in place, so the caller's buffer is changed. A leading number other than 1 returns 0
// with the parts untouched. After a 1, three parts must follow, each closed by 0x02, the last
// included; otherwise the result is -1, possibly with some parts already written.
int kr_split_location_field16(kr_location *location, char *text)
{
    char *rest = strchr(text, FIELD16_SEPARATOR);
    if (rest != nullptr)
        *rest++ = '\0';
    int32_t leading = 0;
    kr_parse_fields(text, "%d", leading);
    if (leading != 1)
        return 0;
    if (rest == nullptr)
        return -1;
    char *part = next_part(&rest);
    if (part == nullptr)
        return -1;
    // The part "ab&cd" gives part_1 "ab" and part_2 "cd"; without an ampersand part_2 stays empty.
    location->part_2[0] = '\0';
    char *ampersand = strchr(part, '&');
    if (ampersand != nullptr) {
        *ampersand = '\0';
        kr_copy_text(location->part_2, ampersand + 1);
    }
    kr_copy_text(location->part_1, part);
    if ((part = next_part(&rest)) == nullptr)
        return -1;
    kr_copy_text(location->part_3, part);
    if ((part = next_part(&rest)) == nullptr)
        return -1;
    kr_copy_text(location->part_4, part);
    return 0;
}

void kr_free_locations(kr_location *list) { kr_free_list(list); }
void kr_free_users(kr_user *list) { kr_free_list(list); }
void kr_remove_location(kr_location **head, kr_location *entry) { remove_entry(head, entry); }
void kr_remove_user(kr_user **head, kr_user *entry) { remove_entry(head, entry); }

// Overwrites the whole record, next included, so calling it on an entry already in a list would
// cut off the entries behind it.
void kr_user_defaults(kr_user *user)
{
    *user = kr_user{};
    kr_copy_text(user->ipin_03, "0.0.0.0");
    kr_copy_text(user->ipin_04, "0.0.0.0");
    user->user_kind = KR_USER_IPIN;
    user->ipin_06 = 1006;
    user->next = nullptr;
}

int kr_get_locations(kr_session *session, kr_location **list)
{
    return reader_result(session, kr_read_locations(session), list);
}

int kr_get_location_names(kr_session *session, kr_location **list)
{
    return reader_result(session, kr_read_location_names(session), list);
}

int kr_get_users(kr_session *session, kr_user **list) { return reader_result(session, kr_read_users(session), list); }
