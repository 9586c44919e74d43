// A name server that never answers, against the real daemon on 127.0.0.0/8 in each mode: no
// request waits on it. Registered clients' first questions are answered at once while the lookups
// of their names hang, their messages show the dotted address until a name is known and the name
// once it is, and host names in the clients file leave the old cache serving until their lookups
// end. Each test failed before the lookups moved to the background.
#include "config_dir.h"
#include "daemon_process.h"
#include "dead_resolver.h"
#include "info_exchange.h"
#include "loopback.h"
#include "process.h"
#include "scrape.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
using namespace std::chrono_literals;

const std::string SECRET = "Qu1et-s3cret";
const std::string LIST = "staff";
const uint32_t IN_LIST = (10u << 24) | 7u; // 10.0.0.7
// Well below the 5 seconds of a name server's first try: an answer that waited on a lookup would
// come after it.
constexpr auto REPLY_WAIT = 2s;
constexpr int CLIENTS = 12;

// The resolver's own time-outs made short: a lookup of a silent name server fails after 3 s.
const std::string SHORT_LOOKUPS = "RES_OPTIONS=timeout:1 attempts:1";

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

class silent_resolver : public ::testing::TestWithParam<mode> {
  protected:
    silent_resolver() { config_.write_list(LIST, {dotted(IN_LIST)}); }
    ~silent_resolver() override
    {
        if (daemon_ && HasFailure()) {
            std::string log = daemon_->log();
            std::cerr << "daemon log (end):\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
    }
    void SetUp() override
    {
        if (!resolver_.available())
            GTEST_SKIP() << resolver_.why_not();
    }
    void start(const std::string &clients, const std::vector<std::string> &extra = {},
               const std::string &options = "RES_OPTIONS=timeout:5 attempts:2")
    {
        config_.write_clients(clients);
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), extra.begin(), extra.end());
        // The system resolver's own time-outs, not the second the tests give it elsewhere: a
        // question that waited on a lookup would go unanswered within the reply wait.
        std::string resolv_conf = resolver_.resolv_conf();
        if (options == SHORT_LOOKUPS) {
            // The background resolver takes its time-outs from the file, not from the environment.
            std::ifstream in(resolv_conf);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            resolv_conf = config_.dir().write("resolv.conf", text + "options timeout:1 attempts:1\n");
        }
        daemon_ = std::make_unique<daemon_process>(config_, args, resolv_conf, std::vector<std::string>{options});
    }
    // With the metrics endpoint on a loopback address of the test's own.
    void start_scraped(const std::string &clients, const std::string &options)
    {
        metrics_addr_ = unique_loopback_addr();
        metrics_port_ = free_tcp_port();
        start(clients, {"-m", dotted(metrics_addr_) + ":" + std::to_string(metrics_port_)}, options);
    }
    long metric(const std::string &sample)
    {
        std::optional<http_reply> reply = http_request(metrics_port_, "GET", "/metrics", metrics_addr_);
        return reply ? metric_value(reply->body, sample).value_or(-1) : -1;
    }
    // Asked again every half second, as an access server retransmits, until answered: the time it
    // took, or -1.
    long ms_until_answered(const udp_peer &from, std::chrono::milliseconds within)
    {
        const auto began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - began < within) {
            info_request_fields s;
            s.id = next_id_++;
            s.auth = random_authenticator();
            s.filter_names = {LIST};
            s.ip_address = IN_LIST;
            from.send_to(daemon_->port(), build_request(s));
            if (is_signed_reply(from.receive(std::chrono::milliseconds(500)), CODE_INFO_ACCEPT, s.id, s.auth, SECRET))
                return static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                        .count());
        }
        return -1;
    }
    bool split_mode() const { return std::string(GetParam().name) == "split"; }
    // A list question from the peer, answered with a good accept within the wait; the id in id.
    ::testing::AssertionResult ask(const udp_peer &from, uint8_t &id, std::chrono::milliseconds wait = REPLY_WAIT)
    {
        info_request_fields s;
        s.id = id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {LIST};
        s.ip_address = IN_LIST;
        from.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(from.receive(wait), CODE_INFO_ACCEPT, s.id, s.auth, SECRET);
    }
    // The debug line of the accept sent for id: the client's address in hex, then its name.
    static std::string sending_line(uint8_t id, uint32_t addr, const std::string &name)
    {
        char hex[9];
        snprintf(hex, sizeof hex, "%x", addr);
        return "sending info-accept of id " + std::to_string(id) + " to " + hex + " (" + name + ")\n";
    }

    dead_resolver resolver_;
    config_dir config_;
    std::unique_ptr<daemon_process> daemon_;
    uint8_t next_id_ = 1;
    uint32_t metrics_addr_ = 0;
    uint16_t metrics_port_ = 0;
};

