#include "rule_problem.h"

#include "printable.h"

#include "kr/rules.h"
#include "kr/words.h"

#include <cctype>
#include <cstring>
#include <netdb.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {
bool blank_only(const char *text)
{
    for (; *text != '\0'; ++text) {
        if (*text != ' ' && *text != '\t')
            return false;
    }
    return true;
}
constexpr const char *SERVICES_FILE = "/etc/services";

bool is_comparison(const std::string &word)
{
    const int code = kr_match_keyword(word.c_str(), kr_ip_keywords);
    for (const char *comparison : {"eq", "lt", "gt"})
        if (code == kr_match_keyword(comparison, kr_ip_keywords))
            return true;
    return false;
}

// The port word after a comparison that the parser named, when it is a name the services
// database does not know for TCP or UDP: the parser's message says only "Unknown parameter".
std::string unknown_service(const char *rule, const char *parser_message)
{
    std::istringstream in(rule);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        for (char &c : word)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        words.push_back(word);
    }
    const std::string message(parser_message);
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string &word = words[i];
        const std::string named = " - " + word;
        if (!is_comparison(words[i - 1]) || word.find_first_not_of("0123456789") == std::string::npos ||
            message.size() < named.size() || message.compare(message.size() - named.size(), named.size(), named) != 0)
            continue;
        if (getservbyname(word.c_str(), "tcp") != nullptr || getservbyname(word.c_str(), "udp") != nullptr)
            return "";
        std::string cause = " (service " + printable(word) + " not in the services database";
        if (access(SERVICES_FILE, F_OK) != 0)
            cause += std::string("; there is no ") + SERVICES_FILE + ": install netbase";
        return cause + ")";
    }
    return "";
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
    std::string message = printable(parser_message) + unknown_service(rule, parser_message);
    const size_t length = strlen(rule);
    if (length > 0 && rule[length - 1] == '\r')
        message += " (line " + line +
                   " ends in a carriage return, as in a file with CRLF line ends: it is sent as part of the last word)";
    return message;
}
