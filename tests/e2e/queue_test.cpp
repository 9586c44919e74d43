// The request queue of the real daemon: duplicates, the limit, reaping, and the client cache
// refresh at each turn of the main loop.
#include "addr.h"
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "silent_device.h"
#include "udp_peer.h"
#include "wait_until.h"

#include "kr/connect.h"
#include "proto/wire.h"

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
const std::string SECRET = "Qu3ue-s3cret";
constexpr uint32_t LISTED = (10u << 24) | 7u; // 10.0.0.7
constexpr auto NO_REPLY_WAIT = std::chrono::milliseconds(300);
// A reverse lookup for a debug line may wait out a resolver time-out or two.
constexpr auto REPLY_WAIT = std::chrono::seconds(25);
// Past the 5-second linger of a finished request, counted in whole seconds.
constexpr auto PAST_LINGER = std::chrono::milliseconds(6500);

class queue_test : public ::testing::Test {
  protected:
    queue_test() : peer_(addr_) { config_.write_list("staff", {"10.0.0.7"}); }
    ~queue_test() override
    {
        if (daemon_) {
            EXPECT_EQ(daemon_->log().find(SECRET), std::string::npos);
            if (HasFailure())
                std::cerr << "daemon log:\n" << daemon_->log();
        }
    }
    void start(const std::string &clients, const std::vector<std::string> &args = {})
    {
        config_.write_clients(clients);
        daemon_ = std::make_unique<daemon_process>(config_, args);
    }
    std::string client_line(uint32_t addr) const { return dotted(addr) + " " + SECRET + "\n"; }

    info_request_fields spec(uint8_t id)
    {
        info_request_fields s;
        s.id = id;
        s.auth = random_authenticator();
        s.filter_names = {"staff"};
        s.ip_address = LISTED;
        return s;
    }
    // True when the request was answered with a good accept.
    ::testing::AssertionResult answered(const info_request_fields &s, const udp_peer &from)
    {
        from.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(from.receive(REPLY_WAIT), CODE_INFO_ACCEPT, s.id, s.auth, SECRET);
    }
    ::testing::AssertionResult answered(uint8_t id) { return answered(spec(id), peer_); }
    // Sends and waits for the message that says why it was dropped; true when there was no reply.
    bool dropped_with(const info_request_fields &s, const udp_peer &from, const std::string &message)
    {
        int before = daemon_->count_log(message);
        from.send_to(daemon_->port(), build_request(s));
        if (!wait_for_count(message, before + 1))
            return false;
        return !from.receive(NO_REPLY_WAIT).has_value();
    }
    bool wait_for_count(const std::string &text, int count) const
    {
        return wait_until([&] { return daemon_->count_log(text) >= count; }, REPLY_WAIT);
    }
    std::string duplicate_message(int id) const
    {
        return "dropping duplicate request for id " + std::to_string(id) + " from " + dotted(addr_) + "\n";
    }

    config_dir config_;
    uint32_t addr_ = unique_loopback_addr();
    udp_peer peer_;
    std::unique_ptr<daemon_process> daemon_;
};

TEST_F(queue_test, retransmission_is_a_duplicate_until_the_linger_is_over)
{
    uint32_t other_addr = unique_loopback_addr();
    start(client_line(addr_) + client_line(other_addr));
    udp_peer other_port(addr_);
    udp_peer other_client(other_addr);

    info_request_fields first = spec(7);
    ASSERT_TRUE(answered(first, peer_));
    // The same id from the same address is a duplicate whatever its port and authenticator.
    info_request_fields again = first;
    EXPECT_TRUE(dropped_with(again, peer_, duplicate_message(7)));
    again.auth = random_authenticator();
    EXPECT_TRUE(dropped_with(again, other_port, duplicate_message(7)));
    // The same id from another address is a request of its own.
    EXPECT_TRUE(answered(spec(7), other_client));
    // Another id from the same address is too.
    EXPECT_TRUE(answered(8));

    std::this_thread::sleep_for(PAST_LINGER);
    EXPECT_TRUE(answered(spec(7), peer_));
    EXPECT_EQ(daemon_->count_log(duplicate_message(7)), 2);
}

