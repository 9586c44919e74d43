#include "check.h"

#include "exit_status.h"
#include "printable.h"
#include "rule_problem.h"
#include "tool_error.h"

#include "config/file_ptr.h"
#include "config/filter_lines.h"

#include <kr/rules.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Parser messages are a fixed text and one word of a line of at most 511 characters.
constexpr size_t MESSAGE_SIZE = 1024;
constexpr size_t NORMAL_LINE_SIZE = 1024;
constexpr const char *STDIN_NAME = "-";
constexpr const char *STDIN_LABEL = "(standard input)";

enum class rule_kind { ip, ipx, sap };

struct check_options {
    bool ip = false;
    bool ipx = false;
    bool sap = false;
    bool normalize = false;
    std::vector<std::string> files;

    // The ip flag is not consulted: IP is what remains when neither other flag is set. The order
    // of the tests does not matter as long as the options exclude each other on the command line.
    rule_kind kind() const { return ipx ? rule_kind::ipx : sap ? rule_kind::sap : rule_kind::ip; }
};

// Parses one rule; on success its numeric form is in normal.
int parse_rule(rule_kind kind, const char *text, int line, char *msg, size_t msg_size, char *normal, size_t normal_size)
{
    // Each kind has its own rule type, parser and formatter. normal is written only on success, so
    // a caller must not read it after -1.
    switch (kind) {
    case rule_kind::ipx: {
        kr_ipx_rule rule;
        if (kr_parse_ipx_rule(&rule, text, line, msg, msg_size) != 0)
            return -1;
        kr_format_ipx_rule(normal, normal_size, &rule);
        return 0;
    }
    case rule_kind::sap: {
        kr_sap_rule rule;
        if (kr_parse_sap_rule(&rule, text, line, msg, msg_size) != 0)
            return -1;
        kr_format_sap_rule(normal, normal_size, &rule);
        return 0;
    }
    case rule_kind::ip:
    default: {
        kr_ip_rule rule;
        if (kr_parse_ip_rule(&rule, text, line, msg, msg_size) != 0)
            return -1;
        kr_format_ip_rule(normal, normal_size, &rule, 1);
        return 0;
    }
    }
}

// The socket messages name no line; the operator needs it all the same.
bool names_no_line(const char *msg)
{
    return strcmp(msg, KR_MISSING_SOCKET_NUMBER) == 0 || strcmp(msg, KR_MISSING_SOCKET_KEYWORD) == 0;
}

class checker {
  public:
    explicit checker(const check_options &options) : options_(options) {}

    // A file that could not be opened or read outweighs bad rules: with one of each the status is
    // KRCTL_USAGE, since the check was not complete.
    int run()
    {
        const bool many = options_.files.size() > 1;
        for (const std::string &name : options_.files)
            check_file(name, many);
        if (file_error_)
            return KRCTL_USAGE;
        return rule_error_ ? KRCTL_INVALID : KRCTL_OK;
    }

  private:
    void check_file(const std::string &name, bool many)
    {
        const bool is_stdin = name == STDIN_NAME;
        const std::string label = is_stdin ? STDIN_LABEL : printable(name);
        // Messages name their file only when several were given; with a single file the prefix is
        // empty.
        const std::string prefix = many ? label + ": " : "";
        file_ptr file(is_stdin ? stdin : fopen(name.c_str(), "r"));
        if (!file) {
            report_error("krctl", "cannot open %s: %s", label.c_str(), strerror(errno));
            file_error_ = true;
            return;
        }
        filter_line_reader reader(file.get());
        filter_line piece;
        int warned_line = 0;
        while (reader.next(&piece)) {
            // A long line arrives as several pieces with the same line number. warned_line holds
            // the last number warned about, so a line cut into three pieces gets one warning,
            // while its pieces are still parsed one by one below.
            if ((piece.cut || piece.continued) && piece.line != warned_line) {
                // The daemon sends each piece of such a line as a rule of its own.
                fprintf(stderr, "%sWarning: line %d is longer than %zu characters and is read as several rules\n",
                        prefix.c_str(), piece.line, FILTER_LINE_SIZE - 1);
                warned_line = piece.line;
            }
            char msg[MESSAGE_SIZE];
            char normal[NORMAL_LINE_SIZE];
            if (parse_rule(options_.kind(), piece.rule(), piece.line, msg, sizeof msg, normal, sizeof normal) != 0) {
                const std::string problem = rule_problem(piece, msg);
                // The test uses the parser's own msg, because rule_problem may have escaped or
                // extended the text and an exact comparison could then fail.
                if (names_no_line(msg))
                    fprintf(stderr, "%s%s on line %d\n", prefix.c_str(), problem.c_str(), piece.line);
                else
                    fprintf(stderr, "%s%s\n", prefix.c_str(), problem.c_str());
                rule_error_ = true;
                continue;
            }
            if (options_.normalize)
                printf("%s\n", normal);
        }
        if (reader.failed()) {
            report_error("krctl", "error reading %s: %s", label.c_str(), strerror(errno));
            file_error_ = true;
        }
        // The end-of-file mark would otherwise stay on the shared stream and end a later "-" at
        // once, even on a terminal where more can be typed.
        if (is_stdin)
            clearerr(stdin);
    }

    // Held by reference, so the options must outlive the checker; the command's function keeps
    // them alive through its shared pointer.
    const check_options &options_;
    bool file_error_ = false;
    bool rule_error_ = false;
};

} // namespace

krctl_command add_check_command(CLI::App &app)
{
    // CLI11 stores the parsed values through references after this function has returned, so the
    // options live on the heap and the returned function shares their ownership.
    auto options = std::make_shared<check_options>();
    CLI::App *check = app.add_subcommand("check", "Check filter files with the rule parser");
    CLI::Option *ip = check->add_flag("--ip", options->ip, "IP rules (the default)");
    CLI::Option *ipx = check->add_flag("--ipx", options->ipx, "IPX rules");
    CLI::Option *sap = check->add_flag("--sap", options->sap, "SAP rules");
    // The two calls cover the three pairs: ip with ipx, ip with sap, and ipx with sap.
    ip->excludes(ipx)->excludes(sap);
    ipx->excludes(sap);
    check->add_flag("--normalize", options->normalize, "Print each rule as the access server lists it, one per line");
    check->add_option("FILE", options->files, "Filter files; - for standard input")->required();
    return {check, [options]() { return checker(*options).run(); }};
}
