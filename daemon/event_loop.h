// The main loop's wait: descriptors and timers, each with a callback, served by one poll.
//
// A component registers what it waits for and is called back from the loop, never from signal
// context:
//
//     event_loop loop;
//     loop.watch(socket_fd, POLLIN, [&](short revents) { receive_one(socket_fd); });
//     loop.add_timer(monotonic_ms() + 2000, [&] { give_up(); });   // once, on the monotonic clock
//     loop.before_wait([] { return update_and_say_how_long_to_wait(); });
//     for (;;)
//         if (loop.run_once() != 0)
//             fail();
//
// Callbacks may watch, unwatch, add and cancel freely, their own registration included. There is
// no cap on descriptor numbers or on their count. A signal meant for the loop is turned into
// something it watches (a signal descriptor, a byte written to a descriptor: daemon/signals.h), so
// a signal that comes just before the wait still ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <poll.h>
#include <unordered_map>
#include <utility>
#include <vector>

class event_loop {
  public:
    using ready_callback = std::function<void(short revents)>;
    using timer_callback = std::function<void()>;
    using timer_id = uint64_t;
    // How long the coming wait may last, in milliseconds; -1 for no bound.
    using wait_bound = std::function<int()>;

    // Calls on_ready with poll's revents whenever fd has one of events (or an error or hang-up),
    // until unwatch. Watching a descriptor again replaces its callback and events.
    void watch(int fd, short events, ready_callback on_ready);
    void unwatch(int fd);

    // Calls on_due once, at the first turn that finds the monotonic clock (monotonic_ms) at or
    // past due_ms.
    timer_id add_timer(int64_t due_ms, timer_callback on_due);
    void cancel_timer(timer_id id);

    // Called at the start of every turn, in the order added: work of the turn that needs no
    // descriptor, and a bound on the wait for work that falls due without one.
    void before_wait(wait_bound hook);

    // One turn: the before-wait hooks, one poll bounded by them and by the next timer, then the
    // callbacks of the ready descriptors and of the due timers. A wait cut short by a signal is
    // a turn like any other. 0, or -1 when poll failed for another reason (errno says why).
    int run_once();

    size_t watched() const { return watches_.size(); }
    size_t timers() const { return timers_.size(); }

  private:
    struct watch_entry {
        short events;
        uint64_t generation; // tells a replaced registration from the one polled
        ready_callback on_ready;
    };
    int wait_ms(int64_t now_ms, int bound) const;

    std::unordered_map<int, watch_entry> watches_;
    std::map<std::pair<int64_t, timer_id>, timer_callback> timers_;
    std::unordered_map<timer_id, int64_t> timer_due_;
    std::vector<wait_bound> hooks_;
    std::vector<pollfd> polled_;
    std::vector<uint64_t> polled_generation_;
    uint64_t next_generation_ = 1;
    timer_id next_timer_ = 1;
};
