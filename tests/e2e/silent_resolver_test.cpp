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
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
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
    void start(const std::string &clients, const std::vector<std::string> &extra = {})
    {
        config_.write_clients(clients);
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), extra.begin(), extra.end());
        // The system resolver's own time-outs, not the second the tests give it elsewhere: a
        // question that waited on a lookup would go unanswered within the reply wait.
        daemon_ = std::make_unique<daemon_process>(config_, args, resolver_.resolv_conf(),
                                                   std::vector<std::string>{"RES_OPTIONS=timeout:5 attempts:2"});
    }
    // A list question from the peer, answered with a good accept within the wait; the id in id.
    ::testing::AssertionResult ask(const udp_peer &from, uint8_t &id)
    {
        info_request_fields s;
        s.id = id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {LIST};
        s.ip_address = IN_LIST;
        from.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(from.receive(REPLY_WAIT), CODE_INFO_ACCEPT, s.id, s.auth, SECRET);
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

INSTANTIATE_TEST_SUITE_P(modes, silent_resolver,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });
} // namespace
