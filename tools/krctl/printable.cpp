/*
 * Builds the result one byte at a time, so a two-byte UTF-8 letter comes out as two \xNN groups.
 */
#include "printable.h"

#include <cstdio>

std::string printable(const std::string &text, bool keep_lines)
{
    std::string out;
    // Unsigned, so that byte 0xe9 gives \xe9 and not a sign-extended value.
    for (unsigned char c : text) {
        if ((c >= 0x20 && c < 0x7f && c != '\\') || (keep_lines && (c == '\n' || c == '\t'))) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
