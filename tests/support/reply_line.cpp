#include "reply_line.h"

#include <stdexcept>

reply_line::reply_line(std::initializer_list<const char *> formats)
{
    for (const char *format : formats) {
        for (const char *f = format; *f != '\0'; ++f) {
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
    for (int n = 1; n <= last_; ++n) {
        std::string token;
        auto found = tokens_.find(n);
        if (found != tokens_.end())
            token = found->second;
        else if (directive(n) == 's')
            token = "s" + std::to_string(n);
        else if (directive(n) == 'q')
            token = "\"q " + std::to_string(n) + "\"";
        else
            token = "0";
        line += (n > 1 ? " " : "") + token;
    }
    return line;
}
