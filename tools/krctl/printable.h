// Device texts for a terminal: they may hold any bytes, and an escape sequence could take over the
// terminal, so everything but printable ASCII is shown as \xNN (a backslash too).
#pragma once

#include <string>

// keep_lines: newlines and tabs pass as they are (a multi-line text).
std::string printable(const std::string &text, bool keep_lines = false);
