// The daemon under load: many requests from many addresses, every reply checked, and the
// configuration changing under it (the clients file replaced and rewritten in place, the cache
// files deleted, the directory made unwritable, a list imported anew), with clients present
// before and after never refused.
#include "config/dbm.h"
#include "config_dir.h"
#include "daemon_process.h"
#include "dead_resolver.h"
#include "info_exchange.h"
#include "loopback.h"
#include "packet.h"
#include "proc_watch.h"
#include "process.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
const std::string SECRET = "L0ad-s3cret";
const std::string LIST = "staff";
constexpr uint32_t IN_LIST = (10u << 24) | 7u;     // 10.0.0.7
constexpr uint32_t NOT_IN_LIST = (10u << 24) | 8u; // 10.0.0.8
constexpr uint32_t LATER_IN_LIST = (10u << 24) | 9u;
constexpr auto FIRST_REPLY_WAIT = std::chrono::seconds(20);

#ifdef ORVAND_SANITIZED_BUILD
constexpr int LOAD_REQUESTS = 5000;
constexpr long LOAD_MEMORY_GROWTH_KB = 16 * 1024;
#else
constexpr int LOAD_REQUESTS = 20000;
constexpr long LOAD_MEMORY_GROWTH_KB = 1024;
#endif

std::string client_lines(const std::vector<uint32_t> &addrs)
{
    std::string text;
    for (uint32_t addr : addrs)
        text += dotted(addr) + " " + SECRET + "\n";
    return text;
}

// Clients that ask list questions, each with one question outstanding at a time, and check every
// reply: its code for the address asked about, its id and its authenticator.
class question_load {
  public:
    question_load(uint16_t daemon_port, const std::vector<uint32_t> &addrs) : port_(daemon_port)
    {
        for (uint32_t addr : addrs)
            clients_.push_back(std::make_unique<client>(addr));
    }

    // One question from each client, each allowed a long wait: the first may cost a lookup of the
    // client's name.
    bool warm_up()
    {
        // All at once: in worker processes the lookups wait side by side.
        for (auto &c : clients_)
            ask(*c);
        for (auto &c : clients_)
            if (!check(*c, c->peer.receive(FIRST_REPLY_WAIT)))
                return false;
        return true;
    }

    // Runs until total replies have been checked or stop is set: false at the first request that
    // went unanswered within reply_wait or was answered wrongly (why() says which).
    bool run(int total, std::chrono::milliseconds reply_wait, const std::atomic<bool> *stop = nullptr,
             const std::function<void()> &between = {})
    {
        std::vector<pollfd> ready(clients_.size());
        int asked = answered_;
        const int goal = total;
        auto stopping = [&] { return stop != nullptr && *stop; };
        while ((answered_ < goal && !stopping()) || any_outstanding()) {
            auto now = std::chrono::steady_clock::now();
            // A client asks again no sooner than ASK_INTERVAL after its last question, so that its
            // 256 ids come round only after their requests have left the queue.
            for (auto &c : clients_) {
                if (!c->outstanding && asked < goal && !stopping() && now - c->asked >= ASK_INTERVAL) {
                    ask(*c);
                    ++asked;
                }
            }
            for (size_t i = 0; i < clients_.size(); ++i)
                ready[i] = {clients_[i]->fd(), POLLIN, 0};
            poll(ready.data(), ready.size(), 5);
            now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < clients_.size(); ++i) {
                client &c = *clients_[i];
                if (ready[i].revents & POLLIN) {
                    if (!check(c, c.peer.receive(std::chrono::milliseconds(0))))
                        return false;
                } else if (c.outstanding && now - c.asked > reply_wait) {
                    why_ = "no reply within " + std::to_string(reply_wait.count()) + " ms to " + dotted(c.peer.addr()) +
                           " id " + std::to_string(c.spec.id);
                    return false;
                }
            }
            if (between)
                between();
        }
        return true;
    }
    int answered() const { return answered_; }
    const std::string &why() const { return why_; }
    void set_question_address(uint32_t addr, int expected_code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        address_ = addr;
        expected_code_ = expected_code;
    }

  private:
    static constexpr std::chrono::milliseconds ASK_INTERVAL{25};
    bool any_outstanding() const
    {
        for (const auto &c : clients_)
            if (c->outstanding)
                return true;
        return false;
    }
    struct client {
        explicit client(uint32_t addr) : peer(addr) {}
        int fd() const { return peer.descriptor(); }
        udp_peer peer;
        info_request_fields spec;
        int expected = 0;
        uint8_t next_id = 0;
        bool outstanding = false;
        std::chrono::steady_clock::time_point asked;
    };
    void ask(client &c)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        c.spec.id = c.next_id++;
        c.spec.auth = random_authenticator();
        c.spec.filter_names = {LIST};
        c.spec.ip_address = address_;
        c.expected = expected_code_;
        c.peer.send_to(port_, build_request(c.spec));
        c.outstanding = true;
        c.asked = std::chrono::steady_clock::now();
    }
    bool check(client &c, const std::optional<bytes> &reply)
    {
        c.outstanding = false;
        ::testing::AssertionResult good = is_signed_reply(reply, c.expected, c.spec.id, c.spec.auth, SECRET);
        if (!good) {
            why_ = dotted(c.peer.addr()) + " id " + std::to_string(c.spec.id) + ": " + good.message();
            return false;
        }
        ++answered_;
        return true;
    }

    uint16_t port_;
    std::vector<std::unique_ptr<client>> clients_;
    int answered_ = 0;
    std::string why_;
    std::mutex mutex_;
    uint32_t address_ = IN_LIST;
    int expected_code_ = CODE_INFO_ACCEPT;
};

