// libkr against krsim on loopback: a login alone, and a login with a read of a 1,000-entry
// location table, the way a program that inventories its access servers works.
//
//     build/bin/libkr_bench
//     strace -f -e trace=poll,recvfrom,read,sendto,write -c build/bin/libkr_bench
//         --benchmark_filter=login_and_1000_locations
//
// krsim runs as a child process with a profile of 1,000 locations; its output goes to /dev/null.
#include "kr/connect.h"
#include "kr/error.h"
#include "kr/session.h"
#include "kr/tables.h"

#include "wait_listening.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int LOCATIONS = 1000;
constexpr const char *PASSWORD = "bench-password";
// Away from the addresses the tests and the download benchmark pick.
constexpr const char *HOST = "127.254.0.7";

// Reads the location table once; false, with the benchmark told why, when it is not whole.
bool read_every_location(benchmark::State &state, kr_session *session)
{
    kr_location *list = nullptr;
    int count = kr_get_locations(session, &list);
    kr_free_locations(list);
    if (count == LOCATIONS)
        return true;
    state.SkipWithError("not every location was read");
    return false;
}

class krsim_device {
  public:
    explicit krsim_device(int page_size)
    {
        if (mkdtemp(dir_) == nullptr)
            throw std::runtime_error("mkdtemp");
        std::string profile = std::string(dir_) + "/profile.json";
        FILE *file = fopen(profile.c_str(), "w");
        if (file == nullptr)
            throw std::runtime_error("profile");
        fprintf(file, "{\"page_size\": %d, \"locations\": [", page_size);
        for (int i = 0; i < LOCATIONS; ++i)
            fprintf(file,
                    "%s{\"name\": \"site%04d\", \"lo_02\": \"10.%d.%d.1\", \"lo_03\": \"255.255.255.0\", \"lo_06\": 5, "
                    "\"lo_15\": \"branch office %d\", \"part_1\": \"hq\", \"part_3\": \"chap\", \"part_4\": \"128k\"}",
                    i == 0 ? "" : ",", i, i / 256, i % 256, i);
        fprintf(file, "]}\n");
        fclose(file);
        std::string path = std::string(ORVAND_BIN_DIR) + "/krsim";
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("KRSIM_BENCH_PASSWORD", PASSWORD, 1);
            execl(path.c_str(), "krsim", "--address", HOST, "--profile", profile.c_str(), "--password-env",
                  "KRSIM_BENCH_PASSWORD", static_cast<char *>(nullptr));
            _exit(127);
        }
        wait_until_listening(HOST, KR_PORT, "krsim from " + path);
    }
    ~krsim_device()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::string profile = std::string(dir_) + "/profile.json";
        unlink(profile.c_str());
        rmdir(dir_);
    }
    krsim_device(const krsim_device &) = delete;
    krsim_device &operator=(const krsim_device &) = delete;

  private:
    char dir_[64] = "/tmp/libkr-bench-XXXXXX";
    pid_t pid_ = -1;
};

// The local port as the session's rule says: the search upward from 1025 (the default) or the
// kernel's choice.
void open_session(kr::session_owner &session, int local_port_rule)
{
    kr_session_set_local_port_rule(session.get(), local_port_rule);
}

void login(benchmark::State &state)
{
    krsim_device device(0);
    for (auto _ : state) {
        kr::session_owner session;
        open_session(session, static_cast<int>(state.range(0)));
        if (kr_open(HOST, PASSWORD, session.get()) != 0)
            state.SkipWithError(kr_strerror());
    }
}

// The table in one page (range 0) or in pages of 100 entries (range 100); range 1 is the local-port
// rule.
void login_and_1000_locations(benchmark::State &state)
{
    krsim_device device(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kr::session_owner session;
        open_session(session, static_cast<int>(state.range(1)));
        if (kr_open(HOST, PASSWORD, session.get()) != 0) {
            state.SkipWithError(kr_strerror());
            break;
        }
        if (!read_every_location(state, session.get()))
            break;
    }
}

// The table read alone, on one session that stays logged in.
void read_1000_locations(benchmark::State &state)
{
    krsim_device device(0);
    kr::session_owner session;
    if (kr_open(HOST, PASSWORD, session.get()) != 0) {
        state.SkipWithError(kr_strerror());
        return;
    }
    for (auto _ : state) {
        if (!read_every_location(state, session.get()))
            break;
    }
}
} // namespace

// Fixed iteration counts: the local-port search of each login binds past the ports that earlier
// connections still hold (TIME_WAIT, 60 s), so a login costs more the more logins came before it
// within the last minute. Compare runs that each start with no connection of the last minute.
BENCHMARK(read_1000_locations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(login)
    ->Arg(KR_LOCAL_PORT_SEARCH)
    ->Arg(KR_LOCAL_PORT_KERNEL)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(login_and_1000_locations)
    ->Args({0, KR_LOCAL_PORT_SEARCH})
    ->Args({100, KR_LOCAL_PORT_SEARCH})
    ->Args({0, KR_LOCAL_PORT_KERNEL})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
