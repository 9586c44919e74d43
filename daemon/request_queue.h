// The request queue of the main process: what it knows of each admitted request, which is only
// who asked (address, port, id), its worker and its times. Never the request itself: the record
// with its attributes and the client's secret is wiped and freed at its hand-over to a spawner.
//
// An entry is running (its worker lives), abandoned (its worker was sent SIGHUP and may live on),
// or lingering (no worker: it ended, or was never started) until LINGER_MS after that. Each state
// is a list in time order, so that the time-outs are taken from the oldest end; two indexes find an
// entry by (address, id) for duplicates and by pid for the reaper. Every operation costs the same
// whatever the queue's length, apart from the entries it purges or signals.
#pragma once

#include "dontfork_arena.h"

#include <cstdint>
#include <functional>
#include <list>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

// An entry without a worker stays this long, counted from the end of its worker (or from its
// arrival when none was started).
inline constexpr int64_t LINGER_MS = 5000;

class request_queue {
  public:
    enum class verdict {
        admitted,
        duplicate,  // the same address and id are in the queue
        over_limit, // the queue is full
        over_share, // the sender's live workers hold its share of the queue already
    };
    struct admission {
        verdict outcome;
        int shown; // for the message: over_limit, the entries less one; over_share, the share
    };
    using entry_id = uint64_t;

    // limit: the queue holds limit + 1 entries at most (-q). timeout_ms: age after which a running
    // worker is abandoned (-t; negative acts as 0).
    request_queue(int32_t limit, int64_t timeout_ms);

    // The most live workers (running or abandoned) that one client address may have at once: half
    // of the queue's limit + 1 places, rounded down, and at least one. Requests carry no proof of
    // their sender, so this is what keeps one access server (or one that is pretended) from
    // holding every place while its workers hang on a device that never answers.
    static int32_t share_of(int32_t limit);

    // Purges the entries whose linger is over and abandons the running workers older than the
    // time-out, oldest first; the pids of the abandoned ones are appended to unresponsive.
    void expire(int64_t now_ms, std::vector<pid_t> &unresponsive);

    // Admits a request, if it is no duplicate and fits, as an entry with no worker yet.
    admission admit(uint32_t addr, uint16_t port, uint8_t id, int64_t now_ms, entry_id &admitted);
    // Its worker was forked. False, and nothing changed, unless the entry is starting and the pid
    // new to the queue (the report comes from another process: it is checked, not trusted).
    bool started(entry_id entry, pid_t worker);
    // No worker could be started: the entry lingers from its arrival. False unless it is starting.
    bool not_started(entry_id entry);

    // The worker has ended (abandoned or not); false for a pid the queue does not know.
    bool ended(pid_t worker, int64_t now_ms);

    size_t size() const { return by_request_.size(); }
    // The entries a request arriving at now_ms would find: size() less the lingering entries
    // whose linger is over, which the next expire purges.
    size_t entries_at(int64_t now_ms) const;
    size_t starting() const { return starting_.size(); }
    size_t running() const { return running_.size(); }
    size_t abandoned() const { return abandoned_.size(); }
    size_t lingering() const { return lingering_.size(); }
    // Entries of this address whose worker lives or is being forked (starting, running or
    // abandoned).
    int32_t live_workers_of(uint32_t addr) const;

  private:
    enum class state { starting, running, abandoned, lingering };
    struct entry {
        uint32_t addr;
        uint16_t port;
        uint8_t id;
        state where;
        pid_t worker;     // 0 while there is none
        int64_t since_ms; // arrival; for a lingering entry, the start of its linger
    };
    // In memory no child inherits (dontfork_arena.h): no child reads the queue.
    using list = std::list<entry, dontfork_allocator<entry>>;
    using position = list::iterator;
    template <class K, class V>
    using index = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, dontfork_allocator<std::pair<const K, V>>>;

    static uint64_t key_of(uint32_t addr, uint8_t id) { return (static_cast<uint64_t>(addr) << 8) | id; }
    list &list_of(state where);
    void move(position at, state to);
    void linger(position at, int64_t from_ms);
    void drop_live(uint32_t addr);

    int32_t limit_;
    int32_t share_;
    int64_t timeout_ms_;
    list starting_;  // admitted, its worker not yet reported forked: by arrival
    list running_;   // by arrival
    list abandoned_; // by arrival
    list lingering_; // by start of linger
    index<uint64_t, position> by_request_;
    index<pid_t, position> by_worker_;
    index<uint32_t, int32_t> live_by_addr_;
};
