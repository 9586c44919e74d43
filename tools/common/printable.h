// Outside text (names, commands, file names) as the tools show it: libkr's escaping, the same as
// in the daemon's log, with "\" and '"' escaped too since the tools often show it in quotes.
#pragma once

#include <string>
#include <string_view>

// keep_lines: line feeds and tabs pass as they are (a text of several lines).
std::string printable(std::string_view text, bool keep_lines = false);
