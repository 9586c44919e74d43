#include "kr/text.h"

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
