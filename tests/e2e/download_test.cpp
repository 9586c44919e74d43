// A whole filter load: the real daemon and krsim as the access server, over UDP and TCP on the
// test's own loopback address, in worker processes, with -s and with -w.
#include "config_dir.h"
#include "daemon_process.h"
#include "krsim_process.h"
#include "loopback.h"
#include "proc_watch.h"
#include "process.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/wait.h>
#include <thread>

namespace {
const std::string SECRET = "e2e-Secr3t";
// The daemon's messages name the access server through reverse lookups, and a resolver that
// loses a query makes each of them wait out its time-out: the waits here allow for a few.
constexpr auto LONG_WAIT = std::chrono::seconds(60);
constexpr auto KRSIM_WAIT = std::chrono::seconds(90);

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

// The pids of the daemon's workers still running (proc_watch.h).
std::vector<int> worker_pids(int pid)
{
    std::vector<int> out;
    for (const child_info &worker : workers_of(pid))
        out.push_back(worker.pid);
    return out;
}

bool wait_for_no_workers(int pid, std::chrono::milliseconds timeout = LONG_WAIT)
{
    return wait_until([&] { return worker_pids(pid).empty(); }, timeout);
}

bool wait_for_output(child_process &process, const std::string &text, std::chrono::milliseconds timeout = LONG_WAIT)
{
    return wait_until([&] { return process.out().find(text) != std::string::npos; }, timeout);
}

class download_test : public ::testing::TestWithParam<mode> {
  protected:
    download_test()
    {
        config_.write_clients(dotted(addr_) + "\t" + SECRET + "\n");
        secret_file_ = dir_.write("secret", SECRET + "\n");
        daemon_ = std::make_unique<daemon_process>(config_, GetParam().args);
    }
    ~download_test() override
    {
        EXPECT_EQ(daemon_->log().find(SECRET), std::string::npos) << "the secret is in the log";
        if (HasFailure())
            std::cerr << "daemon log:\n" << daemon_->log();
    }

    std::vector<std::string> krsim_load_args(const std::string &filter)
    {
        return {"--daemon",        "127.0.0.1:" + std::to_string(daemon_->port()),
                "--load",          filter,
                "--address",       dotted(addr_),
                "--secret-file",   secret_file_,
                "--write-filters", dir_.file("filters.json")};
    }

