/*
 * Checks how command line arguments turn into the daemon's settings, and what those settings then
 * decide: where log lines go, which process answers a request, and what the usage and version
 * texts say. The settings are one object shared by the whole process, so a case that scans first
 * calls reset_settings() and then scan(), which builds an argument vector and runs scan_options()
 * on it. The table tests then compare settings() with the row's expectation, or look at what
 * settle_log_destination() or route_of() makes of it. A skipped reset would leave the options of
 * the row before in force.
 */
#include "dispatcher.h"
#include "options.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The mode by name in a failed expectation.
static std::ostream &operator<<(std::ostream &out, serve_mode mode)
{
    // No default label, so a compiler can warn when a mode is added without a name here; a value
    // outside the enum falls through to its number.
    switch (mode) {
    case serve_mode::fork_per_request:
        return out << "fork_per_request";
    case serve_mode::single_process:
        return out << "single_process";
    case serve_mode::lists_in_main:
        return out << "lists_in_main";
    }
    return out << "serve_mode " << static_cast<int>(mode);
}

namespace {

// One command line and what it must give. A row that leaves expect out demands the defaults, also
// when the scan ends in usage or version.
struct scan_case {
    const char *name;
    std::vector<std::string> args;
    scan_result result;
    // Changes from the defaults that the scan must have made (and nothing else).
    std::function<void(daemon_settings &)> expect = [](daemon_settings &) {};
};

// A std::string must not be built from a null pointer, which log_file may be. As strings the
// settings are compared by content, not by address.
std::string text_or_null(const char *text) { return text == nullptr ? "(null)" : text; }

scan_result scan(const std::vector<std::string> &args)
{
    // The settings keep pointers into argv, so every argument vector outlives its test.
    static std::deque<std::vector<std::string>> kept;
    // push_back on a deque leaves the elements already there in place, so pointers from earlier
    // scans stay valid; a vector could move them.
    kept.push_back(args);
    // The program name goes in before the pointers are taken, because inserting at the front moves
    // the other strings.
    kept.back().insert(kept.back().begin(), "orvand");
    std::vector<char *> argv;
    for (auto &a : kept.back())
        argv.push_back(a.data());
    // argv ends in a null pointer that argc does not count: {"-q", "7"} gives three strings, four
    // pointers and an argc of 3.
    argv.push_back(nullptr);
    return scan_options(static_cast<int>(argv.size() - 1), argv.data());
}

void expect_settings(const daemon_settings &want, const char *label)
{
    const daemon_settings &got = settings();
    SCOPED_TRACE(label);
    EXPECT_EQ(text_or_null(got.filter_dir), text_or_null(want.filter_dir));
    EXPECT_EQ(text_or_null(got.log_file), text_or_null(want.log_file));
    EXPECT_EQ(got.udp_port, want.udp_port);
    EXPECT_EQ(got.max_outstanding, want.max_outstanding);
    EXPECT_EQ(got.child_timeout, want.child_timeout);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.debug_mode, want.debug_mode);
    EXPECT_EQ(text_or_null(got.metrics_address), text_or_null(want.metrics_address));
}

