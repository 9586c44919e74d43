// The client's secret through a whole download in debug mode, in each mode (workers, -s, -w): it never
// shows in the daemon's log, in krsim's output, or in the arguments or environment of either
// process. (What each process wipes in memory is checked in process by the unit tests.)
#include "config_dir.h"
#include "daemon_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>

namespace {
const std::string SECRET = "Qv7-e2e-hidden";

std::string proc_file(int pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process's arguments and environment once it runs the program (not the test's fork of it).
void expect_no_secret_in_process(int pid, const std::string &program)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (proc_file(pid, "cmdline").find(program) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string arguments = proc_file(pid, "cmdline");
    ASSERT_NE(arguments.find(program), std::string::npos) << "no " << program << " at " << pid;
    EXPECT_EQ(arguments.find(SECRET), std::string::npos) << program << "'s arguments";
    EXPECT_EQ(proc_file(pid, "environ").find(SECRET), std::string::npos) << program << "'s environment";
}

class secrets_test : public ::testing::TestWithParam<std::vector<std::string>> {};

INSTANTIATE_TEST_SUITE_P(modes, secrets_test,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-s"},
                                           std::vector<std::string>{"-w"}),
                         [](const auto &info) {
                             return info.param.empty() ? "workers" : info.param[0] == "-s" ? "single_process" : "split";
                         });

TEST_P(secrets_test, the_secret_is_in_no_log_output_or_process_arguments)
{
    config_dir config;
    temp_dir dir;
    const uint32_t addr = unique_loopback_addr();
    config.write_clients(dotted(addr) + " " + SECRET + "\n");
    config.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\n");
    const std::string secret_file = dir.write("secret", SECRET + "\n");
    daemon_process daemon(config, GetParam()); // -x: debug mode
    expect_no_secret_in_process(daemon.pid(), "orvand");

    {
        // krsim as a device runs until stopped: its arguments can be read at leisure.
        child_process device("krsim",
                             {"--address", dotted(unique_loopback_addr()), "--port", std::to_string(free_tcp_port()),
                              "--secret-file", secret_file, "--authenticator", std::string(32, 'a')},
                             dir.path());
        expect_no_secret_in_process(device.pid(), "krsim");
    }
    child_process sim("krsim",
                      {"--daemon", "127.0.0.1:" + std::to_string(daemon.port()), "--load", "office", "--address",
                       dotted(addr), "--secret-file", secret_file},
                      dir.path());
    const int status = sim.wait(std::chrono::seconds(90));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sim.out() << sim.err();
    EXPECT_TRUE(daemon.wait_for_log("downloaded 1 rules"));

    EXPECT_EQ(daemon.log().find(SECRET), std::string::npos) << "in the daemon's log";
    EXPECT_EQ(sim.out().find(SECRET), std::string::npos) << "in krsim's output";
    EXPECT_EQ(sim.err().find(SECRET), std::string::npos) << "in krsim's errors";
}
} // namespace
