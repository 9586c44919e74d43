// Host names for messages: strangers never reach the resolver; registered clients are looked up in
// the background, at most once per period, and no call waits for the answer; a name the main
// process learns shows in a worker that is running already. Run against a resolver that never
// answers, so that every lookup shows as a query it received.
#include "addr.h"
#include "background_resolver.h"
#include "event_loop.h"
#include "host_memo.h"

#include "dead_resolver.h"
#include "loopback.h"
#include "wait_until.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
int exit_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs body in a child that resolves through the dead resolver, with a background resolver on an
// event loop of its own installed; its exit status is the result.
template <typename Body> int in_isolated_child(const dead_resolver &resolver, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!isolate_resolver(resolver.resolv_conf().c_str()))
            _exit(90);
        init_host_name_memo();
        forget_host_names();
        event_loop loop;
        background_resolver background(loop);
        if (!background.ready())
            _exit(91);
        install_host_name_source(&background);
        int result = body(loop);
        install_host_name_source(nullptr);
        _exit(result);
    }
    return exit_status(pid);
}

// Turns of the loop until the memo's lookups have ended.
bool run_until_looked_up(event_loop &loop)
{
    // No turn waits longer than a tenth of a second, so that the bound below holds.
    loop.before_wait([] { return 100; });
    return wait_until(
        [&loop] {
            if (host_name_lookups_pending() != 0)
                loop.run_once();
            return host_name_lookups_pending() == 0;
        },
        std::chrono::seconds(20));
}

class host_memo_test : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!resolver_.available())
            GTEST_SKIP() << resolver_.why_not();
    }
    dead_resolver resolver_;
    uint32_t client_ = unique_loopback_addr();
    uint32_t stranger_ = unique_loopback_addr();
};

