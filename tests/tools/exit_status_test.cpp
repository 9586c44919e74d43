// The tools' shared conventions: each lists its exit statuses in --help, a usage error exits 2
// where that number is free, and errors are reported as "PROGRAM: message" on standard error.
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct tool_case {
    std::string program;
    int usage_status;             // for an unknown option
    std::vector<int> statuses;    // every status --help lists
    std::vector<std::string> bad; // arguments that make the tool report an error; none: not asked
    int bad_status;
    std::string message; // the start of that error's line
};

TEST(exit_status_test, each_tool_lists_its_statuses_and_reports_errors_alike)
{
    temp_dir dir;
    const std::string missing = dir.path() + "/missing";
    const std::vector<tool_case> cases = {
        {"krctl", 2, {0, 1, 2}, {"check", missing}, 2, "krctl: cannot open " + missing + ": "},
        // Its findings are a report of their own ("WHERE: problem"), not errors of the tool.
        {"orvand-check", 2, {0, 1, 2}, {}, 0, ""},
        {"orvand-list", 2, {0, 1, 2}, {"-d", dir.path(), "show", "a/b"}, 1, "orvand-list: bad list name \"a/b\""},
        // 2 is one of the outcomes of a query or of a simulated exchange: their usage errors keep
        // their own numbers.
        {"orvand-query", 4, {0, 1, 2, 3, 4}, {"office"}, 4, "orvand-query: a secret is needed"},
        {"krsim", 1, {0, 1, 2, 3, 4, 5, 6}, {"--port", "1"}, 1, "krsim: no login password"},
    };
    for (const tool_case &c : cases) {
        SCOPED_TRACE(c.program);
        run_result help = run_program(bin_path(c.program), {"--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        const size_t listed = help.out.find("Exit status:\n");
        ASSERT_NE(listed, std::string::npos) << help.out;
        for (int status : c.statuses)
            EXPECT_NE(help.out.find("\n  " + std::to_string(status) + "  ", listed), std::string::npos)
                << status << "\n"
                << help.out;
        EXPECT_EQ(help.out.find("\n  " + std::to_string(c.statuses.size()) + "  ", listed), std::string::npos)
            << help.out;

        run_result usage = run_program(bin_path(c.program), {"--no-such-option"});
        EXPECT_EQ(usage.status, c.usage_status) << usage.err;
        EXPECT_EQ(usage.err.rfind(c.program + ": ", 0), 0u) << usage.err;

        if (c.bad.empty())
            continue;
        run_result bad = run_program(bin_path(c.program), c.bad);
        EXPECT_EQ(bad.status, c.bad_status) << bad.err;
        EXPECT_EQ(bad.err.rfind(c.message, 0), 0u) << bad.err;
        EXPECT_EQ(bad.err.back(), '\n');
        EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << "one line: " << bad.err;
    }
}

// What CLI11 finds wrong on a command line is reported like every other error, and what was typed
// is shown escaped.
TEST(exit_status_test, usage_errors_name_the_program_and_escape_what_was_typed)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"krctl", {}},                      // a subcommand is required
        {"krctl", {"check"}},               // FILE is required
        {"orvand-list", {}},                // a subcommand is required
        {"orvand-query", {}},               // FILTER is required
        {"orvand-check", {"--bad\x1b[2J"}}, // an option no tool knows
        {"krsim", {"--bad\x1b[2J"}},
        {"krctl", {"check", "--bad\x1b[2J"}},
    };
    for (const auto &[program, args] : cases) {
        SCOPED_TRACE(program + (args.empty() ? "" : " " + args[0]));
        run_result result = run_program(bin_path(program), args);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(result.err.rfind(program + ": ", 0), 0u) << result.err;
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
        if (!args.empty() && args[0].find('\x1b') != std::string::npos) {
            EXPECT_NE(result.err.find("--bad\\033[2J"), std::string::npos) << result.err;
        }
    }
}

} // namespace