TEST(options_test, scan_options_follows_the_scanning_rules)
{
    // Options are known by their first letter, values are taken even when they look like options,
    // and a scan that stops keeps what it has set so far. Numbers follow their own rules: -p keeps
    // the low 16 bits, so 70000 gives 70000 - 65536 = 4464, while -q holds 99999999999 at
    // INT32_MAX. The rows for -p with 0, 65536 and a word name no change because the default port
    // is 0 as well.
    const std::vector<scan_case> cases = {
        {"no arguments", {}, scan_result::run},
        {"every option",
         {"-d", "/srv/v", "-l", "/tmp/log", "-m", "127.0.0.1:9647", "-p", "1812", "-q", "7", "-s", "-t", "9", "-x"},
         scan_result::run,
         [](daemon_settings &s) {
             s.filter_dir = "/srv/v";
             s.log_file = "/tmp/log";
             s.metrics_address = "127.0.0.1:9647";
             s.udp_port = 1812;
             s.max_outstanding = 7;
             s.mode = serve_mode::single_process;
             s.child_timeout = 9;
             s.debug_mode = 1;
         }},
        {"-debug acts as -d", {"-debug", "/x"}, scan_result::run, [](daemon_settings &s) { s.filter_dir = "/x"; }},
        {"-xyz acts as -x", {"-xyz"}, scan_result::run, [](daemon_settings &s) { s.debug_mode = 1; }},
        {"value taken even with a dash",
         {"-d", "-x"},
         scan_result::run,
         [](daemon_settings &s) { s.filter_dir = "-x"; }},
        {"-l value with a dash", {"-l", "-h"}, scan_result::run, [](daemon_settings &s) { s.log_file = "-h"; }},
        {"-d as the last argument", {"-d"}, scan_result::usage},
        {"-p without value after others",
         {"-x", "-p"},
         scan_result::usage,
         [](daemon_settings &s) { s.debug_mode = 1; }},
        {"-q without value", {"-q"}, scan_result::usage},
        {"-m without value", {"-m"}, scan_result::usage},
        {"-t without value", {"-t"}, scan_result::usage},
        {"-l without value", {"-l"}, scan_result::usage},
        {"unknown letter", {"-z"}, scan_result::usage},
        {"dash alone", {"-"}, scan_result::usage},
        {"-h", {"-h"}, scan_result::usage},
        {"-h stops the scan",
         {"-s", "-h", "-x"},
         scan_result::usage,
         [](daemon_settings &s) { s.mode = serve_mode::single_process; }},
        {"argument without a dash", {"filters"}, scan_result::usage},
        {"argument without a dash after options",
         {"-x", "/etc/vantrel"},
         scan_result::usage,
         [](daemon_settings &s) { s.debug_mode = 1; }},
        {"empty argument", {""}, scan_result::usage},
        {"-v", {"-v"}, scan_result::version},
        {"-v stops before -z", {"-v", "-z"}, scan_result::version},
        {"-v stops before a missing value", {"-v", "-d"}, scan_result::version},
        {"options before -v act",
         {"-x", "-q", "3", "-v", "-s"},
         scan_result::version,
         [](daemon_settings &s) {
             s.debug_mode = 1;
             s.max_outstanding = 3;
         }},
        {"non-numeric -q reads as 0",
         {"-q", "many"},
         scan_result::run,
         [](daemon_settings &s) { s.max_outstanding = 0; }},
        {"trailing junk ignored",
         {"-q", "12abc", "-t", "30s"},
         scan_result::run,
         [](daemon_settings &s) {
             // Reading stops at the first character that is no digit: 12abc gives 12 and 30s gives
             // 30.
             s.max_outstanding = 12;
             s.child_timeout = 30;
         }},
        {"negative -t", {"-t", "-4"}, scan_result::run, [](daemon_settings &s) { s.child_timeout = -4; }},
        {"-q beyond 32 bits is held at the top",
         {"-q", "99999999999"},
         scan_result::run,
         [](daemon_settings &s) { s.max_outstanding = INT32_MAX; }},
        {"non-numeric -p reads as 0", {"-p", "vantrel"}, scan_result::run},
        {"-p 0", {"-p", "0"}, scan_result::run},
        {"-p 65535", {"-p", "65535"}, scan_result::run, [](daemon_settings &s) { s.udp_port = 65535; }},
        {"-p 65536 wraps to 0", {"-p", "65536"}, scan_result::run},
        {"-p 70000 modulo 65536", {"-p", "70000"}, scan_result::run, [](daemon_settings &s) { s.udp_port = 4464; }},
        {"later option wins", {"-p", "1", "-p", "2"}, scan_result::run, [](daemon_settings &s) { s.udp_port = 2; }},
        {"-w", {"-w"}, scan_result::run, [](daemon_settings &s) { s.mode = serve_mode::lists_in_main; }},
        {"-s then -w: -w wins",
         {"-s", "-w"},
         scan_result::run,
         [](daemon_settings &s) { s.mode = serve_mode::lists_in_main; }},
        {"-w then -s: -s wins",
         {"-w", "-x", "-s"},
         scan_result::run,
         [](daemon_settings &s) {
             s.mode = serve_mode::single_process;
             s.debug_mode = 1;
         }},
        {"-wide acts as -w",
         {"-wide"},
         scan_result::run,
         [](daemon_settings &s) { s.mode = serve_mode::lists_in_main; }},
        {"-w takes no value",
         {"-w", "-q", "4"},
         scan_result::run,
         [](daemon_settings &s) {
             s.mode = serve_mode::lists_in_main;
             s.max_outstanding = 4;
         }},
    };
    for (const auto &c : cases) {
        reset_settings("orvand");
        EXPECT_EQ(scan(c.args), c.result) << c.name;
        // want starts from the defaults of the type, so reset_settings() must leave the same
        // values in the compared fields.
        daemon_settings want{};
        c.expect(want);
        expect_settings(want, c.name);
    }
}

