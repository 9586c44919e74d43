// Inside libkr only: the codes of a session and of the calling thread, and which session the
// thread used last (the forms without a session in kr/error.h and kr/message.h refer to it).
#pragma once

#include "kr/session.h"

// Marks session as the one the calling thread used last.
void kr_use_session(kr_session *session);
// Sets the session's code and cause to code, and the thread's with them; marks the session used.
void kr_session_fail(kr_session *session, int code);
// Sets the session's cause alone (and the thread's), after kr_session_fail has set both.
void kr_session_set_cause(kr_session *session, int cause);
// Sets the thread's cause alone, after kr_set_error has set both: for operations without a session.
void kr_set_cause(int cause);
// The thread forgets session (kr_close, kr_free_session): kr_msgbuf no longer refers to it.
void kr_forget_session(const kr_session *session);
// Closes the connection and empties the batch and the read-ahead, keeping the thread's mark: the
// library's own close after a failure, whose reply the caller may still look at.
void kr_drop_connection(kr_session *session);
// kr_open's step: the port table leaves ports for the session's keeping (set_aside_ports); an older
// one kept there is freed.
void kr_set_aside_ports(kr_session *session);
// The kept table back into ports when ports has none.
void kr_take_set_aside_ports(kr_session *session);