TEST_P(silent_resolver, registered_clients_first_answers_never_wait_on_it)
{
    std::vector<std::unique_ptr<udp_peer>> clients;
    std::string lines;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<udp_peer>(unique_loopback_addr()));
        lines += dotted(clients.back()->addr()) + " " + SECRET + "\n";
    }
    start(lines);
    long slowest_ms = 0;
    for (const auto &client : clients) {
        auto asked = std::chrono::steady_clock::now();
        uint8_t id = 0;
        ASSERT_TRUE(ask(*client, id)) << dotted(client->addr());
        slowest_ms = std::max<long>(
            slowest_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
        EXPECT_TRUE(daemon_->wait_for_log(sending_line(id, client->addr(), dotted(client->addr()))))
            << "the dotted address while the name is looked up";
    }
    // Every client's name was asked for, and none of them has had an answer.
    for (const auto &client : clients)
        EXPECT_TRUE(wait_until([&] { return resolver_.reverse_queries(client->addr()) >= 1; }, 10s))
            << dotted(client->addr());
    // Asked again: answered as promptly, and no second lookup while the first goes on.
    for (const auto &client : clients) {
        uint8_t id = 0;
        ASSERT_TRUE(ask(*client, id)) << dotted(client->addr());
    }
    for (const auto &client : clients)
        EXPECT_EQ(resolver_.reverse_queries(client->addr()), 1) << dotted(client->addr());
    std::cout << "[ figures  ] " << GetParam().name << ": first answers of " << CLIENTS
              << " registered clients with a name server that never answers, the slowest after " << slowest_ms
              << " ms\n";
}

TEST_P(silent_resolver, a_name_learned_later_shows_in_later_messages)
{
    udp_peer client(unique_loopback_addr());
    const uint32_t metrics_addr = unique_loopback_addr();
    const uint16_t metrics_port = free_tcp_port();
    start(dotted(client.addr()) + " " + SECRET + "\n",
          {"-m", dotted(metrics_addr) + ":" + std::to_string(metrics_port)});
    auto lookups = [&](const char *result) {
        std::optional<http_reply> reply = http_request(metrics_port, "GET", "/metrics", metrics_addr);
        return reply
                   ? metric_value(reply->body, std::string("orvand_resolver_lookups_total{result=\"") + result + "\"}")
                         .value_or(-1)
                   : -1;
    };
    uint8_t id = 0;
    ASSERT_TRUE(ask(client, id));
    EXPECT_TRUE(daemon_->wait_for_log(sending_line(id, client.addr(), dotted(client.addr()))));
    ASSERT_TRUE(wait_until([&] { return resolver_.reverse_queries(client.addr()) >= 1; }, 10s));
    resolver_.answer_reverse(client.addr(), "nas-7.example.test");
    // The answer reaches the daemon in its own time: each question until then shows the address.
    bool named = wait_until(
        [&] {
            uint8_t later = 0;
            return ask(client, later) &&
                   daemon_->wait_for_log(sending_line(later, client.addr(), "nas-7.example.test"), 0ms);
        },
        20s);
    EXPECT_TRUE(named) << "the name never showed";
    EXPECT_EQ(resolver_.reverse_queries(client.addr()), 1);
    // The lookup in the background counted once it ended.
    EXPECT_EQ(lookups("found"), 1);
    EXPECT_EQ(lookups("failed"), 0);
}

