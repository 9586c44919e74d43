// The library's error codes. Every session keeps its own code and, beside it, the cause of its last
// failure where the code is coarser than what happened (kr_session_error, kr_session_cause in
// kr/session.h). The forms without a session (kr_errno, read with kr_get_error) are the calling
// thread's: the code and cause that the last library operation of this thread left, whichever
// session it worked on, or none (kr_connect, the filter-command checks).
//
// Every failure leaves a code other than KR_OK; success leaves KR_OK. No operation leaves -1.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

#define KR_OK 0
#define KR_EUNKNOWNHOST 1  // the resolver knows no such host
#define KR_ENOPORTS 2      // no local port from KR_FIRST_LOCAL_PORT to KR_LAST_LOCAL_PORT could be bound
#define KR_EBADHOSTNAME 3  // an empty host text, or one of dotted-quad shape that is no address
#define KR_EDENIED 4       // the device refused the password, or (kr_open) any failure of the login
#define KR_ENOCONN 5       // the session has no connection
#define KR_EUNKNOWNDEV 6   // kept for callers; no operation of the library sets it
#define KR_ENOFILE 7       // kept for callers; no operation of the library sets it
#define KR_ENOIPX 8        // kept for callers; no operation of the library sets it
#define KR_ETIMEDOUT 9     // a reply did not come within the reply wait
#define KR_ECLOSED 10      // the device closed or reset the connection (found while reading or sending)
#define KR_ECLEARTEXT 11   // the login would have sent the password in clear, which the session forbids
#define KR_EBADCOMMAND 12  // a name or rule that would break the command line (kr/commands.h)
#define KR_EBATCHCLOSED 13 // a message queued after KR_MSG_END, before the batch was sent
// The number of library codes: they run from 0 to KR_CODE_COUNT - 1.
#define KR_CODE_COUNT 14

// Set on a system error; the other bits hold errno (a failed socket, bind, connect, send, read or
// wait, no memory). KR_SYSERR | EMSGSIZE: a message or text larger than the area it goes into;
// KR_SYSERR | EPROTO: a reply the exchange cannot use (a status reply without payload, a table
// header that names another table).
#define KR_SYSERR 0x10000
// The code of a system error number, as a constant expression.
#define KR_SYSTEM_ERROR(number) (KR_SYSERR | (number))

// The code of a system error number.
int kr_system_error(int number);

// The calling thread's current code.
int kr_get_error(void);
// The same as an expression to read, not a variable: kr_errno cannot be assigned.
#define kr_errno (kr_get_error())
// Sets the calling thread's current code and cause to code. A session's own code is set only by
// operations on it.
void kr_set_error(int code);
// The text of the thread's current code; a constant text: the system's text for a system error
// number it knows, "Unknown error" for any other system error code and for any other number.
const char *kr_strerror(void);
// The same text for any code.
const char *kr_error_text(int code);

// The calling thread's cause of the last failure. It is the current code, except where the code is
// fixed to say less than what happened:
//   - a failure of kr_open's login step leaves kr_errno KR_EDENIED; the cause is what failed:
//     KR_EDENIED only when the device refused the password, KR_ECLOSED when it closed the
//     connection, KR_ECLEARTEXT when the session forbids the clear-text password the login would
//     have needed, KR_SYSERR | errno for a failed send;
//   - a login whose last reply never came counts as logged in: kr_open gives 0 and KR_OK, and the
//     cause is KR_ETIMEDOUT.
// Every operation that sets a code sets the cause with it; read it right after the call.
int kr_get_cause(void);

// Whether a failure with this code or cause may go away when the same thing is tried again later:
// 1 for a reply that never came, a connection the device closed, refused or reset, a network that
// could not be reached, no free local port, no memory or descriptor; 0 for a refused password or
// command, an unknown or invalid host, a forbidden clear-text login, a refused command text, a
// session without connection (the caller's own fault) and KR_OK. A caller retries kr_open while
// kr_is_temporary(kr_get_cause()) is 1, and gives up at once otherwise.
int kr_is_temporary(int code);

KR_END_DECLS