TEST_F(queue_test, one_client_with_hanging_workers_holds_no_more_than_its_share)
{
    // -q 6: seven places, a share of three live workers per client address.
    constexpr int LIMIT = 6;
    constexpr int SHARE = 3;
    uint32_t other_addr = unique_loopback_addr();
    udp_peer other(other_addr);
    silent_device device(addr_);
    config_.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\n");
    start(client_line(addr_) + client_line(other_addr), {"-q", std::to_string(LIMIT)});

    // Every download the queue admits is accepted, and its worker then hangs on the device.
    std::vector<info_request_fields> loads;
    for (int id = 0; id <= LIMIT; ++id) {
        info_request_fields s = spec(static_cast<uint8_t>(id));
        s.filter_names = {"office"};
        s.ip_address = 0;
        loads.push_back(s);
        peer_.send_to(daemon_->port(), build_request(s));
    }
    int accepted = 0;
    while (auto reply = peer_.receive(NO_REPLY_WAIT))
        accepted += (*reply)[0] == CODE_INFO_ACCEPT ? 1 : 0;
    EXPECT_EQ(accepted, SHARE);
    // Past its share a client hears so, not that the queue is full.
    const std::string over = "; its share of " + std::to_string(SHARE) + " requests already in queue\n";
    for (int id = SHARE; id <= LIMIT; ++id)
        EXPECT_EQ(daemon_->count_log("dropping request for id " + std::to_string(id) + " from " + dotted(addr_) + over),
                  1);
    ASSERT_EQ(workers_of(daemon_->pid()).size(), static_cast<size_t>(SHARE)) << "the workers hang";

    // The first client's list questions wait for a place of its share like its downloads.
    EXPECT_TRUE(dropped_with(spec(100), peer_, "dropping request for id 100 from " + dotted(addr_) + over));

    // Another client keeps the rest of the places, up to the limit.
    for (int id = 0; id <= LIMIT - SHARE; ++id) {
        EXPECT_TRUE(answered(spec(static_cast<uint8_t>(id)), other)) << id;
        // Its own worker collected, so that only the limit can refuse its next one.
        EXPECT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).size() == SHARE; }, REPLY_WAIT));
    }
    EXPECT_TRUE(dropped_with(spec(50), other,
                             "dropping request for id 50 from " + dotted(other_addr) + "; " + std::to_string(LIMIT) +
                                 " requests already in queue\n"));
}

TEST_F(queue_test, without_workers_there_is_no_duplicate_detection)
{
    start(client_line(addr_), {"-s"});
    info_request_fields s = spec(9);
    EXPECT_TRUE(answered(s, peer_));
    EXPECT_TRUE(answered(s, peer_));
    EXPECT_EQ(daemon_->count_log("dropping"), 0);
}

TEST_F(queue_test, limit_counts_lingering_entries_and_allows_one_more)
{
    struct limit_case {
        int limit;
    };
    for (limit_case c : {limit_case{0}, limit_case{2}}) {
        SCOPED_TRACE(c.limit);
        daemon_.reset();
        start(client_line(addr_), {"-q", std::to_string(c.limit)});
        // The queue holds limit + 1 entries, finished ones still lingering.
        for (int id = 1; id <= c.limit + 1; ++id) {
            EXPECT_TRUE(answered(static_cast<uint8_t>(id)));
            // Collected, so that a worker that has answered but not yet ended never counts toward
            // the client's share of live workers (half the places): only the limit is tested.
            EXPECT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).empty(); }, REPLY_WAIT));
        }
        int id = c.limit + 2;
        std::string message = "dropping request for id " + std::to_string(id) + " from " + dotted(addr_) + "; " +
                              std::to_string(c.limit) + " requests already in queue\n";
        EXPECT_TRUE(dropped_with(spec(static_cast<uint8_t>(id)), peer_, message));
    }
}

