// The device's tables read as sorted lists: the paged listing protocol shared by every table
// reader, the location and user records with their readers, and the list operations.
//
// Paged listing of a table with keyword K: the request KR_MSG_TABLE "K" is answered by a header
// reply "K TOTAL PAGE" (PAGE 0: all in one page) and then one reply per entry of the first page;
// each further page is asked for with "K N", N being the number of entries read so far, and has no
// header. The readers return none for a session without connection, for a header that names another
// table and for an empty table; the session is closed after a failed send or read. kr_errno tells
// the cases apart (a caller showing a table needs to):
//   0                      the table is empty (a total of 0)
//   KR_ENOCONN             the session had no connection
//   KR_SYSERR | EPROTO     the header names another table or gives a negative total
//   KR_SYSERR | EMSGSIZE   the header gives more than KR_MAX_TABLE_ENTRIES entries; the session is
//                          closed, as the announced entries would be taken for later replies
//   KR_SYSERR | ENOMEM     memory ran out; the list read so far is freed, the session stays open
//   other codes            a failed send or read (a time-out leaves 0 with the session closed)
// A page size below 0 is taken as 0: the device has said how many entries follow, and reading them
// all keeps the connection in step.
//
// Lists are singly linked through next, sorted by name in ascending strcmp order; among equal names
// the entry read last comes first. Entries are allocated with calloc and owned by the caller, who
// frees a list with its free operation. Text fields are cut at their width - 1 and always
// terminated.
#pragma once

#include "kr/api.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// Keywords of the tables read here.
#define KR_LOCATION_TABLE "location"
#define KR_USER_TABLE "passwd"
// The most entries one table may announce.
#define KR_MAX_TABLE_ENTRIES 100000

// One location. Fields named lo_ and a number hold the location reply's field of that number.
typedef struct kr_location kr_location;
struct kr_location {
    char name[16];
    char lo_02[20];
    char lo_03[20];
    int32_t lo_04;
    int32_t lo_05;
    int32_t lo_17;         // hexadecimal; bit 0x100: lo_06 is already in seconds
    int32_t lo_06;         // a time as reported
    int32_t lo_06_seconds; // lo_06 in seconds (time rule of kr_read_locations)
    int32_t lo_07;
    int32_t lo_08;
    int32_t lo_10;
    int32_t lo_11; // hexadecimal
    char lo_12[18];
    char lo_13[18];
    char lo_14[20];
    char lo_09[256];
    char lo_15[256];
    // Field 16 split: parts 1, 3 and 4, and part 2 after an ampersand in part 1.
    char part_1[40];
    char part_2[40];
    char part_3[40];
    char part_4[40];
    char lo_19[20];
    char lo_20[20];
    int32_t lo_18;
    kr_location *next;
};

// user_kind values, from the reply's kind word.
#define KR_USER_IPIN 1    // "IPIN"
#define KR_USER_USER 2    // "USER"
#define KR_USER_IPBACK 17 // "IPBACK"
#define KR_USER_OTHER 18  // any other word, read as "USER"

// Bits of ipin_05 for the two address forms that are not kept in ipin_03.
#define KR_IPIN_ALL_ONES 0x100    // 255.255.255.255
#define KR_IPIN_ALL_BUT_ONE 0x200 // 255.255.255.254

// One user. Fields named ipin_, user_ or ipback_ and a number hold that field of an IPIN, USER or
// IPBACK reply (field 1 is the name, field 2 the kind word).
typedef struct kr_user kr_user;
struct kr_user {
    char name[16];
    char password_mask[16]; // one "*" per password character, at most 15
    int32_t user_kind;
    char ipin_03[20];
    char ipin_04[20];
    int32_t ipin_05;
    int32_t ipin_12; // option word, hexadecimal (USER 9); -1 when absent
    int32_t ipin_06;
    int32_t ipin_07; // hexadecimal
    char user_03[20];
    int32_t user_04;
    int32_t user_05;
    char ipback_03[14];
    char user_06[100];
    char ipin_09[20]; // or USER 8
    char ipin_10[20];
    char ipin_11[22];
    int32_t ipin_13; // a time (USER 10); in seconds after the time rule; -1 when absent
    int32_t ipin_14; // or USER 11; -1 when absent
    int32_t user_spare;
    kr_user *next;
};

// Sorted lists of the device's locations and users, or none (see above).
kr_location *kr_read_locations(kr_session *session);
// The locations read with their first 16 fields only, without the time rule; field 16 in a reply
// sets KR_CAP_B06 in caps.
kr_location *kr_read_location_names(kr_session *session);
kr_user *kr_read_users(kr_session *session);

