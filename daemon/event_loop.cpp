#include "event_loop.h"

#include "clock.h"

#include <cerrno>
#include <climits>

void event_loop::watch(int fd, short events, ready_callback on_ready)
{
    watches_[fd] = watch_entry{events, next_generation_++, std::move(on_ready)};
}

void event_loop::unwatch(int fd) { watches_.erase(fd); }

event_loop::timer_id event_loop::add_timer(int64_t due_ms, timer_callback on_due)
{
    timer_id id = next_timer_++;
    timers_.emplace(std::make_pair(due_ms, id), std::move(on_due));
    timer_due_.emplace(id, due_ms);
    return id;
}

void event_loop::cancel_timer(timer_id id)
{
    // The stored due time rebuilds the ordered map's key; an id already run or cancelled is not
    // found and changes nothing.
    auto found = timer_due_.find(id);
    if (found == timer_due_.end())
        return;
    timers_.erase(std::make_pair(found->second, id));
    timer_due_.erase(found);
}

void event_loop::before_wait(wait_bound hook) { hooks_.push_back(std::move(hook)); }

int event_loop::wait_ms(int64_t now_ms, int bound) const
{
    if (timers_.empty())
        return bound;
    // With a timer due at 5000, now 4200 and a bound of 1000, the wait is 800.
    int64_t until_timer = timers_.begin()->first.first - now_ms;
    if (until_timer < 0)
        until_timer = 0;
    if (until_timer > INT_MAX)
        until_timer = INT_MAX;
    return bound < 0 || until_timer < bound ? static_cast<int>(until_timer) : bound;
}

int event_loop::run_once()
{
    int bound = -1;
    for (const wait_bound &hook : hooks_) {
        int b = hook();
        if (b >= 0 && (bound < 0 || b < bound))
            bound = b;
    }

    polled_.clear();
    polled_generation_.clear();
    for (const auto &[fd, entry] : watches_) {
        polled_.push_back(pollfd{fd, entry.events, 0});
        polled_generation_.push_back(entry.generation);
    }
    int ready = poll(polled_.data(), polled_.size(), wait_ms(monotonic_ms(), bound));
    if (ready < 0) {
        if (errno == EINTR)
            return 0;
        return -1;
    }

    for (size_t i = 0; ready > 0 && i < polled_.size(); ++i) {
        if (polled_[i].revents == 0)
            continue;
        --ready;
        // A callback before this one may have dropped or replaced this registration.
        auto found = watches_.find(polled_[i].fd);
        if (found == watches_.end() || found->second.generation != polled_generation_[i])
            continue;
        // A copy: the callback may unwatch itself.
        ready_callback on_ready = found->second.on_ready;
        on_ready(polled_[i].revents);
    }

    // Only timers that were there before this turn's callbacks: one that adds itself again for
    // now runs at the next turn, not for ever in this one.
    const int64_t now = monotonic_ms();
    const timer_id newest = next_timer_;
    while (!timers_.empty() && timers_.begin()->first.first <= now && timers_.begin()->first.second < newest) {
        auto first = timers_.begin();
        timer_callback on_due = std::move(first->second);
        timer_due_.erase(first->first.second);
        timers_.erase(first);
        on_due();
    }
    return 0;
}
