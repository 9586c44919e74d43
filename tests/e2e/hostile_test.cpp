// Hostile senders against the real daemon: malformed datagrams and strangers are never
// answered, never make it wait on the resolver, cannot flood its log, and do not keep it from
// answering its clients, in worker processes and with -s.
#include "config_dir.h"
#include "daemon_process.h"
#include "dead_resolver.h"
#include "hostile.h"
#include "info_exchange.h"
#include "loopback.h"
#include "packet.h"
#include "proc_watch.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <random>
#include <thread>

namespace {
const std::string SECRET = "H0stile-s3cret";
const std::string LIST = "staff";
constexpr uint32_t IN_LIST = (10u << 24) | 7u;       // 10.0.0.7
constexpr uint32_t NOT_IN_LIST = (10u << 24) | 8u;   // 10.0.0.8
constexpr auto REPLY_WAIT = std::chrono::seconds(1); // every valid request is answered within it
// The first request of a client may wait out the resolver once (one lookup).
constexpr auto FIRST_REPLY_WAIT = std::chrono::seconds(20);
constexpr auto NO_REPLY_WAIT = std::chrono::milliseconds(200);

// Lines of the text that hold any of the needles.
int count_lines_with(const std::string &text, const std::vector<std::string> &needles)
{
    int lines = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        for (const std::string &needle : needles) {
            if (line.find(needle) != std::string::npos) {
                ++lines;
                break;
            }
        }
        start = end + 1;
    }
    return lines;
}

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

