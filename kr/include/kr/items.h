// The item list and text queries.
//
// The item list: KR_MSG_LIST with the empty text gives the item names, one line of words; then
// each item is asked for by name (KR_MSG_LIST with the name), all requests in one batch before the
// first reply is read, and each reply is parsed into one kr_item.
//
// The caller learns the array size it needs from the result: kr_read_items returns the number of
// names the device listed and never fills more than capacity entries. With capacity 0 (items may
// be null) it only asks for the names: a count-only call, after which the caller makes an array of
// that size and calls again. When the device lists more names than capacity, only the first
// capacity items are asked for, and the result, larger than capacity, says so.
#pragma once

#include "kr/api.h"
#include "kr/message.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// One item. Fields named it_ and a number hold the item reply's field of that number (field 9 is
// read and dropped).
typedef struct kr_item kr_item;
struct kr_item {
    char name[10];
    char it_08[6];
    char it_10[10];
    char it_11[22];
    int32_t it_12; // field 12 read as hexadecimal
    int32_t it_02;
    int32_t it_03;
    int32_t it_04;
    int32_t it_05;
    int32_t it_06;
    int32_t it_07;
    char it_13[12];
};

// The names listed (0 or more), of which the first min(names, capacity) are read into items; or
// -1 (a session without connection: KR_ENOCONN; a failed send, queue or read: the session is
// closed). Entries are written in place: a reply with fewer fields leaves the others as they were,
// except it_13, which is emptied first, so a caller zeroes the array beforehand. Entries filled
// before a failure keep their values. Each name is asked for whole, as the device listed it.
int kr_read_items(kr_session *session, kr_item *items, int capacity);

// A buffer of this size holds any text reply and its terminator.
#define KR_TEXT_SIZE 2049

// KR_MSG_GET_TEXT with the empty text: the reply's payload copied into buffer (size bytes) as it
// stands, with a terminating zero after it. 0, or -1: a session without connection (KR_ENOCONN,
// nothing sent), a failed send or read (the session is closed), or a payload that does not fit
// into size - 1 bytes (KR_SYSERR | EMSGSIZE; the reply was read whole, the session stays open).
// The buffer holds an empty text after any failure. length, when given, receives the payload's
// length: a text may carry zero bytes.
int kr_get_text(kr_session *session, char *buffer, size_t size, size_t *length KR_DEFAULT(nullptr));

KR_END_DECLS
