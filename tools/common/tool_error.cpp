#include "tool_error.h"

#include "format_text.h"

#include <cstdarg>
#include <cstdio>

void report_error(const char *program, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = std::string(program) + ": " + format_text(format, args) + "\n";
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