TEST_P(silent_resolver, host_names_in_the_clients_file_leave_the_old_cache_serving)
{
    udp_peer old_client(unique_loopback_addr());
    udp_peer new_client(unique_loopback_addr());
    udp_peer named_client(unique_loopback_addr());
    const std::string host = "nas-9.example.test";
    start(dotted(old_client.addr()) + " " + SECRET + "\n");
    uint8_t id = 0;
    ASSERT_TRUE(ask(old_client, id));

    config_.write_clients(dotted(old_client.addr()) + " " + SECRET + "\n" + dotted(new_client.addr()) + " " + SECRET +
                          "\n" + host + " " + SECRET + "\n");
    // The change is seen at the next turn (a datagram) and compiled once it is left alone; until
    // the lookup of its name ends, and while it hangs, the old cache answers at once.
    int asked = 0;
    bool looked_up = wait_until(
        [&] {
            ++asked;
            return ask(old_client, id) && resolver_.forward_queries(host) >= 1;
        },
        20s);
    ASSERT_TRUE(looked_up) << "the name is never looked up, or the old client not answered";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ask(old_client, id)) << i;
    // The new file's clients wait for the compile.
    EXPECT_FALSE(ask(new_client, id)) << "compiled before its names were known";
    EXPECT_EQ(daemon_->count_log("updated client cache with 3 clients"), 0);

    resolver_.answer_forward(host, named_client.addr());
    EXPECT_TRUE(daemon_->wait_for_log("updated client cache with 3 clients\n", 20s));
    EXPECT_TRUE(ask(new_client, id));
    EXPECT_TRUE(ask(named_client, id)) << "the name's address is in the cache";
    EXPECT_TRUE(ask(old_client, id));
    std::cout << "[ figures  ] " << GetParam().name << ": the old client answered " << asked + 3
              << " times while the clients file's name was looked up\n";
}

TEST_P(silent_resolver, a_name_that_stops_resolving_keeps_its_client_and_a_new_one_is_served_once_it_does)
{
    if (!split_mode())
        GTEST_SKIP() << "the refresh is the same in every mode";
    udp_peer nas1(unique_loopback_addr());
    udp_peer nas2(unique_loopback_addr());
    udp_peer other(unique_loopback_addr());
    resolver_.answer_forward("nas1.test", nas1.addr());
    const std::string first = "nas1.test " + SECRET + "\n" + dotted(other.addr()) + " " + SECRET + "\n";
    start_scraped(first, SHORT_LOOKUPS);
    ASSERT_TRUE(daemon_->wait_for_log("updated client cache with 2 clients\n"));
    uint8_t id = 0;
    ASSERT_TRUE(ask(nas1, id));

    // The name server has no address for nas1 now, nor for nas2, which the new version adds. (A
    // silent one makes the compile wait out the lookups' 15 seconds first, the old cache serving.)
    resolver_.answer_forward("nas1.test", 0);
    resolver_.answer_forward("nas2.test", 0);
    config_.write_clients(first + "nas2.test " + SECRET + "\n");
    int asked = 0, lost = 0;
    bool compiled = wait_until(
        [&] {
            ++asked;
            if (!ask(nas1, id, 500ms))
                ++lost;
            return daemon_->count_log("its client keeps the address " + dotted(nas1.addr()) + " it had\n") == 1;
        },
        20s);
    ASSERT_TRUE(compiled) << "the version with the silent name was never compiled";
    EXPECT_EQ(lost, 0) << "nas1 went unanswered while its name did not resolve";
    EXPECT_TRUE(daemon_->wait_for_log("host nas2.test could not be resolved; its client is left out until it is\n"));
    EXPECT_EQ(metric("orvand_client_names_unresolved"), 2);
    EXPECT_GE(metric("orvand_client_cache_compiles_total{result=\"partial\"}"), 1);
    EXPECT_TRUE(ask(nas1, id));
    EXPECT_TRUE(ask(other, id));
    EXPECT_FALSE(ask(nas2, id, 300ms));

    // The name server answers again: both are served at the new version, with no edit.
    resolver_.answer_forward("nas1.test", nas1.addr());
    resolver_.answer_forward("nas2.test", nas2.addr());
    const long served_ms = ms_until_answered(nas2, 15s);
    EXPECT_GE(served_ms, 0) << "nas2 never served";
    EXPECT_LE(served_ms, 5000);
    EXPECT_TRUE(wait_until([&] { return metric("orvand_client_names_unresolved") == 0; }, 10s));
    EXPECT_TRUE(ask(nas1, id));
    std::cout << "[ figures  ] nas1 answered " << asked - lost << " of " << asked
              << " times while its name did not resolve; nas2 served " << served_ms
              << " ms after the name server answered again\n";
}

