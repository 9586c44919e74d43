#include "tool_error.h"

#include <cstdarg>
#include <cstdio>

void report_error(const char *program, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line = std::string(program) + ": ";
    if (length > 0) {
        const size_t at = line.size();
        line.resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(line.data() + at, static_cast<size_t>(length) + 1, format, args);
        line.back() = '\n';
    } else {
        line += '\n';
    }
    va_end(args);
    // Unbuffered stderr writes each piece on its own: the whole line in one write keeps the lines
    // of processes that share it apart.
    fwrite(line.data(), 1, line.size(), stderr);
}

int report_error(const char *program, const tool_error &error)
{
    report_error(program, "%s", error.message.c_str());
    return error.status;
}
