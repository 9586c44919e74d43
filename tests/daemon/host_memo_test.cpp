// Host names for messages: strangers never reach the resolver, registered clients reach it at
// most once per period, in whichever process asks first. Run against a resolver that never
// answers, so that every wait shows as a query it received.
#include "addr.h"
#include "host_memo.h"

#include "dead_resolver.h"
#include "loopback.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
int exit_status(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs body in a child that resolves through the dead resolver; its exit status is the result.
template <typename Body> int in_isolated_child(const dead_resolver &resolver, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!isolate_resolver(resolver.resolv_conf().c_str()))
            _exit(90);
        setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        _exit(body());
    }
    return exit_status(pid);
}

bool wait_for_queries(const dead_resolver &resolver, uint32_t addr, int count)
{
    for (int i = 0; i < 200 && resolver.reverse_queries(addr) < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return resolver.reverse_queries(addr) >= count;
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
    int status = in_isolated_child(resolver_, [stranger] {
        init_host_name_memo();
        for (int i = 0; i < 100; ++i)
            if (strcmp(known_host_name(stranger), dotted(stranger).c_str()) != 0)
                return 1;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(resolver_.reverse_queries(stranger_), 0);
}

TEST_F(host_memo_test, a_client_costs_one_wait_per_period_in_all_processes_together)
{
    uint32_t client = client_;
    int status = in_isolated_child(resolver_, [client] {
        init_host_name_memo();
        // No answer: remembered as the dotted quad, like a name.
        for (int i = 0; i < 5; ++i)
            if (strcmp(client_host_name(client), dotted(client).c_str()) != 0)
                return 1;
        // A worker forked afterwards finds the answer in the memo.
        pid_t worker = fork();
        if (worker == 0)
            _exit(strcmp(client_host_name(client), dotted(client).c_str()) == 0 ? 0 : 2);
        return exit_status(worker);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_for_queries(resolver_, client_, 1));
    EXPECT_EQ(resolver_.reverse_queries(client_), 1) << "one lookup, with one attempt, for everything above";
}

TEST_F(host_memo_test, while_one_process_waits_the_others_write_the_dotted_quad)
{
    uint32_t client = client_;
    int status = in_isolated_child(resolver_, [client] {
        init_host_name_memo();
        pid_t waiting = fork();
        if (waiting == 0) {
            client_host_name(client);
            _exit(0);
        }
        // Whether or not the first has begun its wait, no second one starts while it lasts.
        for (int i = 0; i < 20; ++i) {
            const char *name = client_host_name(client);
            if (strcmp(name, dotted(client).c_str()) != 0)
                return 1;
            usleep(20000);
        }
        return exit_status(waiting);
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wait_for_queries(resolver_, client_, 1));
    EXPECT_LE(resolver_.reverse_queries(client_), 2)
        << "at most the first child's lookup and one the parent began before the child had";
}

TEST(host_memo, a_client_name_from_the_hosts_file_is_remembered)
{
    forget_host_names();
    const uint32_t localhost = (127u << 24) | 1u;
    EXPECT_STREQ(known_host_name(localhost), "127.0.0.1") << "nothing is known before the first lookup";
    std::string name = client_host_name(localhost);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(known_host_name(localhost), name);
    forget_host_names();
    EXPECT_STREQ(known_host_name(localhost), "127.0.0.1");
}
} // namespace
