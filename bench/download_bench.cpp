// The filter download on loopback: a 1000-rule download through send_rules, beside the round
// trip of one small command alone, against an in-process device and against krsim.
//
//     build/bin/download_bench
//     strace -e trace=sendto,recvfrom,read,write,poll -c build/bin/download_bench
//         --benchmark_filter=download_1000_rules_inprocess/iterations:10
//
// strace without -f follows only the benchmark's own thread: the device's calls are not counted.
#include "device_frame.h"
#include "download.h"
#include "lists.h"
#include "settings.h"

#include "kr/connect.h"
#include "kr/message.h"
#include "kr/password.h"
#include "kr/session.h"

#include "wait_listening.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr int RULES = 1000;
constexpr const char *FILTER = "bench";
constexpr const char *SECRET = "bench-secret";
// Loopback addresses of the two devices, away from those the tests pick.
constexpr const char *INPROCESS_HOST = "127.254.0.1";
constexpr const char *KRSIM_HOST = "127.254.0.2";

// The same request authenticator for every download, so that krsim knows the password.
void bench_authenticator(uint8_t out[16])
{
    // The cast keeps the low eight bits, so the pattern wraps: byte 0 is 11, byte 6 is 233, and
    // byte 7 is 270 - 256 = 14.
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(i * 37 + 11);
}

uint32_t host_order(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// A device in a thread of this process that takes everything: one "s" status per message.
class inprocess_device {
  public:
    // Binds and listens before the thread starts, so a client that connects as soon as the
    // constructor returns waits in the backlog instead of being refused.
    inprocess_device()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // The benchmark library may call a benchmark function several times while it settles the
        // iteration count, and each call builds a new device on the same address and port. Without
        // this option, connections of the last call still in TIME_WAIT could make the bind fail.
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(host_order(INPROCESS_HOST));
        sin.sin_port = htons(KR_PORT);
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(listen_fd_, 8) != 0)
            throw std::runtime_error("in-process device: bind");
        thread_ = std::thread([this] { run(); });
    }
    ~inprocess_device()
    {
        // The shutdown makes the blocked accept fail, which ends run. The descriptor is closed
        // only after the join, because the thread may use it until then. The join also waits for
        // the connection being served, so the client must be finished before the device is
        // destroyed.
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }

  private:
    // Serves one connection at a time. The inner loop answers each frame with a one-byte status
    // under the frame's own type, and leaves when a read or a write does not succeed.
    void run()
    {
        for (;;) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            received_frame frame;
            const uint8_t status = KR_STATUS_OK;
            while (read_device_frame(fd, frame, -1) == frame_result::done) {
                if (!write_device_frame(fd, frame.type, &status, 1))
                    break;
            }
            close(fd);
        }
    }
    int listen_fd_ = -1;
    std::thread thread_;
};

// krsim as a child process that checks the one-time password of the benchmark's request.
class krsim_device {
  public:
    krsim_device()
    {
        uint8_t authenticator[16];
        bench_authenticator(authenticator);
        std::string hex;
        for (int i = 0; i < 16; ++i) {
            char two[3];
            snprintf(two, sizeof two, "%02x", authenticator[i]);
            hex += two;
        }
        std::string path = std::string(ORVAND_BIN_DIR) + "/krsim";
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("KRSIM_BENCH_SECRET", SECRET, 1);
            execl(path.c_str(), "krsim", "--address", KRSIM_HOST, "--secret-env", "KRSIM_BENCH_SECRET",
                  "--authenticator", hex.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready when it takes a connection.
        wait_until_listening(KRSIM_HOST, KR_PORT, "krsim from " + path);
    }
    ~krsim_device()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// A temporary configuration directory holding one filter file, and a request that names the device
// as its client. The process-wide settings point into the directory, so the object has to outlive
// the calls that use them.
struct download_setup {
    char dir[64] = "/tmp/orvand-bench-XXXXXX";
    request_record request{};

    explicit download_setup(const char *host)
    {
        if (mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp");
        std::string filters = std::string(dir) + "/filters";
        mkdir(filters.c_str(), 0700);
        FILE *file = fopen((filters + "/" + FILTER).c_str(), "w");
        fprintf(file, "# %d rules\n", RULES);
        for (int i = 0; i < RULES; ++i)
            fprintf(file, "permit 10.%d.%d.0/24 0.0.0.0/0 tcp dst eq %d\n", i / 256, i % 256, 1024 + i);
        fclose(file);
        reset_settings("download_bench");
        settings().filter_dir = dir;
        settings().log_file = "/dev/null";
        request.client_addr = host_order(host);
        memcpy(request.secret, SECRET, strlen(SECRET) + 1);
        bench_authenticator(request.authenticator);
    }
    ~download_setup()
    {
        // rmdir removes only empty directories, so the order is file, filters, then the directory
        // itself.
        std::string filters = std::string(dir) + "/filters";
        unlink((filters + "/" + FILTER).c_str());
        rmdir(filters.c_str());
        rmdir(dir);
    }
    FILE *file() const { return fopen((std::string(dir) + "/filters/" + FILTER).c_str(), "r"); }
};

void run_download(benchmark::State &state, const char *host)
{
    download_setup setup(host);
    kept_lists lists;
    for (auto _ : state) {
        if (send_rules(lists, &setup.request, setup.file(), FILTER) != 0) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.counters["rules"] = RULES;
    state.counters["per_rule"] = benchmark::Counter(static_cast<double>(state.iterations()) * RULES,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Logs in once, outside the timed loop, so that connecting and the password are not measured.
void run_round_trip(benchmark::State &state, const char *host)
{
    download_setup setup(host);
    kr::session_owner session;
    session->options = KR_PLAIN_LOGIN;
    char password[KR_PASSWORD_LENGTH + 1];
    kr_login_password(SECRET, setup.request.authenticator, password);
    if (kr_open(host, password, session.get()) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    for (auto _ : state) {
        // One command and its status: what each rule of a download costs on the wire.
        if (kr_nop(session.get()) != 0) {
            state.SkipWithError("command refused");
            break;
        }
    }
}

void download_1000_rules_inprocess(benchmark::State &state)
{
    // Declared in the caller so that it is destroyed after the setup and the session inside the
    // run function.
    inprocess_device device;
    run_download(state, INPROCESS_HOST);
}

void round_trip_inprocess(benchmark::State &state)
{
    inprocess_device device;
    run_round_trip(state, INPROCESS_HOST);
}

void download_1000_rules_krsim(benchmark::State &state)
{
    krsim_device device;
    run_download(state, KRSIM_HOST);
}

void round_trip_krsim(benchmark::State &state)
{
    krsim_device device;
    run_round_trip(state, KRSIM_HOST);
}
} // namespace

// Real time is used because the benchmark's thread mostly waits for the device, and its CPU time
// would leave that wait out.
BENCHMARK(round_trip_inprocess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(download_1000_rules_inprocess)->Unit(benchmark::kMillisecond)->UseRealTime();
// Fixed counts, for counting system calls per download with strace.
BENCHMARK(download_1000_rules_inprocess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(round_trip_krsim)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(download_1000_rules_krsim)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
