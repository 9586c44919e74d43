// The library's error codes: one process-wide code, read after a result of -1, and beside it the
// cause of the last failure where that code is coarser than what happened.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

#define KR_OK 0
#define KR_EUNKNOWNHOST 1
#define KR_ENOPORTS 2
#define KR_EBADHOSTNAME 3
#define KR_EDENIED 4
#define KR_ENOCONN 5
#define KR_EUNKNOWNDEV 6
#define KR_ENOFILE 7
#define KR_ENOIPX 8
#define KR_ETIMEDOUT 9
// Set on a system error; the other bits hold errno. -1: no socket could be created.
// KR_SYSERR | EMSGSIZE: a message or reply larger than the area it goes into (a reply longer than
// the payload area of the buffer it is read into, a payload larger than a message or the batch
// can hold, a text longer than its field); nothing is sent or stored then.
// KR_SYSERR | ECONNRESET: the access server closed the connection in the middle of a read.
#define KR_SYSERR 0x10000

// The code of a system error number.
KR_CONSTEXPR int kr_system_error(int number) { return KR_SYSERR | number; }

// The current code (kr_errno).
int kr_get_error(void);
// Sets the current code; used by the library's own operations.
void kr_set_error(int code);
// The text of the current code; a constant text: the system's text for a system error number it
// knows, "Unknown error" for any other system error code and for -1.
const char *kr_strerror(void);
// The same text for any code.
const char *kr_error_text(int code);

// The cause of the last failure. It is the current code, except where that code is fixed to say
// less than what happened:
//   - a wait for a reply that ran out leaves kr_errno 0; the cause is KR_ETIMEDOUT;
//   - a failure of kr_open's login step leaves kr_errno KR_EDENIED; the cause is what failed:
//     KR_EDENIED only when the access server refused the password, else the code of the exchange
//     (KR_SYSERR | ECONNRESET when the access server closed the connection, KR_ETIMEDOUT when its
//     reply never came, KR_SYSERR | errno for a failed send).
// Every operation that sets kr_errno sets the cause with it; read it right after the failing call.
int kr_get_cause(void);

KR_END_DECLS
