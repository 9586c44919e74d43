// printf-style formatting into a std::string of exactly the text's length, for the tools' lines.
#pragma once

#include <cstdarg>
#include <string>

// The text format and args make; empty when vsnprintf refuses them. args is consumed.
std::string format_text(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
