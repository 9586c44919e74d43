#include "config/names.h"

#include <cstring>

namespace {
bool is_one_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
} // namespace

bool is_safe_filter_name(const char *name)
{
    if (name == nullptr || !is_one_file_name(name))
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        // Blanks, tabs, line ends and every other control character (DEL included) are refused.
        if (*p <= ' ' || *p == 0x7f)
            return false;
    }
    return true;
}

bool is_list_name(std::string_view name) { return is_one_file_name(name); }
