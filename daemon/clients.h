// The client registry: the clients file, the client cache compiled from it, and the lookups.
#pragma once

#include "packet.h"

#include "config/clients_file.h"
#include "config/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

inline constexpr size_t CLIENT_SECRET_BUFFER = 64;

class background_resolver;
class event_loop;
struct client_state;

// Whether a lookup that finds the cache's files gone builds it again first: only the main
// process, which alone compiles the clients file, may.
enum class cache_rebuild { never, when_missing };

// The client registry of the main process, built by its serve step (serve_context.h) and handed to
// what names or checks clients: the refresh of the client cache from the clients file, the sender
// lookups and the names for messages. A test builds a fresh one for a process that has just started.
//
//     client_registry clients(&loop, &resolver, [&lists] { lists.close_all(); });
//     loop.before_wait([&clients] { clients.update(); return clients.settle_ms(); });
class client_registry {
  public:
    // With a loop, compiles run in a process of their own forked for each, whose report the loop
    // reads; the main process alone moves the new cache into place. Null: compiles run in place,
    // at once (tests). With a background resolver (background_resolver.h) the host names of a
    // version are looked up before it is compiled, and a name that could not be resolved keeps its
    // client's address in the cache in place and is looked up again until it answers; null: none,
    // the compile resolves names itself. release_descriptors is what gives way when an open of the
    // cache meets a full descriptor table (descriptors.h); empty: nothing does. The loop and the
    // resolver outlive the registry.
    client_registry(event_loop *loop, background_resolver *resolver, std::function<void()> release_descriptors);
    // A compile's report still under way is no longer read, and the directory's lock is let go.
    ~client_registry();
    client_registry(const client_registry &) = delete;
    client_registry &operator=(const client_registry &) = delete;

    // Refreshes the client cache, one turn of its state machine (refresh.h): 0 when the cache in
    // place is current and was compiled without error, -1 otherwise (errors in the file, names
    // not resolved, or a compile that failed and left the old cache in place). Each version of the
    // file (its identity, size and times) is compiled once, from one whole reading of it; its error
    // messages are written at most once a minute while it stands, and a failed compile is tried
    // again at most once a minute. Without a loop the compile runs in place, at once.
    int update();
    // The next refresh compiles the clients file again, whatever its version. Async-signal-safe
    // (SIGHUP).
    void hangup();
    // The clock of the minute between repetitions, seconds of a monotonic clock; null restores it
    // (tests).
    void set_clock(uint32_t (*now)());
    // Milliseconds until the refresh has work to do without an event (a changed clients file that
    // was left alone because it had changed too recently, another daemon's compile in the
    // directory); -1 when none is waiting.
    int settle_ms() const;

    // 0 and the client's secret and name when addr is registered; -1 otherwise.
    int lookup_client(uint32_t addr, char secret[CLIENT_SECRET_BUFFER], char name[CLIENT_NAME_BUFFER]);
    // 0 and the request's secret filled when its sender is registered; -1 otherwise.
    int lookup_request_client(request_record *request, cache_rebuild rebuild = cache_rebuild::never);

    // The name a client is registered under, for messages: the first word of its line in the
    // clients file (a host name or an address, as written there), read from the client cache; the
    // client found last answers without a read. An address the cache does not hold is logged as
    // not found and named by its dotted quad; the resolver is never asked.
    const char *name_in_cache(uint32_t addr);

    // Clients in the cache compiled last by this registry.
    long registered() const;
    // Of them, the host names that could not be resolved at that compile (kept at their old
    // address or left out).
    long unresolved() const;
    // Whether a client cache is in place to read (one stat).
    bool cache_available();
    // Whether the last sender lookup failed because there was no cache to read, and the message
    // for it: at most once a minute, naming the cache and whether it can be built at all.
    bool cache_unavailable() const;
    void report_cache_unavailable(uint32_t addr);

  private:
    // Shared with the resolver's callbacks, which hold it weakly: a lookup that ends after the
    // registry is gone finds nothing to tell.
    std::shared_ptr<client_state> state_;
};
