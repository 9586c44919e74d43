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

namespace {
// One byte as it is shown: itself, or "\ooo". Returns the length written into shown.
size_t show_byte(unsigned char c, char (&shown)[5])
{
    int length =
        c >= ' ' && c < 0x7f ? snprintf(shown, sizeof shown, "%c", c) : snprintf(shown, sizeof shown, "\\%03o", c);
    return static_cast<size_t>(length);
}
} // namespace

const char *printable_name(const char *name, char *out, size_t size)
{
    static constexpr char CUT_MARK[] = "...";
    if (size == 0)
        return out;
    char shown[5];
    size_t whole = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p)
        whole += show_byte(*p, shown);
    // When the whole name does not fit, room is kept for the mark of the cut.
    const size_t limit = whole < size ? size : (size > sizeof CUT_MARK ? size - (sizeof CUT_MARK - 1) : 1);
    size_t at = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        size_t length = show_byte(*p, shown);
        if (at + length >= limit)
            break;
        memcpy(out + at, shown, length);
        at += length;
    }
    if (whole >= size && size > sizeof CUT_MARK - 1) {
        memcpy(out + at, CUT_MARK, sizeof CUT_MARK - 1);
        at += sizeof CUT_MARK - 1;
    }
    out[at] = '\0';
    return out;
}

size_t copy_text(char *dst, size_t width, const char *src)
{
    if (src == nullptr)
        return copy_bytes(dst, width, "", 0);
    return copy_bytes(dst, width, src, strnlen(src, width));
}
