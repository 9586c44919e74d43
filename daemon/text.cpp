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
    if (c >= ' ' && c < 0x7f) {
        shown[0] = static_cast<char>(c);
        shown[1] = '\0';
        return 1;
    }
    // "\ooo": three octal digits.
    shown[0] = '\\';
    shown[1] = static_cast<char>('0' + (c >> 6));
    shown[2] = static_cast<char>('0' + ((c >> 3) & 7));
    shown[3] = static_cast<char>('0' + (c & 7));
    shown[4] = '\0';
    return 4;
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
