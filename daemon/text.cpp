/*
 * copy_text measures its source and leaves cutting and terminating to copy_bytes.
 */
#include "text.h"

#include <cstdio>
#include <cstring>

size_t copy_bytes(char *dst, size_t width, const void *src, size_t n)
{
    if (width == 0)
        return 0;
    if (n > width - 1)
        n = width - 1;
    if (n > 0)
        memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

size_t copy_text(char *dst, size_t width, const char *src)
{
    if (src == nullptr)
        return copy_bytes(dst, width, "", 0);
    // strnlen stops at width, so even an unterminated src is read no further.
    return copy_bytes(dst, width, src, strnlen(src, width));
}
