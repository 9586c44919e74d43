// The message layer: framing, single messages and the batch, replies and statuses, the command log.
//
// Every operation sets the session's code (kr/error.h) to KR_OK at its start, to KR_ENOCONN when
// the session has no connection, to KR_ECLOSED when the device closed or reset the connection, to
// KR_ETIMEDOUT when a reply did not come in time, and to KR_SYSERR | errno when a send or a read
// fails otherwise. The message buffer and the batch are the session's own (kr/session.h); the
// command-log switch is the process's.
//
// The batch holds the session's frames. It is emptied at both ends of a connection: by kr_open
// before it connects, and by kr_close, also when the connection had already gone.
//
// Replies are read through the session's read-ahead: one read takes whatever replies are already
// waiting, and the exchange hands them out one at a time. A caller that reads the descriptor itself
// after the library has read from it finds those bytes gone: use kr_read.
#pragma once

#include "kr/api.h"
#include "kr/frame.h"
#include "kr/session.h"

KR_BEGIN_DECLS

// The longest payload of one queued command: its text and NUL.
#define KR_QUEUED_PAYLOAD_MAX 1023
#define KR_PAIR_FIELD 64
// The status byte of an accepted message: 's'.
#define KR_STATUS_OK 115

#define KR_MSG_LOGIN 2
#define KR_MSG_COMMAND 4
#define KR_MSG_END 6
#define KR_MSG_GET 8
#define KR_MSG_GET_TEXT 14
#define KR_MSG_LIST 16
#define KR_MSG_TABLE 17
#define KR_MSG_CHALLENGE 18
#define KR_MSG_RESPONSE 19
#define KR_MSG_PAIR 20

// The command log, appended to in the current directory while it is switched on.
#define KR_CMDLOG_FILE "krcmd.dat"

// The message buffer of the session the calling thread used last (kr_session_msgbuf), until that
// session is closed with kr_close or freed; before that and after it, a buffer of the thread's own.
kr_message *kr_msgbuf(void);

// Sends one message at once, unpadded; at most KR_MSGBUF_PAYLOAD bytes (else KR_SYSERR | EMSGSIZE).
// Builds it in the session's message buffer. 0, or -1.
int kr_send_msg(kr_session *session, int type, const void *payload, size_t length);
// Appends a message to the batch: an odd payload gets one zero byte of padding, except for
// KR_MSG_END, which is taken as it is and closes the batch until the next flush. A message that
// does not fit into the rest of the batch sends the batch first. -1 when the batch is closed
// (KR_EBATCHCLOSED), when it still does not fit (the flush found no connection: KR_ENOCONN), or
// when the message is larger than a whole batch (KR_SYSERR | EMSGSIZE).
int kr_queue_msg(kr_session *session, int type, const void *payload, size_t length);
// Empties the batch of the session the calling thread used last and opens it again, sending
// nothing (kr_session_discard_batch); nothing when there is none.
void kr_discard_batch(void);
// Sends the batch in one write. Without a connection the batch is kept; otherwise it is emptied and
// opened, also when the send fails. 0, or -1.
int kr_flush(kr_session *session);
// Reads one reply: header, then its payload. A length of 0 or with its top
// bit set means no payload: 0 with buffer->length 0. A length above KR_MSGBUF_PAYLOAD, the capacity
// of a kr_message, fails with KR_SYSERR | EMSGSIZE and closes the session (the rest of the reply
// would be taken for the next one); buffer->length is 0 then and no payload byte is stored.
// No terminator is added after the payload.
int kr_read_msg(kr_session *session, kr_message *buffer);
// kr_read_msg of a status reply: 0 for "s", 1 for any other first byte, -1 when no reply with a
// payload could be read (a reply without payload: KR_SYSERR | EPROTO).
int kr_read_status(kr_session *session, kr_message *buffer);
// Logs the command (when the log is on) and queues it as KR_MSG_COMMAND with its NUL.
int kr_command(kr_session *session, const char *command);
// Sends the batch and reads count status replies, all of them also after a refusal: 0 when every
// one is "s". Stops early only when a read has closed the session. -1 with the first failed read's
// code, or KR_EDENIED when every reply came and one was a refusal.
int kr_wait(kr_session *session, int count);
// One command and its one status: queues the command as kr_command does (the command log
// included), sends the batch and reads one status reply into the session's message buffer. 0 when the access server
// accepted it, 1 when it refused it, -1 when no status came (kr_errno and kr_get_cause say why: the
// batch could not be sent, the reply never came, had no payload or closed the session). *status,
// when status is not null, receives the status byte (KR_STATUS_OK or the refusal's), or -1 when
// there was none. Without a connection nothing is queued (KR_ENOCONN).
int kr_run_command(kr_session *session, const char *command, int *status);
// The command "#": 0 when the access server accepts it; -1 otherwise (a refusal: KR_EDENIED).
int kr_nop(kr_session *session);
// KR_MSG_PAIR: a KR_PAIR_FIELD-byte field holding first, then second and its NUL. Each text holds
// at most KR_PAIR_FIELD - 1 characters (else KR_SYSERR | EMSGSIZE, nothing sent). 0 when accepted;
// -1 otherwise (a refusal: KR_EDENIED).
int kr_send_pair(kr_session *session, const char *first, const char *second);
void kr_set_cmdlog(int on);
// One send of all the bytes: length, or -1 (a partial send is a failure, KR_SYSERR | EIO when the
// system reported no error; a closed or reset connection KR_ECLOSED). A closed peer gives an
// error, never SIGPIPE.
int kr_write(kr_session *session, const void *bytes, size_t length);
// Exactly length bytes, waiting at most the session's reply wait in all, however the bytes arrive (a
// signal does not lengthen the wait). A reply read by the functions above, header and payload, gets
// one such wait in all. 0, or -1: time-out (KR_ETIMEDOUT), the access server closed or reset the
// connection (KR_ECLOSED), a failed wait or read (KR_SYSERR | errno).
int kr_read(kr_session *session, void *buffer, size_t length);

KR_END_DECLS
