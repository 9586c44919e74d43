#include "names.h"

#include <cstring>

bool is_safe_filter_name(const char *name)
{
    if (name == nullptr || *name == '\0')
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        // Blanks, tabs, line ends and every other control character (DEL included) are refused.
        if (*p == '/' || *p <= ' ' || *p == 0x7f)
            return false;
    }
    return true;
}
