// The client's secret through a whole download in debug mode, in each mode (workers, -s, -w): it never
// shows in the daemon's log, in krsim's output, or in the arguments or environment of either
// process. (What each process wipes in memory is checked in process by the unit tests.) No
// process of the daemon, main or worker, writes a core file when it crashes, whatever its core
// limit.
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "process.h"
#include "silent_device.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// The working directory of this process, and so of the programs it starts, for one scope.
class scoped_cwd {
  public:
    explicit scoped_cwd(const std::string &path) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~scoped_cwd() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

// Core files of any size allowed for this process and what it starts, for one scope.
class unlimited_cores {
  public:
    unlimited_cores()
    {
        getrlimit(RLIMIT_CORE, &old_);
        const rlimit all{RLIM_INFINITY, RLIM_INFINITY};
        set_ = setrlimit(RLIMIT_CORE, &all) == 0;
    }
    ~unlimited_cores() { setrlimit(RLIMIT_CORE, &old_); }
    bool set() const { return set_; }

  private:
    rlimit old_{};
    bool set_ = false;
};

std::vector<std::string> cores_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("core", 0) == 0)
            out.push_back(entry.path().filename().string());
    return out;
}

// Whether a process of this machine that crashes here writes a core file (the kernel's
// core_pattern may send cores elsewhere or nowhere). The child's core is kept small.
bool machine_writes_cores_here(const std::string &dir)
{
    const pid_t child = fork();
    if (child == 0) {
        std::ofstream("/proc/self/coredump_filter") << "0";
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const bool written = WIFSIGNALED(status) && WCOREDUMP(status) && !cores_in(dir).empty();
    for (const std::string &core : cores_in(dir))
        std::filesystem::remove(dir + "/" + core);
    return written;
}

// The soft and hard core limits of a process, from /proc, as written there ("0", "unlimited").
std::string core_limits(int pid)
{
    std::istringstream lines(proc_file(pid, "limits"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Max core file size", 0) == 0) {
            std::istringstream fields(line.substr(sizeof "Max core file size" - 1));
            std::string soft, hard;
            fields >> soft >> hard;
            return soft + " " + hard;
        }
    return "";
}

TEST(secrets_core_test, no_daemon_process_writes_a_core_whatever_its_core_limit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the daemon's processes a core limit again";
    temp_dir cwd;
    scoped_cwd here(cwd.path());
    unlimited_cores allowed;
    ASSERT_TRUE(allowed.set());
    const bool cores_written = machine_writes_cores_here(cwd.path());

    config_dir config;
    silent_device silent(unique_loopback_addr());
    config.write_clients(dotted(silent.addr()) + " " + SECRET + "\n");
    config.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\n");
    daemon_process daemon(config);
    // A download whose worker waits on the silent device, with the client's secret in its memory.
    udp_peer device(silent.addr());
    info_request_fields load;
    load.id = 1;
    load.auth = random_authenticator();
    load.filter_names = {"office"};
    load.ip_address = 0;
    device.send_to(daemon.port(), build_request(load));
    ASSERT_TRUE(is_signed_reply(device.receive(std::chrono::seconds(30)), CODE_INFO_ACCEPT, 1, load.auth, SECRET));
    ASSERT_TRUE(wait_until([&] { return workers_of(daemon.pid()).size() == 1; }, std::chrono::seconds(30)));
    const int worker = workers_of(daemon.pid()).front().pid;

    // Started with core files allowed, each process has turned them off; given them back, it
    // still writes none: it is not dumpable.
    for (int pid : {worker, daemon.pid()}) {
        EXPECT_EQ(core_limits(pid), "0 unlimited") << pid;
        const rlimit all{RLIM_INFINITY, RLIM_INFINITY};
        ASSERT_EQ(prlimit(pid, RLIMIT_CORE, &all, nullptr), 0);
    }
#ifdef ORVAND_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer's runtime takes the daemon's SIGSEGV";
#endif
    if (!cores_written)
        GTEST_SKIP() << "this machine writes no core file into the working directory (core_pattern)";
    ASSERT_EQ(kill(worker, SIGSEGV), 0);
    EXPECT_TRUE(wait_until([&] { return workers_of(daemon.pid()).empty(); }, std::chrono::seconds(30)));
    daemon.process().signal(SIGSEGV);
    const int status = daemon.process().wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(WCOREDUMP(status));
    EXPECT_EQ(cores_in(cwd.path()), std::vector<std::string>{});
}
} // namespace