TEST_P(silent_resolver, an_answer_never_takes_an_explicit_lines_address)
{
    if (!split_mode())
        GTEST_SKIP() << "the refresh is the same in every mode";
    udp_peer explicit_client(unique_loopback_addr());
    resolver_.answer_forward("grab.test", explicit_client.addr());
    resolver_.answer_forward("bcast.test", 0xffffffffu);
    // The host line comes first: before, it took the address and the explicit line was refused.
    start("grab.test Stolen-s3cret\n" + dotted(explicit_client.addr()) + " " + SECRET + "\nbcast.test x\n", {},
          SHORT_LOOKUPS);
    ASSERT_TRUE(daemon_->wait_for_log("updated client cache with 1 clients\n"));
    uint8_t id = 0;
    EXPECT_TRUE(ask(explicit_client, id)) << "signed with the explicit line's secret";
    EXPECT_EQ(daemon_->count_log("host grab.test resolves to " + dotted(explicit_client.addr()) +
                                 ", which another line of the clients file holds; line skipped\n"),
              1);
    EXPECT_EQ(daemon_->count_log(
                  "host bcast.test resolves to 255.255.255.255, which cannot be a client's address; line skipped\n"),
              1);
}

TEST_P(silent_resolver, a_directory_the_cache_cannot_be_built_in_is_named_and_no_request_is_a_strangers)
{
    if (std::string(GetParam().name) != "single")
        GTEST_SKIP() << "the refresh is the same in every mode";
    udp_peer client(unique_loopback_addr());
    // The daemon runs without root's override of file modes (dead_resolver.h).
    // The log file is there already: the daemon may write it, not create it.
    config_.dir().write("orvand.log", "");
    ASSERT_EQ(chmod(config_.path().c_str(), 0500), 0);
    start_scraped(dotted(client.addr()) + " " + SECRET + "\n", SHORT_LOOKUPS);
    const std::string named =
        "Error: could not create temporary client cache file " + config_.file("clcache.lock.pag") +
        ": Permission denied; no client cache can be built in configuration directory " + config_.path() + "\n";
    EXPECT_TRUE(daemon_->wait_for_log(named));
    uint8_t id = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(ask(client, id, 300ms));
    EXPECT_EQ(daemon_->count_log("client cache unavailable"), 1) << "once a minute";
    EXPECT_EQ(daemon_->count_log("unknown client"), 0);
    EXPECT_EQ(daemon_->count_log(named), 1);
    EXPECT_EQ(metric("orvand_requests_total{outcome=\"cache_unavailable\"}"), 3);
    EXPECT_EQ(metric("orvand_requests_total{outcome=\"stranger\"}"), 0);
    EXPECT_EQ(metric("orvand_client_cache_available"), 0);

    // Put right: the next compile (SIGHUP) builds it.
    ASSERT_EQ(chmod(config_.path().c_str(), 0700), 0);
    kill(daemon_->pid(), SIGHUP);
    EXPECT_GE(ms_until_answered(client, 10s), 0);
    EXPECT_EQ(metric("orvand_client_cache_available"), 1);
}

INSTANTIATE_TEST_SUITE_P(modes, silent_resolver,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });
} // namespace
