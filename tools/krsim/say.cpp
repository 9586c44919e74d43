/*
 * Formats the whole line before taking the lock, so that the mutex is held only while the line,
 * its newline and the flush reach stdout.
 */
#include "say.h"

#include "format_text.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex output_mutex;
} // namespace

void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = format_text(format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(output_mutex);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}