class hostile : public ::testing::TestWithParam<mode> {
  protected:
    hostile() : client_(client_addr_), stranger_(stranger_addr_) { config_.write_list(LIST, {dotted(IN_LIST)}); }
    ~hostile() override
    {
        if (daemon_ && HasFailure()) {
            std::string log = daemon_->log();
            std::cerr << "daemon log (last 4000 bytes):\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
    }
    // Starts the daemon, with the resolver that never answers when the machine can make one.
    void start(const std::vector<std::string> &args = {})
    {
        config_.write_clients(dotted(client_addr_) + " " + SECRET + "\n");
        std::vector<std::string> all = GetParam().args;
        all.insert(all.end(), args.begin(), args.end());
        daemon_ = std::make_unique<daemon_process>(config_, all, resolver_.available() ? resolver_.resolv_conf() : "");
    }
    info_request_fields question(uint32_t address)
    {
        info_request_fields s;
        s.id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {LIST};
        s.ip_address = address;
        return s;
    }
    // A list question from the client, answered correctly within the wait.
    ::testing::AssertionResult answered(std::chrono::milliseconds wait = REPLY_WAIT)
    {
        return answered_from(client_, next_id_, wait);
    }
    ::testing::AssertionResult answered_from(const udp_peer &from, uint8_t &id,
                                             std::chrono::milliseconds wait = REPLY_WAIT)
    {
        bool listed = id % 2 == 0;
        info_request_fields s = question(listed ? IN_LIST : NOT_IN_LIST);
        s.id = id++;
        from.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(from.receive(wait), listed ? CODE_INFO_ACCEPT : CODE_INFO_REJECT, s.id, s.auth, SECRET);
    }

    // No worker left running (in fork mode); false after the bounded wait.
    bool wait_for_workers_to_end()
    {
        for (int i = 0; i < 2000; ++i) {
            if (workers_of(daemon_->pid()).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    dead_resolver resolver_;
    config_dir config_;
    uint32_t client_addr_ = unique_loopback_addr();
    uint32_t stranger_addr_ = unique_loopback_addr();
    udp_peer client_;
    udp_peer stranger_;
    std::unique_ptr<daemon_process> daemon_;
    uint8_t next_id_ = 0;
};

TEST_P(hostile, strangers_never_make_the_daemon_wait_on_the_resolver)
{
    if (!resolver_.available())
        GTEST_SKIP() << resolver_.why_not();
    start();
    // The client's first question may cost the one lookup of its name.
    ASSERT_TRUE(answered(FIRST_REPLY_WAIT));
    hostile_generator generate(1);
    for (int round = 0; round < 3; ++round) {
        // A well-formed request of a stranger, of both kinds (first, while its messages are written).
        info_request_fields s = question(IN_LIST);
        stranger_.send_to(daemon_->port(), build_request(s));
        s.ip_address = 0;
        stranger_.send_to(daemon_->port(), build_request(s));
        for (int k = 0; k < static_cast<int>(hostile_kind::count_of_kinds); ++k) {
            auto kind = static_cast<hostile_kind>(k);
            stranger_.send_to(daemon_->port(), generate.make(kind, LIST));
            // The client's own malformed datagrams are dropped without a lookup too.
            client_.send_to(daemon_->port(), generate.make(kind, LIST));
        }
        ASSERT_TRUE(answered()) << "round " << round;
    }
    EXPECT_FALSE(stranger_.receive(NO_REPLY_WAIT).has_value());
    EXPECT_TRUE(daemon_->wait_for_log("info-request from unknown client " + dotted(stranger_addr_)));
    EXPECT_EQ(resolver_.reverse_queries(stranger_addr_), 0);
    // However many questions, the client's name is looked up once in the period.
    EXPECT_LE(resolver_.reverse_queries(client_addr_), 1);
}

TEST_P(hostile, malformed_datagrams_cannot_flood_the_log)
{
    start();
    ASSERT_TRUE(answered(FIRST_REPLY_WAIT));
    // Each of these writes a message (and in debug mode a trace line) per datagram without a limit.
    const hostile_kind noisy[] = {hostile_kind::length_over, hostile_kind::over_buffer, hostile_kind::unknown_code};
    constexpr int PER_KIND = 100;
    hostile_generator generate(2);
    for (hostile_kind kind : noisy)
        for (int i = 0; i < PER_KIND; ++i)
            stranger_.send_to(daemon_->port(), generate.make(kind, LIST));
    ASSERT_TRUE(wait_for_empty_receive_queue(daemon_->port(), std::chrono::seconds(20)));
    ASSERT_TRUE(answered());
    // Its lines name it by its dotted address, or in the parser's trace by its address in hex.
    char hex[16];
    snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(stranger_addr_));
    int lines = count_lines_with(daemon_->log(), {dotted(stranger_addr_), std::string("host ") + hex + " "});
    EXPECT_LE(lines, static_cast<int>(10)) << "of " << 3 * PER_KIND << " datagrams";
    EXPECT_GE(daemon_->count_log("claimed length"), 1) << "the first ones are written in full";
    // The client is never limited.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(answered()) << i;
    EXPECT_GE(daemon_->count_log("IP address 10.0.0.7 found in list staff"), 10);
}

TEST_P(hostile, strangers_take_no_queue_slot_and_no_worker)
{
    // Two slots: before their check moved into the main process, strangers' requests took them
    // all, lingering for five seconds each.
    start({"-q", "2"});
    ASSERT_TRUE(answered(FIRST_REPLY_WAIT));
    constexpr int STRANGER_REQUESTS = 60;
    for (int i = 0; i < STRANGER_REQUESTS; ++i) {
        info_request_fields s = question(i % 2 == 0 ? IN_LIST : 0);
        stranger_.send_to(daemon_->port(), build_request(s));
    }
    ASSERT_TRUE(wait_for_empty_receive_queue(daemon_->port(), std::chrono::seconds(20)));
    EXPECT_TRUE(workers_of(daemon_->pid()).size() <= 1) << "no worker for a stranger";
    for (int i = 0; i < 2; ++i) {
        // The client's last worker collected first: with two slots its share of live workers is
        // one, and only the strangers' effect is tested here.
        EXPECT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).empty(); }, FIRST_REPLY_WAIT));
        EXPECT_TRUE(answered()) << i;
    }
    EXPECT_EQ(daemon_->count_log("already in queue"), 0);
    EXPECT_FALSE(stranger_.receive(NO_REPLY_WAIT).has_value());
    // Refused in the main process, with the handler's message, and only a few of them written:
    // ten datagrams a minute, each with its lookup's message and its reason.
    EXPECT_GE(daemon_->count_log("info-request from unknown client " + dotted(stranger_addr_) + " ignored"), 1);
    EXPECT_LE(daemon_->count_log("info-request from unknown client " + dotted(stranger_addr_) + " ignored"), 10);
    EXPECT_LE(daemon_->count_log("client " + dotted(stranger_addr_) + " not found in client cache"), 10);
}

