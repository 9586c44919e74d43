// Connection to an access server's command port and the login.
#pragma once

#include "kr/api.h"
#include "kr/session.h"

KR_BEGIN_DECLS

#define KR_PORT 1643
#define KR_FIRST_LOCAL_PORT 1025
#define KR_LAST_LOCAL_PORT 63999

// Connects to the access server and logs in, with the session's connection and timing settings
// (kr/session.h): 0, or -1 with the session's code set (kr_session_error, kr_session_cause; the
// thread's kr_errno and cause say the same). The batch is emptied first: the new session starts
// with none of an older connection's frames.
//
// The login's outcome: 0 when the device accepted the password or the challenge answer, and also
// when its last reply never came (the cause is then KR_ETIMEDOUT); -1 with KR_EDENIED when it
// refused, when it closed the connection before its reply (cause KR_ECLOSED), when a send failed,
// or when the session forbids the clear-text password the login would have needed (KR_NO_CLEAR_TEXT,
// cause KR_ECLEARTEXT). After a -1 of the login step the connection may still be open; the caller
// closes the session.
int kr_open(const char *host, const char *password, kr_session *session);
// A connected socket to host's command port (KR_PORT), retrying a refused connection as the
// process's timing settings say, from the first free local port counting up from
// KR_FIRST_LOCAL_PORT; or -1 with the thread's kr_errno set.
int kr_connect(const char *host);
// One connection attempt of kr_connect; a connected socket or -1.
int kr_connect_once(const char *host);
// kr_connect with the session's settings (device port, local address, local-port rule, tries and
// pauses): the connected socket is stored in the session's fd. 0, or -1 with the session's code
// set and fd -1. An open connection of the session is closed first.
int kr_session_connect(kr_session *session, const char *host);
// Plain or challenge login on a connected session: 0 when logged in, -1 otherwise (KR_EDENIED for
// a refusal, KR_ECLOSED, KR_ECLEARTEXT, KR_ENOCONN, or the failed send's code; as kr_open).
int kr_login(kr_session *session, const char *password);

KR_END_DECLS