struct log_case {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::string> log_file; // nothing: syslog
};

TEST(options_test, settle_log_destination_chooses_terminal_syslog_or_file)
{
    const std::vector<log_case> cases = {
        {"no options: syslog", {}, std::nullopt},
        {"-l syslog without -x is a file named syslog", {"-l", "syslog"}, "syslog"},
        {"-l path", {"-l", "/var/log/orvand"}, "/var/log/orvand"},
        {"-x alone: the terminal", {"-x"}, "/dev/tty"},
        {"-x -l syslog: syslog", {"-x", "-l", "syslog"}, std::nullopt},
        {"-l syslog -x: syslog", {"-l", "syslog", "-x"}, std::nullopt},
        {"-x -l path", {"-x", "-l", "/tmp/o.log"}, "/tmp/o.log"},
        {"-x -l SYSLOG is a path", {"-x", "-l", "SYSLOG"}, "SYSLOG"},
    };
    for (const auto &c : cases) {
        reset_settings("orvand");
        ASSERT_EQ(scan(c.args), scan_result::run) << c.name;
        // Runs after the whole scan because the meaning of -l syslog depends on -x, which may come
        // before or after it. With -x the word selects syslog, and -x alone the terminal; without
        // -x it is a plain file name. The comparison is case-sensitive, so SYSLOG is a path.
        settle_log_destination();
        const char *got = settings().log_file;
        if (c.log_file)
            EXPECT_EQ(text_or_null(got), *c.log_file) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name;
    }
}

std::string captured(void (*print)(FILE *))
{
    char *data = nullptr;
    size_t size = 0;
    // open_memstream grows a buffer as print writes. data and size are certain to be up to date
    // after fclose, so the text is copied then; the buffer is the caller's to free.
    FILE *stream = open_memstream(&data, &size);
    print(stream);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

TEST(options_test, print_usage_writes_the_usage_line)
{
    reset_settings("/usr/sbin/orvand");
    EXPECT_EQ(captured(print_usage),
              "Usage: /usr/sbin/orvand [-d <filter_dir>] [-h] [-l <log_file>] [-m <address:port>] "
              "[-p <udp_port>] "
              "[-q <max outstanding requests>] [-s] [-t <seconds>] [-v] [-w] [-x]\n");
}

struct route_case {
    std::vector<std::string> args;
    answer_route list_question;
    answer_route download;
};

TEST(options_test, each_mode_routes_list_questions_and_downloads)
{
    // route_of() tells the two kinds apart by the address: one other than 0 is a list question, 0
    // is a download.
    constexpr uint32_t listed_address = 0x0a000001; // 10.0.0.1
    const std::vector<route_case> cases = {
        {{}, answer_route::worker, answer_route::worker},
        {{"-s"}, answer_route::main_process, answer_route::main_process},
        {{"-w"}, answer_route::main_process, answer_route::worker},
        {{"-w", "-s"}, answer_route::main_process, answer_route::main_process},
        {{"-s", "-w"}, answer_route::main_process, answer_route::worker},
    };
    // -s sends both kinds to the main process, -w list questions alone; when both are given, the
    // later one replaces the mode.
    for (const auto &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        reset_settings("orvand");
        ASSERT_EQ(scan(c.args), scan_result::run) << label;
        EXPECT_EQ(route_of(listed_address), c.list_question) << label;
        EXPECT_EQ(route_of(0), c.download) << label;
    }
}

TEST(options_test, print_version_writes_the_banner_with_a_blank_before_the_newline)
{
    reset_settings("orvand");
    EXPECT_EQ(captured(print_version), "orvand: Tessaly Vantrel 1.0.1 1997/3/18 \n");
}

} // namespace
