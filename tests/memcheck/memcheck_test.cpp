// The daemon under valgrind's memcheck through a whole scenario with -s: list questions answered
// and refused, a stranger, a malformed datagram, and a filter download to krsim. Memcheck must
// report no error and no block definitely lost. The suppressions file names only what lies
// outside the project, with a reason for each entry.
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "udp_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
const std::string SECRET = "memcheck-Secr3t";
const char *const VALGRIND = "/usr/bin/valgrind";
// Everything runs many times slower under memcheck; these bound the waits, not the test's pace.
constexpr auto START_WAIT = std::chrono::seconds(120);
constexpr auto REPLY_WAIT = std::chrono::seconds(60);
constexpr auto KRSIM_WAIT = std::chrono::seconds(120);

bool wait_until_bound(child_process &process, uint16_t port)
{
    const auto end = std::chrono::steady_clock::now() + START_WAIT;
    while (std::chrono::steady_clock::now() < end && process.running()) {
        if (process_holds_udp_port(process.pid(), port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The number in a summary line of the report, such as "definitely lost: 0 bytes in 0 blocks".
long summary_number(const std::string &report, const std::string &pattern)
{
    std::smatch match;
    if (!std::regex_search(report, match, std::regex(pattern)))
        return -1;
    std::string digits = match[1].str();
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stol(digits);
}

TEST(memcheck_test, whole_scenario_with_single_process_is_clean)
{
    if (access(VALGRIND, X_OK) != 0)
        GTEST_SKIP() << "valgrind is not installed (scripts/install-deps)";

    config_dir config;
    temp_dir dir;
    const uint32_t client = unique_loopback_addr();
    const uint32_t stranger = unique_loopback_addr();
    config.write_clients(dotted(client) + "\t" + SECRET + "\n");
    config.write_filter("office", "# office\npermit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\n"
                                  "deny 0.0.0.0/0 0.0.0.0/0 log\n");
    config.write_list("office", {"10.0.0.1"});
    const std::string secret_file = dir.write("secret", SECRET + "\n");
    const std::string report_path = dir.file("memcheck.log");

    const uint16_t port = free_udp_port();
    child_process daemon(VALGRIND,
                         {"--tool=memcheck", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite",
                          "--errors-for-leak-kinds=definite", "--track-origins=yes",
                          "--suppressions=" + std::string(ORVAND_SOURCE_DIR) + "/tests/memcheck/orvand.supp",
                          "--log-file=" + report_path, bin_path("orvand"), "-x", "-s", "-l", config.log_path(), "-p",
                          std::to_string(port), "-d", config.path()},
                         dir.path());
    ASSERT_TRUE(wait_until_bound(daemon, port)) << read_file(report_path);

    udp_peer nas(client);
    info_request_fields in_list;
    in_list.id = 11;
    in_list.auth = random_authenticator();
    in_list.filter_names = {"office"};
    in_list.ip_address = 0x0a000001;
    nas.send_to(port, build_request(in_list));
    EXPECT_TRUE(is_signed_reply(nas.receive(REPLY_WAIT), CODE_INFO_ACCEPT, 11, in_list.auth, SECRET));

    info_request_fields not_in_list = in_list;
    not_in_list.id = 12;
    not_in_list.ip_address = 0x0a000002;
    nas.send_to(port, build_request(not_in_list));
    EXPECT_TRUE(is_signed_reply(nas.receive(REPLY_WAIT), CODE_INFO_REJECT, 12, not_in_list.auth, SECRET));

    udp_peer outsider(stranger);
    outsider.send_to(port, build_request(in_list));
    bytes short_datagram(24, 0xaa); // its header claims 40 bytes
    short_datagram[0] = CODE_INFO_REQUEST;
    short_datagram[1] = 13;
    short_datagram[2] = 0;
    short_datagram[3] = 40;
    nas.send_to(port, short_datagram);
    // Answered after the two datagrams before it, which get no reply: all three were handled.
    info_request_fields missing = in_list;
    missing.id = 14;
    missing.filter_names = {"missing"};
    missing.ip_address = 0;
    nas.send_to(port, build_request(missing));
    EXPECT_TRUE(is_signed_reply(nas.receive(REPLY_WAIT), CODE_INFO_REJECT, 14, missing.auth, SECRET));
    EXPECT_FALSE(outsider.receive(std::chrono::milliseconds(100)).has_value());

    child_process sim("krsim",
                      {"--daemon", "127.0.0.1:" + std::to_string(port), "--load", "office", "--address", dotted(client),
                       "--secret-file", secret_file, "--timeout", "100"},
                      dir.path());
    const int sim_status = sim.wait(KRSIM_WAIT);
    EXPECT_TRUE(WIFEXITED(sim_status) && WEXITSTATUS(sim_status) == 0) << sim.out() << sim.err();
    EXPECT_NE(sim.out().find("filter office installed, 2 rules"), std::string::npos) << sim.out();

    daemon.signal(SIGTERM);
    const int status = daemon.wait(START_WAIT);
    const std::string report = read_file(report_path);
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_NE(WEXITSTATUS(status), 99) << report;
    EXPECT_EQ(summary_number(report, R"(ERROR SUMMARY: ([0-9,]+) errors)"), 0) << report;
    // No leak line at all means the heap was empty at the end.
    const long lost = summary_number(report, R"(definitely lost: ([0-9,]+) bytes)");
    EXPECT_TRUE(lost == 0 || lost == -1) << report;
    if (HasFailure())
        std::cerr << "daemon log:\n" << read_file(config.log_path()) << "\nmemcheck:\n" << report;
}
} // namespace
