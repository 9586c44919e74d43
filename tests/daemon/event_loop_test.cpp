// The main loop's registry of descriptors and timers, driven with pipes.
#include "clock.h"
#include "event_loop.h"
#include "settings.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// Both ends are non-blocking, so drain() stops at an empty pipe instead of waiting. If pipe2 fails
// the ends stay -1, and put() then reports the failure.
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
    // A byte left in the pipe would keep the descriptor ready and bring the callback again in the
    // next turn.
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
    // Both pipes are ready in this turn, and whichever callback runs first removes the other. The
    // sum is checked because the order is left open.
    EXPECT_EQ(a_calls + b_calls, 1);
    EXPECT_EQ(loop.watched(), 1u);
}

TEST(event_loop_test, a_replaced_registration_gets_the_events_and_the_old_callback_none)
{
    event_loop loop;
    pipe_pair p;
    int old_calls = 0, new_calls = 0;
    loop.watch(p.read_end, POLLIN, [&](short) { ++old_calls; });
    // A second watch() on the same descriptor takes the place of the first, so one byte gives one
    // call, to the new callback.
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
    // Added out of order on purpose: due at 60, 30 and 20 ms, with the middle one cancelled, so
    // the list must read 1, 2 and hold no 99.
    loop.add_timer(now + 60, [&] { ran.push_back(2); });
    event_loop::timer_id cancelled = loop.add_timer(now + 30, [&] { ran.push_back(99); });
    loop.add_timer(now + 20, [&] { ran.push_back(1); });
    loop.cancel_timer(cancelled);
    loop.cancel_timer(cancelled); // twice is harmless
    // No descriptor at all: only the timers end the waits.
    while (ran.size() < 2)
        ASSERT_EQ(loop.run_once(), 0);
    EXPECT_EQ(ran, std::vector<int>({1, 2}));
    // The last timer did not run before its time; the empty registry below shows that the
    // cancelled one left nothing behind.
    EXPECT_GE(monotonic_ms(), now + 60);
    EXPECT_EQ(loop.timers(), 0u);
}

TEST(event_loop_test, a_timer_that_adds_itself_again_for_now_runs_once_per_turn)
{
    event_loop loop;
    int runs = 0;
    // The new timer is already due when it is added. It still has to wait for the next turn, or
    // run_once() would go on running it and not return.
    std::function<void()> again = [&] {
        ++runs;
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
    // A hook returns the longest wait it allows in milliseconds, and -1 sets no bound. Taken as a
    // plain number, -1 would be the smallest and the turn would wait for ever.
    loop.before_wait([&] {
        ++first;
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
    // The highest descriptor is one below the limit, so a limit of 2000 leaves out number 2000
    // itself.
    if (limit.rlim_cur <= HIGH)
        GTEST_SKIP() << "the descriptor limit (" << limit.rlim_cur << ") leaves no room above " << HIGH;
    pipe_pair p;
    // The copy shares the pipe with p.read_end, so draining that one also clears the readiness of
    // the copy. It needs a close of its own at the end.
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

// The stop path (daemon/signals.h) in a process of its own that plays the main process, with a
// child of it that never resets its signals, as the compiling process of the client cache does not:
// SIGTERM ends the child at once and leaves the main process alone; then it ends the main process
// from its loop, after what the loop holds.
int held_report_fd = -1;

// A pipe may hand over less than was asked for, so it reads on until size bytes are there. An end
// of file or an error gives false, which lets the test fail rather than hang when a process died
// early.
bool read_all(int fd, void *data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, static_cast<char *>(data) + got, size - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

TEST(event_loop_test, a_stop_signal_ends_the_loop_after_what_it_holds_and_a_child_that_kept_the_handler_at_once)
{
    // The report pipe carries three things in this order: the child's pid, its wait status, and
    // the byte written by the callback at the stop.
    int report[2], err[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t main_process = fork();
    ASSERT_GE(main_process, 0);
    // The forked copy leaves through _exit, so it does not run on into the rest of the test
    // program. Codes 10, 11 and 12 tell which step failed.
    if (main_process == 0) {
        close(report[0]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        reset_settings("orvand");
        install_signal_handlers();
        event_loop loop;
        // Set before the callback is attached, since the callback captures nothing and finds the
        // descriptor here.
        held_report_fd = report[1];
        if (attach_stop_requests(loop, [] {
                const char held = 'h';
                const ssize_t n = write(held_report_fd, &held, 1);
                (void)n;
            }) != 0)
            _exit(10);
        // Forked after the handlers and the loop are set up, so the child inherits both. pause()
        // returns after a handler, and the loop around it means that only an exit from the handler
        // ends the child.
        const pid_t child = fork();
        if (child == 0)
            for (;;)
                pause();
        int status = 0;
        // The pid goes out first, as the test needs it to send the signal. The loop starts only
        // after the child's end is reported, so anything the child had left for the loop would be
        // found in its first turn.
        if (write(report[1], &child, sizeof child) != sizeof child || waitpid(child, &status, 0) != child ||
            write(report[1], &status, sizeof status) != sizeof status)
            _exit(11);
        for (;;)
            if (loop.run_once() != 0)
                _exit(12);
    }
    // Without closing these write ends, the reads here would see no end of file after the
    // processes are gone, and the last loop would wait for ever.
    close(report[1]);
    close(err[1]);
    pid_t child = -1;
    ASSERT_TRUE(read_all(report[0], &child, sizeof child));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(child, SIGTERM), 0);
    int child_status = 0;
    ASSERT_TRUE(read_all(report[0], &child_status, sizeof child_status));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << "the child ended at once";
    // An exit with status 1, not a death by the signal, shows that the inherited handler ran in
    // the child.
    ASSERT_TRUE(WIFEXITED(child_status)) << child_status;
    EXPECT_EQ(WEXITSTATUS(child_status), 1);

    // The main process waits on: no byte of the child's woke it into a stop.
    usleep(100 * 1000);
    EXPECT_EQ(waitpid(main_process, nullptr, WNOHANG), 0) << "the child's signal stopped the main process";
    ASSERT_EQ(kill(main_process, SIGTERM), 0);
    char held = 0;
    EXPECT_TRUE(read_all(report[0], &held, 1)) << "what the loop holds was not written";
    int status = 0;
    ASSERT_EQ(waitpid(main_process, &status, 0), main_process);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text;
    char buffer[256];
    // Reads up to the end of file, which comes once both processes have ended and their copies of
    // the write end are closed.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    // The first line is the child's and the second the main process's; 15 is SIGTERM.
    EXPECT_EQ(text, "orvand: exit on signal (15)\norvand: exit on signal (15)\n");
    close(report[0]);
    close(err[0]);
}
} // namespace
