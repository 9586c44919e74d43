/*
 * Each entry sits in exactly one of four lists, and moving it between them is its change of state.
 * admit puts it in starting, started in running, expire in abandoned, and ended or not_started in
 * lingering, from which expire removes it. The pid index covers only entries with a worker, and
 * the count per address covers the entries not yet lingering. admit purges nothing itself, so
 * expire has to run first for the places of expired entries to be free.
 */
#include "request_queue.h"

request_queue::request_queue(int32_t limit, int64_t timeout_ms)
    : limit_(limit), share_(share_of(limit)), timeout_ms_(timeout_ms < 0 ? 0 : timeout_ms)
{
}

int32_t request_queue::share_of(int32_t limit)
{
    // Widened to 64 bits so that limit + 1 cannot overflow. A limit of 100 gives 101 / 2 = 50; a
    // limit of 0 gives 0, which is raised to 1.
    int64_t share = (static_cast<int64_t>(limit) + 1) / 2;
    return share < 1 ? 1 : static_cast<int32_t>(share);
}

request_queue::list &request_queue::list_of(state where)
{
    switch (where) {
    case state::starting:
        return starting_;
    case state::running:
        return running_;
    case state::abandoned:
        return abandoned_;
    case state::lingering:
        break;
    }
    return lingering_;
}

// splice keeps the entry where it is in memory, so the indexes stay true.
void request_queue::move(position at, state to)
{
    list &from = list_of(at->where);
    list &into = list_of(to);
    into.splice(into.end(), from, at);
    at->where = to;
}

void request_queue::drop_live(uint32_t addr)
{
    auto found = live_by_addr_.find(addr);
    if (found != live_by_addr_.end() && --found->second <= 0)
        live_by_addr_.erase(found);
}

// The linger starts now for every entry that begins it, so the list stays in time order.
void request_queue::linger(position at, int64_t from_ms)
{
    // at is a copy of the iterator, so it outlives the index element erased here. With the pid
    // gone, a second call of ended for it returns false.
    if (at->worker != 0) {
        by_worker_.erase(at->worker);
        at->worker = 0;
    }
    if (at->where != state::lingering)
        drop_live(at->addr);
    at->since_ms = from_ms;
    move(at, state::lingering);
}

void request_queue::expire(int64_t now_ms, std::vector<pid_t> &unresponsive)
{
    while (!lingering_.empty() && now_ms >= lingering_.front().since_ms + LINGER_MS) {
        by_request_.erase(key_of(lingering_.front().addr, lingering_.front().id));
        lingering_.pop_front();
    }
    // The age runs from the request's arrival, not from the fork. An abandoned entry keeps its pid
    // in the index and its place in the address's count until ended is called.
    while (!running_.empty() && now_ms >= running_.front().since_ms + timeout_ms_) {
        unresponsive.push_back(running_.front().worker);
        move(running_.begin(), state::abandoned);
    }
}

size_t request_queue::entries_at(int64_t now_ms) const
{
    size_t over = 0;
    for (auto at = lingering_.begin(); at != lingering_.end() && now_ms >= at->since_ms + LINGER_MS; ++at)
        ++over;
    return size() - over;
}

request_queue::admission request_queue::admit(uint32_t addr, uint16_t port, uint8_t id, int64_t now_ms,
                                              entry_id &admitted)
{
    const uint64_t key = key_of(addr, id);
    if (by_request_.count(key) != 0)
        return {verdict::duplicate, 0};
    // With a limit of 100 the 101st entry still fits (size 100); at size 101 the request is
    // refused and 100 is shown. Lingering entries count too.
    if (static_cast<int64_t>(by_request_.size()) > limit_)
        return {verdict::over_limit, static_cast<int>(by_request_.size()) - 1};
    if (live_workers_of(addr) >= share_)
        return {verdict::over_share, share_};
    starting_.push_back(entry{addr, port, id, state::starting, 0, now_ms});
    by_request_.emplace(key, std::prev(starting_.end()));
    // Its worker is as good as live from here: the spawner forks it within moments, and requests
    // admitted meanwhile count against the share too.
    ++live_by_addr_[addr];
    admitted = key;
    return {verdict::admitted, 0};
}

bool request_queue::started(entry_id admitted, pid_t worker)
{
    auto found = by_request_.find(admitted);
    if (found == by_request_.end() || found->second->where != state::starting || worker <= 0 ||
        by_worker_.count(worker) != 0)
        return false;
    position at = found->second;
    at->worker = worker;
    by_worker_.emplace(worker, at);
    move(at, state::running);
    return true;
}

bool request_queue::not_started(entry_id admitted)
{
    auto found = by_request_.find(admitted);
    if (found == by_request_.end() || found->second->where != state::starting)
        return false;
    linger(found->second, found->second->since_ms);
    return true;
}

bool request_queue::ended(pid_t worker, int64_t now_ms)
{
    auto found = by_worker_.find(worker);
    if (found == by_worker_.end())
        return false;
    linger(found->second, now_ms);
    return true;
}

int32_t request_queue::live_workers_of(uint32_t addr) const
{
    auto found = live_by_addr_.find(addr);
    return found == live_by_addr_.end() ? 0 : found->second;
}