TEST_F(host_memo_test, a_stranger_never_reaches_the_resolver)
{
    uint32_t stranger = stranger_;
    int status = in_isolated_child(resolver_, [stranger](event_loop &loop) {
        for (int i = 0; i < 100; ++i)
            if (strcmp(host_name_if_known(stranger), dotted(stranger).c_str()) != 0)
                return 1;
        return host_name_lookups_pending() == 0 && loop.timers() == 0 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(resolver_.reverse_queries(stranger_), 0);
}

TEST_F(host_memo_test, a_client_is_looked_up_in_the_background_once_per_period)
{
    // "No such name", so that the lookup ends soon; it comes through the socket, so the call
    // below has come back before the loop reads it.
    resolver_.answer_reverse(client_, "");
    uint32_t client = client_;
    int status = in_isolated_child(resolver_, [client](event_loop &loop) {
        // The call comes back with the dotted quad while its lookup is still under way.
        if (strcmp(host_name_refreshing(client), dotted(client).c_str()) != 0 || host_name_lookups_pending() != 1)
            return 1;
        // Asked again meanwhile: no second lookup.
        for (int i = 0; i < 5; ++i)
            if (strcmp(host_name_refreshing(client), dotted(client).c_str()) != 0)
                return 2;
        refresh_host_name(client);
        if (host_name_lookups_pending() != 1)
            return 3;
        if (!run_until_looked_up(loop))
            return 4;
        // No name: remembered as the dotted quad, like a name, for the period.
        for (int i = 0; i < 5; ++i)
            if (strcmp(host_name_refreshing(client), dotted(client).c_str()) != 0 || host_name_lookups_pending() != 0)
                return 5;
        // A worker never looks up: it reads what the main process has learned.
        pid_t worker = fork();
        if (worker == 0) {
            install_host_name_source(nullptr); // a worker has none
            _exit(strcmp(host_name_refreshing(client), dotted(client).c_str()) == 0 && host_name_lookups_pending() == 0
                      ? 0
                      : 6);
        }
        return exit_status(worker);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(resolver_.reverse_queries(client_), 1) << "one lookup for everything above";
}

TEST_F(host_memo_test, a_name_learned_later_shows_in_a_running_worker)
{
    uint32_t client = client_;
    int status = in_isolated_child(resolver_, [client](event_loop &) {
        if (strcmp(host_name_refreshing(client), dotted(client).c_str()) != 0)
            return 1;
        int ready[2];
        if (pipe(ready) != 0)
            return 2;
        pid_t worker = fork();
        if (worker == 0) {
            install_host_name_source(nullptr); // a worker has none
            const bool dotted_first = strcmp(host_name_refreshing(client), dotted(client).c_str()) == 0;
            char go = 'w';
            if (write(ready[1], &go, 1) != 1)
                _exit(3);
            const bool named =
                wait_until([client] { return strcmp(host_name_refreshing(client), "nas-3.example.test") == 0; },
                           std::chrono::seconds(20));
            _exit(dotted_first && named ? 0 : 4);
        }
        char seen = 0;
        if (read(ready[0], &seen, 1) != 1)
            return 5;
        // The main process learns the name after the worker began.
        remember_host_name(client, "nas-3.example.test");
        return exit_status(worker);
    });
    EXPECT_EQ(status, 0);
}

TEST(host_memo, a_client_name_from_the_hosts_file_is_remembered)
{
    init_host_name_memo();
    forget_host_names();
    event_loop loop;
    background_resolver background(loop);
    ASSERT_TRUE(background.ready());
    install_host_name_source(&background);
    const uint32_t localhost = (127u << 24) | 1u;
    EXPECT_STREQ(host_name_if_known(localhost), "127.0.0.1") << "nothing is known before the first lookup";
    host_name_refreshing(localhost);
    EXPECT_TRUE(run_until_looked_up(loop));
    std::string name = host_name_refreshing(localhost);
    EXPECT_NE(name, "127.0.0.1") << "the hosts file names 127.0.0.1";
    EXPECT_EQ(host_name_if_known(localhost), name);
    forget_host_names();
    EXPECT_STREQ(host_name_if_known(localhost), "127.0.0.1");
    install_host_name_source(nullptr);
}

TEST(host_memo, without_a_resolver_nothing_is_looked_up)
{
    init_host_name_memo();
    forget_host_names();
    const uint32_t localhost = (127u << 24) | 1u;
    EXPECT_STREQ(host_name_refreshing(localhost), "127.0.0.1");
    EXPECT_EQ(host_name_lookups_pending(), 0u);
}

TEST(host_memo, a_name_too_long_for_the_memo_is_no_name)
{
    init_host_name_memo();
    forget_host_names();
    const uint32_t addr = (127u << 24) | (9u << 16) | 1u;
    remember_host_name(addr, std::string(300, 'n').c_str());
    EXPECT_STREQ(host_name_refreshing(addr), "127.9.0.1");
    remember_host_name(addr, "short.example.test");
    EXPECT_STREQ(host_name_refreshing(addr), "short.example.test");
    forget_host_names();
}
} // namespace

// A host name source that answers at once, and counts what it is asked.
class counting_source final : public host_name_source {
  public:
    void name_of(uint32_t, name_callback done) override
    {
        ++asked;
        done("nas.example.test");
    }
    int asked = 0;
};

// Every client of a large registry keeps its name for the period: none is pushed out of the memo by
// the others and looked up again before its period is over. The addresses are spread as a
// registry's are, over many networks (a fixed sequence, so the outcome is the same every run).
TEST(host_memo, every_client_of_a_large_registry_is_looked_up_once_per_period)
{
    constexpr int CLIENTS = 4096;
    std::vector<uint32_t> clients;
    uint32_t state = 12345;
    for (int i = 0; i < CLIENTS; ++i) {
        state = state * 1103515245u + 12345u;
        clients.push_back(0x0a000000u | (state >> 8));
    }
    init_host_name_memo();
    forget_host_names();
    counting_source source;
    install_host_name_source(&source);
    for (int round = 0; round < 3; ++round)
        for (uint32_t addr : clients)
            refresh_host_name(addr);
    install_host_name_source(nullptr);
    EXPECT_EQ(source.asked, CLIENTS);
    EXPECT_STREQ(host_name_if_known(clients.front()), "nas.example.test");
    EXPECT_STREQ(host_name_if_known(clients.back()), "nas.example.test");
    forget_host_names();
}
