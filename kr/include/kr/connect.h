// Connection to an access server's command port and the login.
#pragma once

#include "kr/api.h"
#include "kr/session.h"

KR_BEGIN_DECLS

#define KR_PORT 1643
#define KR_FIRST_LOCAL_PORT 1025
#define KR_LAST_LOCAL_PORT 63999

// Connects to the access server and logs in: 0, or -1 with kr_errno set. The batch is emptied
// first (kr/message.h): the new session starts with none of an older one's frames.
int kr_open(const char *host, const char *password, kr_session *session);
// A connected socket, retrying a refused connection; or -1.
int kr_connect(const char *host);
// One connection attempt; a connected socket or -1.
int kr_connect_once(const char *host);
// Plain or challenge login on a connected session: 0 when logged in, -1 otherwise.
int kr_login(kr_session *session, const char *password);

KR_END_DECLS
