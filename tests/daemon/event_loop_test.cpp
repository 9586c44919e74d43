// The main loop's registry of descriptors and timers, driven with pipes.
#include "clock.h"
#include "event_loop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
// Runs event_loop one turn at a time and checks which callbacks each turn calls. Pipes serve as
// descriptors: a byte written to one makes its read end ready, and the callback drains it. Timers
// and hooks are tested without descriptors, so that they alone can end a turn.
struct pipe_pair {
    int read_end = -1;
    int write_end = -1;
    pipe_pair()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~pipe_pair()
    {
        close(read_end);
        close(write_end);
    }
    void put() const { EXPECT_EQ(write(write_end, "x", 1), 1); }
    // The read end does not block, so the loop stops with an error once the pipe is empty. On a
    // blocking pipe the last read would wait for ever, as the write end is still open.
    void drain() const
    {
        char buffer[64];
        while (read(read_end, buffer, sizeof buffer) > 0) {
        }
    }
};

TEST(event_loop_test, ready_descriptors_are_called_back_and_may_unwatch_each_other)
{
    event_loop loop;
    pipe_pair a, b;
    int a_calls = 0, b_calls = 0;
    loop.watch(a.read_end, POLLIN, [&](short revents) {
        EXPECT_TRUE(revents & POLLIN);
        a.drain();
        ++a_calls;
        // Dropping the other one in the same turn: its readiness is not reported.
        loop.unwatch(b.read_end);
    });
    loop.watch(b.read_end, POLLIN, [&](short) {
        b.drain();
        ++b_calls;
        loop.unwatch(a.read_end);
    });
    a.put();
    b.put();
    ASSERT_EQ(loop.run_once(), 0);
    // Both pipes are ready in the same turn. Whichever callback runs first drops the other, so the
    // sum is 1 in either order and one registration stays.
    EXPECT_EQ(a_calls + b_calls, 1);
    EXPECT_EQ(loop.watched(), 1u);
}

TEST(event_loop_test, a_replaced_registration_gets_the_events_and_the_old_callback_none)
{
    event_loop loop;
    pipe_pair p;
    int old_calls = 0, new_calls = 0;
    loop.watch(p.read_end, POLLIN, [&](short) { ++old_calls; });
    loop.watch(p.read_end, POLLIN, [&](short) {
        p.drain();
        ++new_calls;
    });
    p.put();
    ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, 1);
}

TEST(event_loop_test, timers_run_once_in_the_order_due_and_bound_the_wait)
{
    event_loop loop;
    std::vector<int> ran;
    const int64_t now = monotonic_ms();
    // Added in the order 60, 30, 20 ms, so running them as added would give 2 before 1. The
    // cancelled timer would show as 99.
    loop.add_timer(now + 60, [&] { ran.push_back(2); });
    event_loop::timer_id cancelled = loop.add_timer(now + 30, [&] { ran.push_back(99); });
    loop.add_timer(now + 20, [&] { ran.push_back(1); });
    loop.cancel_timer(cancelled);
    loop.cancel_timer(cancelled); // twice is harmless
    // No descriptor at all: only the timers end the waits.
    while (ran.size() < 2)
        ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(ran, std::vector<int>({1, 2}));
    EXPECT_GE(monotonic_ms(), now + 60);
    EXPECT_EQ(loop.timers(), 0u);
}

TEST(event_loop_test, a_timer_that_adds_itself_again_for_now_runs_once_per_turn)
{
    event_loop loop;
    int runs = 0;
    std::function<void()> again = [&] {
        ++runs;
        // The new timer is due at once, while due timers are being run. If the same turn took it
        // up, run_once would never return.
        loop.add_timer(monotonic_ms(), again);
    };
    loop.add_timer(monotonic_ms(), again);
    ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(runs, 2);
}

TEST(event_loop_test, before_wait_hooks_run_every_turn_and_the_smallest_bound_wins)
{
    event_loop loop;
    int first = 0, second = 0;
    loop.before_wait([&] {
        ++first;
        // -1 sets no bound. If it counted as the smallest, the turn would wait without end.
        return -1;
    });
    loop.before_wait([&] {
        ++second;
        return 0;
    });
    // With no descriptor and no timer, only the hook's bound of 0 lets the turn end.
    ASSERT_EQ(loop.run_once(), 0);
    ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
}

TEST(event_loop_test, descriptors_above_the_old_select_range_are_watched)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    constexpr int HIGH = 2000;
    if (limit.rlim_cur <= HIGH)
        GTEST_SKIP() << "the descriptor limit (" << limit.rlim_cur << ") leaves no room above " << HIGH;
    pipe_pair p;
    // Takes the lowest free descriptor from 2000 up. It shares the pipe with p.read_end, so
    // draining p also clears the readiness of this one.
    int high = fcntl(p.read_end, F_DUPFD_CLOEXEC, HIGH);
    ASSERT_GE(high, HIGH);
    event_loop loop;
    int calls = 0;
    loop.watch(high, POLLIN, [&](short) {
        p.drain();
        ++calls;
    });
    p.put();
    ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(calls, 1);
    close(high);
}
} // namespace
