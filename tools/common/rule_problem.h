// What the checkers (orvand-check, krctl check) say of a rule the parser refused: the parser's
// message with outside bytes escaped, and the cause when the line shows one the message hides.
#pragma once

#include "config/filter_lines.h"

#include <string>

// The message for the rule read as piece; parser_message is what the rule parser wrote.
std::string rule_problem(const filter_line &piece, const char *parser_message);
