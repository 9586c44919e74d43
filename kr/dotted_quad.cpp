/*
 * Tests a text for dotted-quad shape and converts one to a 32-bit number. The two scans are
 * independent: the test returns 0 for a match and lets a space end the text, while the conversion
 * refuses a space.
 */
#include "kr/dotted_quad.h"

#include <cctype>

int kr_is_dotted_quad(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    int dots = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0' && *p != ' '; ++p) {
        if (*p == '.') {
            ++dots;
            digits = 0;
        } else if (isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 3)
                return -1;
        } else {
            return -1;
        }
    }
    return dots == 3 ? 0 : -1;
}

uint32_t kr_dotted_to_addr(const char *text)
{
    if (text == nullptr)
        return 0;
    uint32_t result = 0;
    const char *p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        unsigned value = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 3)
                return 0;
            // At most three digits get here, so value stays within 999 until the range check.
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0 || value > 255)
            return 0;
        // A part ends at a dot or at the end; after the fourth, a dot and what follows are ignored.
        if (*p != '.' && *p != '\0')
            return 0;
        if (part < 3 && *p != '.')
            return 0;
        result = (result << 8) | value;
    }
    return result;
}
