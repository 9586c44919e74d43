// Outside text (names, commands, file names) as the tools show it: libkr's escaping, the same as
// in the daemon's log, with "\" and '"' escaped too since the tools often show it in quotes.
#pragma once

#include <string>
#include <string_view>

std::string printable(std::string_view text);
