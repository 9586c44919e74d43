#include "kr/fields.h"

#include "kr/words.h"

#include <cstring>
#include <limits>

namespace {

constexpr int32_t THOUSAND = 1000;
// Digits beyond this cannot change a saturated 32-bit result, even divided by the k rule's 1000.
constexpr int64_t DECIMAL_CEILING = int64_t{1} << 53;

// The input line: a text that ends at its zero byte, a newline, or (when given) at end.
class line_reader {
  public:
    line_reader(const char *end) : end_(end) {}

    // The character at p, or a zero byte at or past the end.
    char at(const char *p) const { return end_ != nullptr && p >= end_ ? '\0' : *p; }
    bool at_line_end(const char *p) const
    {
        char c = at(p);
        return c == '\0' || c == '\n';
    }

  private:
    const char *end_;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void store_integer(const kr_field_dest &dest, int32_t value) { memcpy(dest.where, &value, sizeof value); }

// Copies the field [start, stop) into the destination, cut at its size - 1.
void store_text(const kr_field_dest &dest, const char *start, const char *stop)
{
    if (dest.size == 0)
        return;
    size_t n = static_cast<size_t>(stop - start);
    if (n > dest.size - 1)
        n = dest.size - 1;
    char *out = static_cast<char *>(dest.where);
    memcpy(out, start, n);
    out[n] = '\0';
}

// An optional sign and the digits after it, then the k rule. The value is taken from exactly the
// characters consumed (no white space skipped, so a number never comes from the next line) and
// saturates at the 32-bit limits instead of overflowing.
const char *parse_decimal(const line_reader &in, const char *p, int32_t *out)
{
    bool negative = false;
    if (in.at(p) == '-' || in.at(p) == '+') {
        negative = in.at(p) == '-';
        ++p;
    }
    int64_t value = 0;
    for (; is_digit(in.at(p)); ++p) {
        if (value < DECIMAL_CEILING)
            value = value * 10 + (in.at(p) - '0');
    }
    if (negative)
        value = -value;
    if (in.at(p) == 'k' || in.at(p) == 'K') {
        value *= THOUSAND;
        ++p;
    }
    if (value > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        value = std::numeric_limits<int32_t>::min();
    *out = static_cast<int32_t>(value);
    return p;
}

// The value kr_parse_hex gives: a two-character prefix whose second character is a small x is
// skipped, then hexadecimal digits. The position passes the characters that value came from, so
// "0x1F" is consumed whole; otherwise it passes one minus sign and the digits after it.
const char *parse_hex(const line_reader &in, const char *p, int32_t *out)
{
    uint32_t value = 0;
    bool counted = true;
    if (!in.at_line_end(p) && in.at(p + 1) == 'x') {
        p += 2;
    } else if (in.at(p) == '-') {
        // kr_parse_hex stops at the sign: the digits after it are passed over, not counted.
        counted = false;
        ++p;
    }
    for (int d; (d = kr_hex_digit(in.at(p))) >= 0; ++p) {
        if (counted)
            value = (value << 4) | static_cast<uint32_t>(d);
    }
    *out = static_cast<int32_t>(value);
    return p;
}

const char *parse_word(const line_reader &in, const char *p, const kr_field_dest &dest)
{
    const char *start = p;
    while (!in.at_line_end(p) && !is_blank(in.at(p)))
        ++p;
    store_text(dest, start, p);
    return p;
}

// A quoted text runs to the closing quote; an unquoted one to a blank or a quote (tabs are kept).
// A closing quote, or the quote an unquoted text runs into, is consumed.
const char *parse_quoted(const line_reader &in, const char *p, const kr_field_dest &dest)
{
    bool quoted = in.at(p) == '"';
    if (quoted)
        ++p;
    const char *start = p;
    while (!in.at_line_end(p) && in.at(p) != '"' && (quoted || in.at(p) != ' '))
        ++p;
    store_text(dest, start, p);
    if (in.at(p) == '"')
        ++p;
    return p;
}

} // namespace

const char *kr_parse_field_list(const char *text, const char *end, const char *format, const kr_field_dest *dests,
                                size_t count)
{
    const line_reader in(end);
    const char *p = text;
    const char *f = format;
    size_t next = 0;
    while (*f != '\0' && !in.at_line_end(p)) {
        while (is_blank(in.at(p)))
            ++p;
        while (*f == ' ')
            ++f;
        if (*f == '\0')
            break;
        if (*f != '%') {
            ++f; // not matched against the input: skipped
            continue;
        }
        char letter = f[1];
        if (next >= count || !kr_directive_fits(letter, dests[next].kind))
            break; // unknown directive, or no destination of its kind: nothing more is written
        const kr_field_dest &dest = dests[next++];
        int32_t value = 0;
        switch (letter) {
        case 'd':
        case 'l':
            p = parse_decimal(in, p, &value);
            store_integer(dest, value);
            break;
        case 'x':
            p = parse_hex(in, p, &value);
            store_integer(dest, value);
            break;
        case 's':
            p = parse_word(in, p, dest);
            break;
        case 'q':
            p = parse_quoted(in, p, dest);
            break;
        }
        f += 2;
    }
    return p;
}
