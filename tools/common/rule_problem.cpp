/*
 * Words the error for one filter line, adding the cause where it is invisible in an editor: blanks
 * or a carriage return.
 */
#include "rule_problem.h"

#include "printable.h"

#include <cstring>

namespace {
// True for an empty text too. A carriage return is no blank, so a line holding just that gets the
// CRLF note instead.
bool blank_only(const char *text)
{
    for (; *text != '\0'; ++text) {
        if (*text != ' ' && *text != '\t')
            return false;
    }
    return true;
}
} // namespace

std::string rule_problem(const filter_line &piece, const char *parser_message)
{
    const char *rule = piece.rule();
    const std::string line = std::to_string(piece.line);
    // The parser names the offending word, and a line of blanks has none.
    if (blank_only(rule))
        return "Error: line " + line +
               " holds only blanks: it is sent as a rule, which the access server refuses (empty the line or "
               "remove it)";
    // Escaped because the message can quote a word from the file.
    std::string message = printable(parser_message);
    const size_t length = strlen(rule);
    if (length > 0 && rule[length - 1] == '\r')
        message += " (line " + line +
                   " ends in a carriage return, as in a file with CRLF line ends: it is sent as part of the last word)";
    return message;
}
