/*
 * Fills a buffer with repeated getrandom calls, since one call may return fewer bytes than asked
 * or be interrupted by a signal.
 */
#include "random.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

bool fill_random(void *out, size_t length)
{
    auto *p = static_cast<uint8_t *>(out);
    size_t have = 0;
    while (have < length) {
        ssize_t got = getrandom(p + have, length - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}
