#include "kr/error.h"

#include "kr/message.h"

#include "state.h"

#include <cerrno>
#include <cstring>
#include <string.h>

namespace {
// The calling thread's codes and the session it used last.
struct thread_state {
    int error = KR_OK;
    int cause = KR_OK;
    kr_session *last = nullptr;
    kr_message own_buffer{}; // kr_msgbuf while no session is marked
};
thread_local thread_state current;

// Indexed by code; the order is the codes' order.
constexpr const char *library_texts[] = {
    "No error",
    "Unknown Host",
    "All ports in use",
    "Invalid Hostname",
    "Request Denied",
    "No Active Connection",
    "Unknown Korrin",
    "File Does Not Exist",
    "IPX Protocol Not Running",
    "Connection Timed Out",
    "Connection Closed by the Korrin",
    "Clear-Text Password Refused",
    "Invalid Command Text",
    "Batch Closed Until Sent",
};
constexpr int library_code_count = static_cast<int>(sizeof library_texts / sizeof library_texts[0]);
constexpr const char *unknown_text = "Unknown error";
static_assert(library_code_count == KR_CODE_COUNT);
static_assert(KR_CODE_COUNT == KR_EBATCHCLOSED + 1);

// System errors after which the same try may succeed later.
constexpr int temporary_system_errors[] = {
    ECONNREFUSED, ECONNRESET,    ECONNABORTED, EPIPE, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, ENETDOWN, EHOSTDOWN,
    EADDRINUSE,   EADDRNOTAVAIL, EAGAIN,       EINTR, ENOMEM,    ENOBUFS,      EMFILE,      ENFILE,   EIO,
};
} // namespace

int kr_system_error(int number) { return KR_SYSTEM_ERROR(number); }

int kr_get_error() { return current.error; }

void kr_set_error(int code)
{
    current.error = code;
    current.cause = code;
}

int kr_get_cause() { return current.cause; }

void kr_set_cause(int cause) { current.cause = cause; }

void kr_use_session(kr_session *session) { current.last = session; }

void kr_session_fail(kr_session *session, int code)
{
    session->error = code;
    session->cause = code;
    current.error = code;
    current.cause = code;
    current.last = session;
}

void kr_session_set_cause(kr_session *session, int cause)
{
    session->cause = cause;
    current.cause = cause;
}

void kr_forget_session(const kr_session *session)
{
    if (current.last == session)
        current.last = nullptr;
}

kr_message *kr_msgbuf() { return current.last != nullptr ? &current.last->msgbuf : &current.own_buffer; }

void kr_discard_batch()
{
    if (current.last != nullptr)
        kr_session_discard_batch(current.last);
}

const char *kr_strerror() { return kr_error_text(current.error); }

const char *kr_error_text(int code)
{
    if ((code & KR_SYSERR) != 0) {
        // -1 has every bit set and names no system error; what remains is negative.
        int number = code & ~KR_SYSERR;
        if (number < 0)
            return unknown_text;
        // The system's own table: null for a number it has no text for. Its texts are constant,
        // unlike strerror's "Unknown error N" buffer.
        const char *text = strerrordesc_np(number);
        return text != nullptr ? text : unknown_text;
    }
    if (code < 0 || code >= library_code_count)
        return unknown_text;
    return library_texts[code];
}

int kr_is_temporary(int code)
{
    switch (code) {
    case KR_ETIMEDOUT:
    case KR_ECLOSED:
    case KR_ENOPORTS:
        return 1;
    default:
        break;
    }
    if (code < 0 || (code & KR_SYSERR) == 0)
        return 0;
    int number = code & ~KR_SYSERR;
    for (int temporary : temporary_system_errors) {
        if (number == temporary)
            return 1;
    }
    return 0;
}