    config_dir config_;
    temp_dir dir_;
    uint32_t addr_ = unique_loopback_addr();
    std::string secret_file_;
    std::unique_ptr<daemon_process> daemon_;
};

INSTANTIATE_TEST_SUITE_P(download_test, download_test,
                         ::testing::Values(mode{"workers", {}}, mode{"single_process", {"-s"}}, mode{"split", {"-w"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(download_test, filter_arrives_on_the_device_byte_for_byte)
{
    const std::string long_line(600, 'p');
    config_.write_filter("office", "# office access\n"
                                   "permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\r\n"
                                   "\n"
                                   "   \n"
                                   " # not a comment\n" +
                                       long_line +
                                       "\n"
                                       "deny 0.0.0.0/0 0.0.0.0/0 log");
    const std::vector<std::string> expected = {"permit 192.168.10.0/24 0.0.0.0/0 tcp dst eq 25\r",
                                               "   ",
                                               " # not a comment",
                                               long_line.substr(0, 511),
                                               long_line.substr(511),
                                               "deny 0.0.0.0/0 0.0.0.0/0 log"};

    child_process sim("krsim", krsim_load_args("office"), dir_.path());
    int status = sim.wait(KRSIM_WAIT);
    ASSERT_EQ(exit_status(status), 0) << sim.out() << sim.err();
    // krsim checked the reply's authenticator and the one-time password before it took a rule.
    EXPECT_NE(sim.out().find("info-accept, authenticator verified"), std::string::npos) << sim.out();
    EXPECT_NE(sim.out().find("login, password of 16 characters: accepted"), std::string::npos) << sim.out();
    nlohmann::json installed = nlohmann::json::parse(read_file(dir_.file("filters.json")));
    EXPECT_EQ(installed, (nlohmann::json{{"office", expected}}));
    EXPECT_TRUE(daemon_->wait_for_log("filter office downloaded 6 rules to ", LONG_WAIT));
    EXPECT_EQ(daemon_->count_log("command error"), 0);
}

TEST_P(download_test, wrong_secret_on_the_device_is_an_invalid_password_not_retried)
{
    config_.write_filter("office", "permit all\n");
    // krsim as a device that derives the password from another secret and the request's
    // authenticator; the request itself comes from the test on the same address.
    info_request_fields request;
    request.id = 31;
    request.auth = random_authenticator();
    request.filter_names = {"office"};
    request.ip_address = 0;
    std::string hex;
    for (uint8_t b : request.auth) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    std::string wrong = dir_.write("wrong", "not-" + SECRET + "\n");
    child_process sim("krsim", {"--address", dotted(addr_), "--secret-file", wrong, "--authenticator", hex},
                      dir_.path());
    ASSERT_TRUE(wait_for_krsim(sim)) << sim.err();
    udp_peer peer(addr_);
    peer.send_to(daemon_->port(), build_request(request));
    ASSERT_TRUE(peer.receive(LONG_WAIT).has_value());
    std::string message = "invalid password when connecting to " + dotted(addr_) + "\n";
    ASSERT_TRUE(daemon_->wait_for_log(message, LONG_WAIT));
    // The download is over when its worker is (with -s, when the message is there).
    ASSERT_TRUE(wait_for_no_workers(daemon_->pid()));
    EXPECT_EQ(daemon_->count_log(message), 1);
    EXPECT_EQ(daemon_->count_log("login to"), 0);
    std::string out = sim.out();
    EXPECT_NE(out.find("conn 0: login, password of 16 characters: refused"), std::string::npos) << out;
    EXPECT_EQ(out.find("conn 1:"), std::string::npos) << "a second connection: " << out;
}

TEST(download_test, download_timeout_unresponsive_worker_gets_sighup_at_the_next_request)
{
    config_dir config;
    temp_dir dir;
    uint32_t addr = unique_loopback_addr();
    config.write_clients(dotted(addr) + " " + SECRET + "\n");
    config.write_filter("office", "permit all\n");
    std::string secret_file = dir.write("secret", SECRET + "\n");
    daemon_process daemon(config, {"-t", "0"});
    // krsim never answers the login, so the worker waits for its reply. Its id is fixed: a random
    // one could be the second request's, which would then be dropped as a duplicate.
    child_process sim("krsim",
                      {"--daemon", "127.0.0.1:" + std::to_string(daemon.port()), "--load", "office", "--address",
                       dotted(addr), "--secret-file", secret_file, "--no-reply", "--id", "7"},
                      dir.path());
    ASSERT_TRUE(wait_for_output(sim, "login, password of 16 characters")) << sim.out() << sim.err();
    std::smatch found;
    std::string log = daemon.log();
    ASSERT_TRUE(std::regex_search(log, found, std::regex(R"(\[(\d+)\] ACCEPT request to download filter office)")))
        << log;
    int worker = std::stoi(found[1]);
    ASSERT_EQ(kill(worker, 0), 0) << "the worker is waiting";

    // Another request from the same access server, another id: a list question.
    info_request_fields second;
    second.id = 200;
    second.auth = random_authenticator();
    second.filter_names = {"office"};
    second.ip_address = (10u << 24) | 1;
    udp_peer peer(addr);
    peer.send_to(daemon.port(), build_request(second));
    EXPECT_TRUE(peer.receive(LONG_WAIT).has_value());
    std::string message = "sending SIGHUP signal to unresponsive child process " + std::to_string(worker) + "\n";
    EXPECT_TRUE(daemon.wait_for_log(message, LONG_WAIT)) << daemon.log();
    EXPECT_EQ(daemon.count_log("sending SIGHUP"), 1) << daemon.log();
    // The signal only interrupts the worker's wait for the reply; the wait goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kill(worker, 0), 0) << "the worker ended on SIGHUP";
    EXPECT_TRUE(sim.running());
}
} // namespace
