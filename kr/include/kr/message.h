// The message layer: framing, single messages and the batch, replies and statuses, the command log.
#pragma once

#include "kr/session.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t KR_MARKER = 0x65;
inline constexpr size_t KR_HEADER_LENGTH = 4;
inline constexpr size_t KR_MSGBUF_PAYLOAD = 2048;
inline constexpr size_t KR_BATCH_SIZE = 4000;
inline constexpr size_t KR_QUEUED_PAYLOAD_MAX = 1023;
inline constexpr size_t KR_PAIR_FIELD = 64;
inline constexpr uint8_t KR_STATUS_OK = 's';

inline constexpr int KR_MSG_LOGIN = 2;
inline constexpr int KR_MSG_COMMAND = 4;
inline constexpr int KR_MSG_END = 6;
inline constexpr int KR_MSG_GET = 8;
inline constexpr int KR_MSG_GET_TEXT = 14;
inline constexpr int KR_MSG_LIST = 16;
inline constexpr int KR_MSG_TABLE = 17;
inline constexpr int KR_MSG_CHALLENGE = 18;
inline constexpr int KR_MSG_RESPONSE = 19;
inline constexpr int KR_MSG_PAIR = 20;

// A frame header and its payload area, as replies are read into it.
struct kr_message {
    uint8_t marker;
    uint8_t type;
    uint16_t length; // host order after a read
    uint8_t payload[KR_MSGBUF_PAYLOAD];
};

// The process's message buffer.
kr_message *kr_msgbuf();

int kr_send_msg(kr_session *session, int type, const void *payload, size_t length);
int kr_queue_msg(kr_session *session, int type, const void *payload, size_t length);
int kr_flush(kr_session *session);
int kr_read_msg(kr_session *session, kr_message *buffer);
int kr_read_status(kr_session *session, kr_message *buffer);
int kr_command(kr_session *session, const char *command);
int kr_wait(kr_session *session, int count);
int kr_nop(kr_session *session);
int kr_send_pair(kr_session *session, const char *first, const char *second);
void kr_set_cmdlog(int on);
int kr_write(kr_session *session, const void *bytes, size_t length);
int kr_read(kr_session *session, void *buffer, size_t length);
void kr_close(kr_session *session);
