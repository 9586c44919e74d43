// Inside libkr only: a reader's list turned into the count-or-failure result of the kr_get_
// readers, which tell an empty table from a failure by their return value.
#pragma once

#include "kr/error.h"
#include "kr/session.h"

#include "error_cause.h"

// The number of entries of list, stored in *out; or, for none, 0 when the table was empty (no
// code set and the session still open) and -1 otherwise, with kr_errno saying why: a reply that
// never came reads KR_ETIMEDOUT here, where the list readers leave 0.
template <typename T> int reader_result(const kr_session *session, T *list, T **out)
{
    *out = list;
    if (list != nullptr) {
        int count = 0;
        for (const T *entry = list; entry != nullptr; entry = entry->next)
            ++count;
        return count;
    }
    if (kr_get_error() == KR_OK && session->fd >= 0)
        return 0;
    if (kr_get_error() == KR_OK) {
        int cause = kr_get_cause();
        kr_set_error(cause != KR_OK ? cause : KR_ETIMEDOUT);
    }
    return -1;
}