TEST_F(queue_test, burst_leaves_no_zombie_and_every_entry_finished)
{
    start(client_line(addr_));
    constexpr int BURST = 30;
    auto run_burst = [&] {
        std::vector<info_request_fields> sent;
        for (int id = 0; id < BURST; ++id) {
            sent.push_back(spec(static_cast<uint8_t>(id)));
            peer_.send_to(daemon_->port(), build_request(sent.back()));
        }
        int good = 0;
        for (int i = 0; i < BURST; ++i) {
            auto reply = peer_.receive(REPLY_WAIT);
            if (!reply || reply->size() < 2 || (*reply)[1] >= BURST)
                break;
            const info_request_fields &s = sent[(*reply)[1]];
            good += is_signed_reply(reply, CODE_INFO_ACCEPT, s.id, s.auth, SECRET) ? 1 : 0;
        }
        return good;
    };
    ASSERT_EQ(run_burst(), BURST);

    // Every worker is collected: no child of the daemon is left, a zombie least of all.
    wait_until([&] { return workers_of(daemon_->pid()).empty(); }, REPLY_WAIT);
    for (const child_info &child : workers_of(daemon_->pid()))
        ADD_FAILURE() << "child " << child.pid << " in state " << child.state;

    // Every entry was marked finished when its worker ended, so after the linger the same ids
    // are new requests again; an entry missed by the reaper would still catch its duplicate.
    std::this_thread::sleep_for(PAST_LINGER);
    EXPECT_EQ(run_burst(), BURST);
    EXPECT_EQ(daemon_->count_log("dropping"), 0);
    EXPECT_EQ(daemon_->count_log("unresponsive"), 0);
}

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

class queue_test_refresh : public queue_test, public ::testing::WithParamInterface<mode> {
  protected:
    std::string not_found(uint32_t addr) const
    {
        return "info-request from unknown client " + std::string(addr_to_hostname(addr)) + " ignored";
    }
};

TEST_P(queue_test_refresh, hangup_makes_the_refresh_run_at_once)
{
    uint32_t newcomer_addr = unique_loopback_addr();
    udp_peer newcomer(newcomer_addr);
    start(client_line(addr_), GetParam().args);
    ASSERT_TRUE(daemon_->wait_for_log("updated client cache with 1 clients\n"));

    config_.write_clients(client_line(addr_) + client_line(newcomer_addr));
    daemon_->process().signal(SIGHUP);
    ASSERT_TRUE(daemon_->wait_for_log("updated client cache with 2 clients\n", REPLY_WAIT));
    EXPECT_TRUE(answered(spec(1), newcomer));
}

TEST_P(queue_test_refresh, edit_is_compiled_at_the_next_turn)
{
    uint32_t newcomer_addr = unique_loopback_addr();
    udp_peer newcomer(newcomer_addr);
    start(client_line(addr_), GetParam().args);
    EXPECT_TRUE(dropped_with(spec(1), newcomer, not_found(newcomer_addr)));

    config_.write_clients(client_line(addr_) + client_line(newcomer_addr));
    if (GetParam().args.empty()) {
        // A worker may look the sender up while the main process already refreshes, so any
        // datagram serves to start the next turn.
        EXPECT_TRUE(answered(2));
    } else {
        // The datagram that ends the wait is handled with the cache of its own turn.
        EXPECT_TRUE(dropped_with(spec(2), newcomer, not_found(newcomer_addr)));
    }
    EXPECT_TRUE(daemon_->wait_for_log("updated client cache with 2 clients\n", REPLY_WAIT));
    EXPECT_TRUE(answered(spec(3), newcomer));
}

INSTANTIATE_TEST_SUITE_P(queue_test, queue_test_refresh,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(queue_test, duplicate_client_line_is_reported_once_per_version_of_the_file)
{
    uint32_t third_addr = unique_loopback_addr();
    const std::string message = "could not cache client datum for host " + dotted(addr_) + "\n";
    // -s: no worker ends, so a turn is exactly one datagram.
    start(client_line(addr_) + dotted(addr_) + " other-secret\n", {"-s"});
    ASSERT_TRUE(wait_for_count(message, 1));
    for (int id = 1; id <= 3; ++id) {
        // The first line's record stays, and the turns do not compile the file again.
        EXPECT_TRUE(answered(static_cast<uint8_t>(id)));
    }
    EXPECT_EQ(daemon_->count_log(message), 1);

    config_.write_clients(client_line(addr_) + client_line(third_addr));
    EXPECT_TRUE(answered(4));
    EXPECT_TRUE(daemon_->wait_for_log("updated client cache with 2 clients\n", REPLY_WAIT));
    EXPECT_TRUE(answered(5));
    EXPECT_TRUE(answered(6));
    EXPECT_EQ(daemon_->count_log(message), 1);
    EXPECT_EQ(daemon_->count_log("updated client cache with 2 clients\n"), 1);
}
} // namespace
