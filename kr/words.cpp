/*
 * Splits command text at blanks, matches abbreviated keywords and reads hex digits into numbers or
 * bytes. The functions keep no state: a caller walks a line by passing the cursor returned by one
 * word call to the next. Both hex parsers rest on the digit function, whose -1 ends a number but
 * counts as 0 in a byte string.
 */
#include "kr/words.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char WORD_BLANK = ' ';

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

} // namespace

int kr_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int kr_match_keyword(const char *word, const kr_keyword *table)
{
    if (word == nullptr || *word == '\0')
        return KR_KEYWORD_END;
    for (const kr_keyword *row = table; row->code != KR_KEYWORD_END; ++row) {
        // The word must reach the row's minimum and not leave its keyword: with minimum "sh" and
        // keyword "show", "sho" matches but "s" and "shown" do not. The first matching row wins.
        if (starts_with(word, row->minimum) && starts_with(row->keyword, word))
            return row->code;
    }
    return KR_KEYWORD_END;
}

void kr_lowercase(char *out, size_t size, const char *text)
{
    if (size == 0)
        return;
    size_t n = 0;
    for (; text[n] != '\0' && n + 1 < size; ++n)
        out[n] = static_cast<char>(tolower(static_cast<unsigned char>(text[n])));
    out[n] = '\0';
}

const char *kr_next_word(const char *cursor, char *out, size_t size, size_t *length)
{
    while (*cursor == WORD_BLANK)
        ++cursor;
    const char *start = cursor;
    while (*cursor != '\0' && *cursor != WORD_BLANK)
        ++cursor;
    size_t full = static_cast<size_t>(cursor - start);
    if (size > 0) {
        size_t n = full < size ? full : size - 1;
        memcpy(out, start, n);
        out[n] = '\0';
    }
    // The uncut length, so a caller sees a cut word by a length of at least size.
    if (length != nullptr)
        *length = full;
    while (*cursor == WORD_BLANK)
        ++cursor;
    return cursor;
}

uint32_t kr_parse_hex(const char *text)
{
    if (text[0] != '\0' && text[1] == 'x')
        text += 2;
    uint32_t value = 0;
    // Stops at the first non-digit: "0x1f" gives 31. Past eight significant digits the top ones
    // are shifted out.
    for (int d; (d = kr_hex_digit(*text)) >= 0; ++text)
        value = (value << 4) | static_cast<uint32_t>(d);
    return value;
}

void kr_parse_hex_bytes(uint8_t out[KR_HEX_BYTES], const char *text)
{
    for (size_t i = 0; i < KR_HEX_BYTES; ++i) {
        int half[2] = {0, 0};
        for (int &h : half) {
            // Leaves text on its NUL, so the missing digits and all later bytes become 0; a last
            // lone "c" gives 0xc0.
            if (*text == '\0')
                break;
            int d = kr_hex_digit(*text++);
            h = d < 0 ? 0 : d;
        }
        out[i] = static_cast<uint8_t>((half[0] << 4) | half[1]);
    }
}
