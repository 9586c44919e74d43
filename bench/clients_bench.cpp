// The client registry at scale: compiling a clients file of 10,000 and 100,000 lines into the
// client cache, and looking a sender up in it, through the daemon's own code.
//
//     build/bin/clients_bench
#include "clients.h"
#include "settings.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {
constexpr const char *SECRET = "bench-secret";

// A configuration directory with a clients file of n loopback clients, removed at the end.
class clients_dir {
  public:
    explicit clients_dir(int n)
    {
        if (mkdtemp(dir_) == nullptr)
            abort();
        FILE *file = fopen((std::string(dir_) + "/clients").c_str(), "w");
        fprintf(file, "# %d clients\n", n);
        for (int i = 0; i < n; ++i) {
            // 127.30.0.1 on, leaving out .0 and .255.
            unsigned at = i / 254, last = i % 254 + 1;
            char address[32];
            snprintf(address, sizeof address, "127.%u.%u.%u", 30 + at / 256, at % 256, last);
            fprintf(file, "%s %s\n", address, SECRET);
            addresses_.push_back(static_cast<uint32_t>(127u << 24 | (30 + at / 256) << 16 | (at % 256) << 8 | last));
        }
        fclose(file);
        // A clients file younger than a second is left alone by the refresh (it may still be being
        // written): date it back, so that every compile measured is a whole one.
        struct utimbuf old_enough {
            time(nullptr) - 10, time(nullptr) - 10
        };
        utime((std::string(dir_) + "/clients").c_str(), &old_enough);
        reset_settings("clients_bench");
        settings().filter_dir = dir_;
        settings().log_file = "/dev/null";
    }
    ~clients_dir()
    {
        for (const char *name : {"/clients", "/clcache.pag", "/clcache.dir", "/clcache.db"})
            unlink((std::string(dir_) + name).c_str());
        rmdir(dir_);
    }
    const std::vector<uint32_t> &addresses() const { return addresses_; }

  private:
    char dir_[64] = "/tmp/orvand-clients-bench-XXXXXX";
    std::vector<uint32_t> addresses_;
};

void compile_clients(benchmark::State &state)
{
    clients_dir dir(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A registry of its own each time, as in a process that has just started.
        client_registry clients(nullptr, nullptr, nullptr);
        if (clients.update() != 0) {
            state.SkipWithError("the clients file did not compile");
            break;
        }
    }
    state.counters["clients"] = static_cast<double>(state.range(0));
}

// A lookup of a registered sender, spread over the whole cache so that no one page stays hot.
void lookup_client_at(benchmark::State &state)
{
    clients_dir dir(static_cast<int>(state.range(0)));
    client_registry clients(nullptr, nullptr, nullptr);
    if (clients.update() != 0) {
        state.SkipWithError("the clients file did not compile");
        return;
    }
    const auto &addresses = dir.addresses();
    size_t at = 0;
    char secret[CLIENT_SECRET_BUFFER];
    char name[CLIENT_NAME_BUFFER];
    for (auto _ : state) {
        if (clients.lookup_client(addresses[at], secret, name) != 0) {
            state.SkipWithError("a registered client was not found");
            break;
        }
        at = (at + 7919) % addresses.size();
    }
}
} // namespace

BENCHMARK(compile_clients)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(lookup_client_at)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
