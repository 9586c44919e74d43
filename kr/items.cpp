#include "kr/items.h"

#include "state.h"

#include "kr/error.h"
#include "kr/fields.h"
#include "kr/words.h"

#include <cerrno>
#include <cstring>

namespace {

// Scratch words of the item reply: field 9 is dropped, field 12 converted.
constexpr size_t SCRATCH_SIZE = 32;
// Field 12 not in the reply: it_12 keeps its value.
constexpr char ABSENT = '\xff';

void parse_item(const kr_message *reply, kr_item *item)
{
    const char *text = reinterpret_cast<const char *>(reply->payload);
    const char *end = text + reply->length;
    char field_9[SCRATCH_SIZE];
    char field_12[SCRATCH_SIZE] = {ABSENT, '\0'};
    // Emptied beforehand, so that a reply ending before this last field leaves no older text in
    // it.
    item->it_13[0] = '\0';
    kr_parse_fields_until(text, end, "%s %l %l %l %l %l %l %s %s %s %s %s %s", item->name, item->it_02, item->it_03,
                          item->it_04, item->it_05, item->it_06, item->it_07, item->it_08, field_9, item->it_10,
                          item->it_11, field_12, item->it_13);
    // Hexadecimal, with or without a prefix: "1F" and "0x1F" both give 31.
    if (field_12[0] != ABSENT)
        item->it_12 = static_cast<int32_t>(kr_parse_hex(field_12));
}

} // namespace

int kr_read_items(kr_session *session, kr_item *items, int capacity)
{
    kr_session_fail(session, KR_OK);
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return -1;
    }
    if (capacity < 0 || (capacity > 0 && items == nullptr)) {
        kr_session_fail(session, kr_system_error(EINVAL));
        return -1;
    }
    kr_message *reply = kr_session_msgbuf(session);
    if (kr_send_msg(session, KR_MSG_LIST, "", 1) != 0 || kr_read_msg(session, reply) != 0) {
        kr_drop_connection(session);
        return -1;
    }
    // The names as a terminated line: the payload up to its first newline (or zero byte).
    char names[KR_MSGBUF_PAYLOAD + 1];
    size_t length = reply->length;
    memcpy(names, reply->payload, length);
    names[length] = '\0';
    names[strcspn(names, "\r\n")] = '\0';

    // Each word whole: a word cut short would ask for another item.
    char word[KR_MSGBUF_PAYLOAD + 1];
    int count = 0, asked = 0;
    const char *cursor = kr_next_word(names, word, sizeof word);
    while (word[0] != '\0') {
        if (asked < capacity) {
            if (kr_queue_msg(session, KR_MSG_LIST, word, strlen(word) + 1) != 0) {
                kr_drop_connection(session);
                return -1;
            }
            ++asked;
        }
        ++count;
        cursor = kr_next_word(cursor, word, sizeof word);
    }
    kr_flush(session);
    for (int i = 0; i < asked; ++i) {
        if (kr_read_msg(session, reply) != 0) {
            kr_drop_connection(session);
            return -1;
        }
        parse_item(reply, &items[i]);
    }
    return count;
}

int kr_get_text(kr_session *session, char *buffer, size_t size, size_t *length)
{
    kr_session_fail(session, KR_OK);
    if (length != nullptr)
        *length = 0;
    if (buffer == nullptr || size == 0) {
        kr_session_fail(session, kr_system_error(EINVAL));
        return -1;
    }
    buffer[0] = '\0';
    if (session->fd < 0) {
        kr_session_fail(session, KR_ENOCONN);
        return -1;
    }
    kr_message *reply = kr_session_msgbuf(session);
    if (kr_send_msg(session, KR_MSG_GET_TEXT, "", 1) != 0) {
        kr_drop_connection(session);
        return -1;
    }
    reply->length = 0;
    if (kr_read_msg(session, reply) != 0) {
        kr_drop_connection(session);
        return -1;
    }
    size_t n = reply->length;
    if (n > size - 1) {
        kr_session_fail(session, kr_system_error(EMSGSIZE));
        return -1;
    }
    memcpy(buffer, reply->payload, n);
    buffer[n] = '\0';
    if (length != nullptr)
        *length = n;
    return 0;
}
