// Inside libkr only: a reader's list turned into the count-or-failure result of the kr_get_
// readers, which tell an empty table from a failure by their return value.
#pragma once

#include "kr/error.h"
#include "kr/session.h"

#include "state.h"

// The number of entries of list, stored in *out; or, for none, 0 when the table was empty (no
// code set and the session still open) and -1 otherwise, with the session's code saying why.
template <typename T> int reader_result(kr_session *session, T *list, T **out)
{
    *out = list;
    if (list != nullptr) {
        int count = 0;
        for (const T *entry = list; entry != nullptr; entry = entry->next)
            ++count;
        return count;
    }
    if (session->error == KR_OK && session->fd >= 0)
        return 0;
    // A session closed with no code left: the connection went.
    if (session->error == KR_OK)
        kr_session_fail(session, KR_ECLOSED);
    return -1;
}
