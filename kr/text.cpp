#include "kr/text.h"

#include <cstdio>
#include <cstring>

size_t kr_copy_text(char *out, size_t size, const char *text)
{
    if (size == 0)
        return 0;
    size_t n = 0;
    if (text != nullptr) {
        n = strnlen(text, size - 1);
        memcpy(out, text, n);
    }
    out[n] = '\0';
    return n;
}

namespace {
// One byte as it is shown: itself, a backslash and itself, or "\ooo". Returns the length written.
size_t show_byte(unsigned char c, unsigned flags, char (&shown)[5])
{
    if ((flags & KR_PRINTABLE_QUOTED) != 0 && (c == '\\' || c == '"')) {
        shown[0] = '\\';
        shown[1] = static_cast<char>(c);
        shown[2] = '\0';
        return 2;
    }
    if ((c >= ' ' && c < 0x7f) || ((flags & KR_PRINTABLE_LINES) != 0 && (c == '\n' || c == '\t'))) {
        shown[0] = static_cast<char>(c);
        shown[1] = '\0';
        return 1;
    }
    // A backslash, three octal digits and the NUL fill shown exactly: byte 7 gives "\007".
    return static_cast<size_t>(snprintf(shown, sizeof shown, "\\%03o", c));
}
} // namespace

const char *kr_printable_bytes(char *out, size_t size, const void *bytes, size_t length, unsigned flags)
{
    static constexpr char CUT_MARK[] = "...";
    if (size == 0)
        return out;
    const auto *text = static_cast<const unsigned char *>(bytes);
    char shown[5];
    size_t whole = 0;
    for (size_t i = 0; i < length; ++i)
        whole += show_byte(text[i], flags, shown);
    // When the whole text does not fit, room is kept for the mark of the cut.
    const size_t limit = whole < size ? size : (size > sizeof CUT_MARK ? size - (sizeof CUT_MARK - 1) : 1);
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        size_t n = show_byte(text[i], flags, shown);
        // An escape goes in whole or not at all. With size 8 and ten plain letters the limit is 5,
        // so four letters, "..." and the NUL fill the buffer.
        if (at + n >= limit)
            break;
        memcpy(out + at, shown, n);
        at += n;
    }
    // A size of 4 holds the mark alone; below that a cut text comes out empty.
    if (whole >= size && size > sizeof CUT_MARK - 1) {
        memcpy(out + at, CUT_MARK, sizeof CUT_MARK - 1);
        at += sizeof CUT_MARK - 1;
    }
    out[at] = '\0';
    return out;
}

const char *kr_printable(char *out, size_t size, const char *text, unsigned flags)
{
    return kr_printable_bytes(out, size, text, text == nullptr ? 0 : strlen(text), flags);
}

size_t kr_printable_size(size_t length) { return KR_PRINTABLE_SIZE(length); }