bool wait_for_no_workers(int pid)
{
    for (int i = 0; i < 3000; ++i) {
        if (workers_of(pid).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(load, twenty_thousand_requests_from_many_addresses_each_answered_and_nothing_left_behind)
{
    config_dir config;
    config.write_list(LIST, {dotted(IN_LIST)});
    std::vector<uint32_t> addrs;
    for (int i = 0; i < 64; ++i)
        addrs.push_back(unique_loopback_addr());
    config.write_clients(client_lines(addrs));
    dead_resolver resolver;
    small_sanitizer_quarantine_for_children();
    // Finished requests linger five seconds in the queue: room for all of them at this rate.
    daemon_process daemon(config, {"-q", "20000"}, resolver.available() ? resolver.resolv_conf() : "");
    if (!descriptors_visible(daemon.pid()))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    question_load load(daemon.port(), addrs);
    ASSERT_TRUE(load.warm_up()) << load.why();
    ASSERT_TRUE(wait_for_no_workers(daemon.pid()));
    // The names of the clients, looked up in the background, are over before the descriptors are
    // counted: the lookups' socket would be gone by the end.
    if (resolver.available())
        resolver.answer_no_such_name();
    ASSERT_TRUE(wait_for_one_socket(daemon.pid(), std::chrono::seconds(30)));
    const std::vector<std::string> descriptors_before = descriptor_targets(daemon.pid());
    const long memory_before = resident_kb(daemon.pid());

    int most_workers = 0, polls = 0;
    auto sample = [&] {
        if (++polls % 50 == 0)
            most_workers = std::max(most_workers, static_cast<int>(workers_of(daemon.pid()).size()));
    };
    auto began = std::chrono::steady_clock::now();
    // In two halves: the first fills the queue with lingering requests and the heap with what a
    // daemon under this load holds; the second must not add to it.
    ASSERT_TRUE(load.run(LOAD_REQUESTS / 2, std::chrono::seconds(10), nullptr, sample))
        << load.why() << " after " << load.answered() << " replies";
    ASSERT_TRUE(wait_for_no_workers(daemon.pid()));
    const long memory_half = resident_kb(daemon.pid());
    ASSERT_TRUE(load.run(LOAD_REQUESTS, std::chrono::seconds(10), nullptr, sample))
        << load.why() << " after " << load.answered() << " replies";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(load.answered(), LOAD_REQUESTS);
    ASSERT_TRUE(wait_for_no_workers(daemon.pid()));
    EXPECT_TRUE(wait_for_one_socket(daemon.pid(), std::chrono::seconds(30)));
    EXPECT_EQ(count_zombies(workers_of(daemon.pid())), 0);
    EXPECT_EQ(descriptor_targets(daemon.pid()), descriptors_before);
    const long memory_after = resident_kb(daemon.pid());
    EXPECT_LE(memory_after - memory_half, LOAD_MEMORY_GROWTH_KB) << memory_half << " kB after the first half";
    EXPECT_EQ(daemon.count_log("dropping"), 0);
    std::cout << "[ figures  ] " << load.answered() << " requests from " << addrs.size()
              << " addresses answered and verified in " << seconds << " s, at most " << most_workers
              << " workers seen alive, no zombie, descriptors " << descriptors_before.size()
              << " before and after, memory " << memory_before << " kB before, " << memory_half << " kB after half, "
              << memory_after << " kB after all\n";
}

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

// Makes the configuration directory unwritable for the daemon for as long as it lives: by its
// mode, which binds the daemon when it is not root or runs isolated (without root's override of
// file modes).
class unwritable_directory {
  public:
    unwritable_directory(const std::string &dir, bool binds_the_daemon) : dir_(dir)
    {
        done_ = binds_the_daemon && chmod(dir.c_str(), 0500) == 0;
    }
    ~unwritable_directory()
    {
        if (done_)
            chmod(dir_.c_str(), 0700);
    }
    bool done() const { return done_; }

  private:
    std::string dir_;
    bool done_ = false;
};

class config_faults : public ::testing::TestWithParam<mode> {};

TEST_P(config_faults, clients_present_before_and_after_are_never_refused)
{
    config_dir config;
    config.write_list(LIST, {dotted(IN_LIST), dotted(NOT_IN_LIST)});
    std::vector<uint32_t> stable;
    for (int i = 0; i < 4; ++i)
        stable.push_back(unique_loopback_addr());
    const uint32_t leaving = unique_loopback_addr(), arriving = unique_loopback_addr();
    std::vector<uint32_t> before = stable;
    before.push_back(leaving);
    config.write_clients(client_lines(before));
    dead_resolver resolver;
    // Room in the queue for every finished request lingering its five seconds.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"-q", "5000"});
    daemon_process daemon(config, args, resolver.available() ? resolver.resolv_conf() : "");
    question_load load(daemon.port(), stable);
    ASSERT_TRUE(load.warm_up()) << load.why();

    // The stable clients ask all along, each answered within two seconds; the faults come meanwhile.
    std::atomic<bool> stop{false};
    bool load_ok = true;
    std::thread asking([&] { load_ok = load.run(1 << 30, std::chrono::seconds(2), &stop); });
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); };
    // Asks every half second until a reply to any of the questions comes; false after tries.
    auto answered_by = [&](uint32_t addr, int tries) {
        udp_peer peer(addr);
        std::vector<info_request_fields> sent;
        for (int i = 0; i < tries; ++i) {
            info_request_fields s;
            s.id = static_cast<uint8_t>(i);
            s.auth = random_authenticator();
            s.filter_names = {LIST};
            s.ip_address = IN_LIST;
            peer.send_to(daemon.port(), build_request(s));
            sent.push_back(s);
            std::optional<bytes> reply = peer.receive(std::chrono::milliseconds(500));
            if (reply && reply->size() > 1 && (*reply)[1] < sent.size()) {
                const info_request_fields &asked = sent[(*reply)[1]];
                return static_cast<bool>(is_signed_reply(reply, CODE_INFO_ACCEPT, asked.id, asked.auth, SECRET));
            }
        }
        return false;
    };
    int faults = 0;

    // 1. Replaced by rename: one client leaves, one arrives.
    std::vector<uint32_t> after = stable;
    after.push_back(arriving);
    config.write_clients(client_lines(after));
    ++faults;
    EXPECT_TRUE(answered_by(arriving, 20)) << "the new client is served once the file is compiled";
    EXPECT_FALSE(answered_by(leaving, 2)) << "the removed client is not";
    pause();

    // 2. Rewritten in place, slowly: empty for a moment, then half written, then whole. The
    // moments are short beside the second the daemon waits for a file to be left alone: a test
    // thread held up for the rest of that second on a busy machine would leave it empty that long,
    // and an empty file left alone is the operator's to be compiled.
    {
        std::string path = config.file("clients");
        std::string text = client_lines(after);
        std::ofstream out(path, std::ios::trunc);
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out << text.substr(0, text.size() / 2);
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out << text.substr(text.size() / 2);
    }
    ++faults;
    pause();

    // 3. The cache files deleted. The next step locks the directory, which would keep the cache
    // from being rebuilt: it begins only once the rebuild is done.
    ASSERT_GE(dbm_remove_files(config.file("clcache").c_str()), 1);
    ++faults;
    EXPECT_TRUE(wait_until([&] { return dbm_exists(config.file("clcache").c_str()); }, std::chrono::seconds(10)))
        << "rebuilt from the clients file";
    pause();

    // 4. The directory unwritable while the clients file changes: the old cache goes on serving.
    {
        unwritable_directory locked(config.path(), geteuid() != 0 || resolver.available());
        if (locked.done()) {
            config.write_clients(client_lines(after) + "# changed while the directory was read-only\n");
            ++faults;
            pause();
            EXPECT_GE(daemon.count_log("Error: could not create temporary client cache file"), 1);
        }
    }
    pause();

    // 5. The list replaced by orvand-list import: an address in the old and the new list stays in.
    std::string source = config.dir().write("new-staff", dotted(IN_LIST) + "\n" + dotted(LATER_IN_LIST) + "\n");
    run_result imported = run_program("orvand-list", {"-d", config.path(), "import", LIST, source});
    EXPECT_EQ(imported.status, 0) << imported.err;
    ++faults;
    pause();

    stop = true;
    asking.join();
    EXPECT_TRUE(load_ok) << load.why() << " after " << load.answered() << " replies";
    if (::testing::Test::HasFailure())
        std::cerr << "daemon log:\n" << daemon.log();
    EXPECT_TRUE(daemon.process().running());
    std::cout << "[ figures  ] " << GetParam().name << ": " << faults << " configuration faults, " << load.answered()
              << " requests of clients in both files answered meanwhile, none refused\n";
}

INSTANTIATE_TEST_SUITE_P(modes, config_faults,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });
} // namespace