#ifdef ORVAND_SANITIZED_BUILD
// The sanitizers make the daemon several times slower and keep freed memory in quarantine.
constexpr int BARRAGE_DATAGRAMS = 25000;
constexpr long MEMORY_GROWTH_KB = 16 * 1024;
#else
constexpr int BARRAGE_DATAGRAMS = 100000;
constexpr long MEMORY_GROWTH_KB = 2 * 1024;
#endif
constexpr int BARRAGE_BURST = 100;  // hostile datagrams between two valid requests
constexpr int BARRAGE_WARM_UP = 50; // rounds before descriptors and memory are taken

TEST_P(hostile, barrage_of_hostile_datagrams_leaves_the_clients_served_and_nothing_behind)
{
    // Retransmissions never happen here, and finished requests linger five seconds each: room for
    // all of them, so that only the hostile datagrams are ever refused.
    small_sanitizer_quarantine_for_children();
    start({"-q", "5000"});
    if (!descriptors_visible(daemon_->pid()))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    ASSERT_TRUE(answered(FIRST_REPLY_WAIT));

    // Senders of hostile datagrams: two registered clients and six strangers, each its own socket.
    // The valid requests come from eight clients in turn, so that an id comes round again only
    // after its request's five seconds in the queue are over.
    const uint32_t registered[] = {unique_loopback_addr(), unique_loopback_addr()};
    std::string clients = dotted(client_addr_) + " " + SECRET + "\n" + dotted(registered[0]) + " " + SECRET + "\n" +
                          dotted(registered[1]) + " other-s3cret\n";
    std::vector<std::unique_ptr<udp_peer>> askers;
    std::vector<uint8_t> asker_ids(8, 0);
    for (int i = 0; i < 8; ++i) {
        askers.push_back(std::make_unique<udp_peer>(unique_loopback_addr()));
        clients += dotted(askers.back()->addr()) + " " + SECRET + "\n";
    }
    config_.write_clients(clients);
    std::vector<std::unique_ptr<udp_peer>> senders;
    for (uint32_t addr : registered)
        senders.push_back(std::make_unique<udp_peer>(addr));
    std::vector<uint32_t> strangers;
    for (int i = 0; i < 6; ++i) {
        strangers.push_back(unique_loopback_addr());
        senders.push_back(std::make_unique<udp_peer>(strangers.back()));
    }
    // The new clients file is compiled once it is left alone, in the background; the old client
    // is served meanwhile.
    ASSERT_TRUE(answered(FIRST_REPLY_WAIT));
    ASSERT_TRUE(daemon_->wait_for_log("updated client cache with 11 clients\n", FIRST_REPLY_WAIT));
    // Each asker's first question may cost the one lookup of its name.
    for (size_t i = 0; i < askers.size(); ++i)
        ASSERT_TRUE(answered_from(*askers[i], asker_ids[i], FIRST_REPLY_WAIT)) << i;

    hostile_generator generate(GetParam().args.empty() ? 11 : 12);
    std::mt19937 pick_sender(7);
    const int rounds = BARRAGE_DATAGRAMS / BARRAGE_BURST;
    int sent = 0, valid = 0, lost_by_kernel = 0;
    long slowest_ms = 0;
    std::vector<int> per_kind(static_cast<size_t>(hostile_kind::count_of_kinds), 0);
    std::vector<std::string> descriptors_before;
    long memory_before = 0;
    const long drops_before = udp_receive_queue(daemon_->port()).drops;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < BARRAGE_BURST; ++i) {
            hostile_kind kind = generate.pick();
            senders[pick_sender() % senders.size()]->send_to(daemon_->port(), generate.make(kind, LIST));
            ++per_kind[static_cast<size_t>(kind)];
            ++sent;
        }
        // The valid request goes out once the daemon has taken every datagram before it, so that
        // the socket never overflows onto it; then it must be answered within the second.
        ASSERT_TRUE(wait_for_empty_receive_queue(daemon_->port(), std::chrono::seconds(30))) << "round " << round;
        auto asked = std::chrono::steady_clock::now();
        size_t asker = static_cast<size_t>(round) % askers.size();
        const long drops = udp_receive_queue(daemon_->port()).drops;
        ::testing::AssertionResult reply = answered_from(*askers[asker], asker_ids[asker]);
        // A request the kernel dropped before the daemon could see it (a machine short of socket
        // memory) says nothing about the daemon: it is asked once more, and counted.
        if (!reply && udp_receive_queue(daemon_->port()).drops > drops) {
            ++lost_by_kernel;
            reply = answered_from(*askers[asker], asker_ids[asker]);
        }
        ASSERT_TRUE(reply) << "round " << round;
        ++valid;
        slowest_ms = std::max<long>(
            slowest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
        if (round == BARRAGE_WARM_UP) {
            ASSERT_TRUE(wait_for_workers_to_end());
            // The askers' names, looked up in the background, are over before the descriptors
            // are counted: the lookups' socket would be gone by the end.
            if (resolver_.available())
                resolver_.answer_no_such_name();
            ASSERT_TRUE(wait_for_one_socket(daemon_->pid(), std::chrono::seconds(30)));
            descriptors_before = descriptor_targets(daemon_->pid());
            memory_before = resident_kb(daemon_->pid());
        }
    }
    ASSERT_TRUE(wait_for_workers_to_end());
    EXPECT_TRUE(wait_for_one_socket(daemon_->pid(), std::chrono::seconds(30)));
    EXPECT_TRUE(daemon_->process().running());
    EXPECT_EQ(descriptor_targets(daemon_->pid()), descriptors_before);
    EXPECT_EQ(count_zombies(workers_of(daemon_->pid())), 0);
    const long memory_after = resident_kb(daemon_->pid());
    EXPECT_LE(memory_after - memory_before, MEMORY_GROWTH_KB) << memory_before << " kB before";
    // Nothing hostile was ever answered, whoever sent it.
    int answered_hostile = 0;
    for (const auto &sender : senders)
        while (sender->receive(std::chrono::milliseconds(1)).has_value())
            ++answered_hostile;
    EXPECT_EQ(answered_hostile, 0);
    for (size_t k = 0; k < per_kind.size(); ++k)
        EXPECT_GT(per_kind[k], 0) << hostile_kind_name(static_cast<hostile_kind>(k));
    int stranger_waits = 0;
    if (resolver_.available()) {
        for (uint32_t stranger : strangers)
            stranger_waits += resolver_.reverse_queries(stranger);
        EXPECT_EQ(stranger_waits, 0);
        for (uint32_t addr : registered)
            EXPECT_LE(resolver_.reverse_queries(addr), 1) << dotted(addr);
    }
    std::cout << "[ figures  ] " << GetParam().name << ": " << sent << " hostile datagrams of " << per_kind.size()
              << " kinds from " << senders.size() << " senders, " << valid << " valid requests answered (slowest "
              << slowest_ms << " ms), " << udp_receive_queue(daemon_->port()).drops - drops_before
              << " dropped by the kernel (" << lost_by_kernel
              << " of them valid, asked again), resolver waits for strangers "
              << (resolver_.available() ? std::to_string(stranger_waits) : std::string("(no private resolver)"))
              << ", descriptors " << descriptors_before.size() << " before and after, memory " << memory_before
              << " kB -> " << memory_after << " kB\n";
}

INSTANTIATE_TEST_SUITE_P(modes, hostile, ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });
} // namespace
