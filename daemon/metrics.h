// The daemon's counters and their text exposition for a Prometheus scraper.
//
// The counters live in one page shared by the main process, the spawner and every worker (a
// memory file mapped before the first fork, which the spawner maps again), so that a worker's outcome counts the moment
// it happens and survives the worker. Every call below is one relaxed atomic add: cheap enough for each request, safe
// in any process. Until metrics_share() has run (tests, the benchmark) the page is private to the process.
//
//     metrics_share();                                  // once, in main, before any fork
//     count_request(request_outcome::stranger);         // anywhere, in any process
//     std::string text = metrics_text(gauges);          // the main process, at a scrape
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class request_outcome {
    accepted,          // answered with an info-accept
    rejected,          // answered with an info-reject
    duplicate,         // same sender and id as a request in the queue
    over_limit,        // the queue was full (or the sender had its share)
    stranger,          // the sender is not a registered client
    malformed,         // a datagram that is no usable info-request
    unknown_code,      // a packet code other than info-request
    fork_failed,       // admitted, but no worker could be made: never answered
    list_unreadable,   // the list exists but could not be read: never answered
    cache_unavailable, // no client cache to find the sender in: never answered
    count_
};

enum class download_result {
    installed,         // every rule and the synchronisation taken
    connect_failed,    // no session could be opened (after the tries)
    login_refused,     // the access server refused the password
    rule_refused,      // a rule refused twice
    sync_refused,      // the synchronisation refused
    device_timeout,    // the access server stopped answering
    connection_lost,   // the access server closed or reset the connection
    filter_missing,    // no such filter file: answered with an info-reject
    filter_unreadable, // the filter file could not be read again after the login
    rule_too_long,     // a rule that does not fit a command
    count_
};

enum class compile_result {
    compiled, // the cache replaced with every line of the clients file
    partial,  // the cache replaced, some lines refused
    failed,   // the cache not replaced
    count_
};

enum class resolver_result {
    found,  // the resolver gave a name or an address
    failed, // no answer: no such entry, or the resolver failed
    count_
};

enum class request_kind { list, download, count_ };

// What only the main process knows, read at each scrape.
struct metrics_gauges {
    long workers = 0;            // workers alive
    long queue_entries = 0;      // entries in the request queue, lingering ones included
    long queue_limit = 0;        // entries the queue admits; 0 without a queue (-s)
    long clients = 0;            // clients in the cache compiled last
    long clients_unresolved = 0; // of them, host names not resolved at that compile
    long cache_available = 1;    // 1 when a client cache is in place
    long lists_open = 0;         // address lists held open by the main process
};

// Moves the counters to a page shared with every later child. -1 when it cannot be mapped.
int metrics_share();
// The shared page's memory file, for the spawner; -1 before metrics_share.
int metrics_page_descriptor();
// In the spawner: counts into the main process's page, mapped from its memory file. -1 when the
// file is not such a page.
int metrics_attach(int fd);
// Every counter back to zero (tests).
void metrics_reset();

void count_request(request_outcome outcome);
void count_download(download_result result);
void count_rule_sent();
void count_compile(compile_result result);
void count_resolver_lookup(resolver_result result);
void count_suppressed_log_lines(unsigned lines);

// One request handled: its kind and the time from its datagram (monotonic_ns when it was read).
void observe_request_duration(request_kind kind, uint64_t received_ns);
// The same, ended at now_ns (monotonic_ns read by the caller).
void observe_request_duration(request_kind kind, uint64_t received_ns, uint64_t now_ns);

// The upper bounds of the duration histogram's buckets, in seconds, without +Inf.
inline constexpr double DURATION_BUCKETS[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,    1,     2.5,    5,     10,   30,    60,   120};
inline constexpr size_t DURATION_BUCKET_COUNT = sizeof DURATION_BUCKETS / sizeof DURATION_BUCKETS[0];
// The bucket a duration falls in: the first whose bound it does not exceed; DURATION_BUCKET_COUNT
// for +Inf.
size_t duration_bucket(uint64_t ns);

// The text format 0.0.4 of every metric.
std::string metrics_text(const metrics_gauges &gauges);
inline constexpr const char *METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
