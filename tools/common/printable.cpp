#include "printable.h"

#include <kr/text.h>

std::string printable(std::string_view text, bool keep_lines)
{
    // Sized for every byte escaped: nothing is ever cut.
    std::string shown(kr_printable_size(text.size()), '\0');
    kr_printable_bytes(shown.data(), shown.size(), text.data(), text.size(),
                       KR_PRINTABLE_QUOTED | (keep_lines ? KR_PRINTABLE_LINES : 0));
    shown.resize(std::char_traits<char>::length(shown.c_str()));
    return shown;
}
