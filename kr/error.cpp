#include "kr/error.h"

#include "error_cause.h"

#include <cstring>
#include <string.h>

namespace {
int current_error = KR_OK;
int current_cause = KR_OK;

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
};
constexpr int library_code_count = static_cast<int>(sizeof library_texts / sizeof library_texts[0]);
constexpr const char *unknown_text = "Unknown error";
static_assert(library_code_count == KR_ETIMEDOUT + 1);
} // namespace

int kr_get_error() { return current_error; }

void kr_set_error(int code)
{
    current_error = code;
    current_cause = code;
}

int kr_get_cause() { return current_cause; }

void kr_set_cause(int code) { current_cause = code; }

const char *kr_strerror() { return kr_error_text(current_error); }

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
