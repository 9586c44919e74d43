/*
 * Formats paths, treating a cut-off result as an error.
 */
#include "config/paths.h"

#include <cstdarg>
#include <cstdio>

int format_path(char *buffer, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, size, format, args);
    va_end(args);
    // A length equal to size has already lost its last character.
    if (length < 0 || static_cast<size_t>(length) >= size) {
        if (size > 0)
            buffer[0] = '\0';
        return -1;
    }
    return 0;
}