// The same readers with the outcome in the result: the number of entries (0 for an empty table),
// the list in *list (none for 0), or -1 with *list none and kr_errno set, also for a reply that
// never came (KR_ETIMEDOUT, where the readers above leave 0).
int kr_get_locations(kr_session *session, kr_location **list);
int kr_get_location_names(kr_session *session, kr_location **list);
int kr_get_users(kr_session *session, kr_user **list);

// Splits location field 16 into the parts of location, cutting text in place: a leading number,
// then parts 1, 3 and 4, each closed by the byte 0x02; part 1 may carry part 2 after its first
// ampersand. A leading number other than 1 stores nothing. 0, or -1 when a closing 0x02 is
// missing (the parts before it are stored).
int kr_split_location_field16(kr_location *location, char *text);

void kr_free_locations(kr_location *list);
void kr_free_users(kr_user *list);
// Unlinks entry (found by identity) from *head and frees it; nothing happens when it is not there.
void kr_remove_location(kr_location **head, kr_location *entry);
void kr_remove_user(kr_user **head, kr_user *entry);
// The user defaults: texts empty but ipin_03 and ipin_04 "0.0.0.0", user_kind 1, ipin_06 1006,
// the other numbers 0, next none.
void kr_user_defaults(kr_user *user);

// ---- The paged listing for other table readers ----

// Called with each entry reply: its payload from text up to end (no terminator). 0 to go on, -1
// to stop the listing (memory ran out).
typedef int (*kr_table_entry_fn)(void *context, const char *text, const char *end);

// Lists the table keyword, calling entry for each entry reply. Returns the number of entries read
// (0 for an empty table), or -1 with kr_errno as above; -1 also when entry stopped the listing
// (kr_errno KR_SYSERR | ENOMEM). keyword holds at most KR_TABLE_KEYWORD_MAX characters.
#define KR_TABLE_KEYWORD_MAX 32
int kr_list_table(kr_session *session, const char *keyword, kr_table_entry_fn entry, void *context);

// One request of a listing, and one reply into the session's message buffer: 0, or -1 when it
// failed, and then the session is closed, since whatever replies are still due would be read as
// answers to the next request. The filter listings use them too.
int kr_table_send(kr_session *session, const char *request);
int kr_table_read(kr_session *session);

KR_END_DECLS

#ifdef __cplusplus
#include <cstdlib>
#include <cstring>

// Frees every entry of a list allocated with calloc.
template <typename T> void kr_free_list(T *list)
{
    while (list != nullptr) {
        T *next = list->next;
        free(list);
        list = next;
    }
}

// Sorts a list by name, stably: entries with equal names keep their order. O(n log n).
template <typename T> T *kr_sort_by_name(T *list)
{
    if (list == nullptr || list->next == nullptr)
        return list;
    // Split in the middle, sort both halves, merge them taking from the first half on ties.
    T *slow = list, *fast = list->next;
    while (fast != nullptr && fast->next != nullptr) {
        slow = slow->next;
        fast = fast->next->next;
    }
    T *second = slow->next;
    slow->next = nullptr;
    T *a = kr_sort_by_name(list), *b = kr_sort_by_name(second);
    T *head = nullptr, **tail = &head;
    while (a != nullptr && b != nullptr) {
        T **from = strcmp(b->name, a->name) < 0 ? &b : &a;
        *tail = *from;
        tail = &(*from)->next;
        *from = (*from)->next;
    }
    *tail = a != nullptr ? a : b;
    return head;
}

// Reads the table keyword into a sorted list of T (a record with a terminated text name and a
// link next), building each entry with build(text, end), which returns a calloc'd entry or null
// when memory runs out. None as kr_list_table says; on any failure the entries read are freed.
template <typename T, typename Build> T *kr_read_sorted_table(kr_session *session, const char *keyword, Build build)
{
    struct context {
        Build &build;
        T *list;
    } state{build, nullptr};
    // Newest first while reading, so that the stable sort puts the entry read last first among
    // equal names.
    auto entry = [](void *c, const char *text, const char *end) {
        auto *s = static_cast<context *>(c);
        T *item = s->build(text, end);
        if (item == nullptr)
            return -1;
        item->next = s->list;
        s->list = item;
        return 0;
    };
    if (kr_list_table(session, keyword, entry, &state) <= 0) {
        kr_free_list(state.list);
        return nullptr;
    }
    return kr_sort_by_name(state.list);
}

#endif
