/*
 * Reads printf-style formats into one directive letter per field and later writes a line of that
 * many fields. The constructor fixes the field numbers that set and end_after check against; str
 * then prefers a token that was set over the directive's default.
 */
#include "reply_line.h"

#include <stdexcept>

reply_line::reply_line(std::initializer_list<const char *> formats)
{
    for (const char *format : formats) {
        for (const char *f = format; *f != '\0'; ++f) {
            // The increment also steps past the letter; a '%' that ends a format adds no field.
            if (*f == '%' && f[1] != '\0')
                directives_.push_back(*++f);
        }
    }
    last_ = fields();
}

reply_line &reply_line::set(int field, const std::string &token)
{
    if (field < 1 || field > fields())
        throw std::out_of_range("no such field");
    tokens_[field] = token;
    return *this;
}

reply_line &reply_line::end_after(int field)
{
    if (field < 0 || field > fields())
        throw std::out_of_range("no such field");
    last_ = field;
    return *this;
}

std::string reply_line::str() const
{
    std::string line;
    // Formats "%d %s %q" with field 1 set to 7 give: 7 s2 "q 3".
    for (int n = 1; n <= last_; ++n) {
        // Appended piece by piece: g++ 12 sees an overlapping copy in "s" + std::string that is
        // not there (-Wrestrict, at -O3).
        if (n > 1)
            line += ' ';
        auto found = tokens_.find(n);
        if (found != tokens_.end())
            line += found->second;
        else if (directive(n) == 's')
            line.append("s").append(std::to_string(n));
        else if (directive(n) == 'q')
            line.append("\"q ").append(std::to_string(n)).append("\"");
        else
            line += '0';
    }
    return line;
}
