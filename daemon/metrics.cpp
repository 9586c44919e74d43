/*
 * Counts the daemon's events in atomic counters and renders them as Prometheus text. The counting
 * calls go through one pointer, which starts at a page private to the process and is moved to a
 * shared mapping by metrics_share or metrics_attach. Counts made before that move stay behind on
 * the private page, so it has to come first. Enum values serve directly as array indexes, both for
 * the counters and for the label names. metrics_text reads the page counter by counter while
 * others may be adding, so one scrape is not a snapshot across metrics.
 */
#include "metrics.h"

#include "clock.h"
#include "shared_memory.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <new>

#ifndef ORVAND_VERSION
#error "ORVAND_VERSION is set by the build"
#endif

namespace {
using counter = std::atomic<uint64_t>;
// A counter on the shared page is only correct if every process updates it without a lock.
static_assert(counter::is_always_lock_free);

// count_ comes last in its enum, so its value is the number of real values before it: 10 for
// request_outcome. A value added before it grows the counter array by itself, but the name table
// needs its entry at the same position; a missing one would be left a null pointer.
constexpr size_t OUTCOMES = static_cast<size_t>(request_outcome::count_);
constexpr size_t RESULTS = static_cast<size_t>(download_result::count_);
constexpr size_t COMPILES = static_cast<size_t>(compile_result::count_);
constexpr size_t LOOKUPS = static_cast<size_t>(resolver_result::count_);
constexpr size_t KINDS = static_cast<size_t>(request_kind::count_);
constexpr double NS_PER_SECOND = 1e9;

struct histogram {
    counter buckets[DURATION_BUCKET_COUNT + 1]; // the last one is +Inf; each holds its own range only
    // Whole nanoseconds, so that one integer add is enough; seconds appear only when the text is
    // made.
    counter sum_ns;
};

// Holds atomics and no pointers, so it means the same at whatever address a process maps it. A
// member added here also needs its line in clear().
struct counter_page {
    counter requests[OUTCOMES];
    counter downloads[RESULTS];
    counter rules_sent;
    counter compiles[COMPILES];
    counter lookups[LOOKUPS];
    counter suppressed;
    histogram durations[KINDS];
};

// Names of the label values, in the order of their enums.
constexpr const char *OUTCOME_NAMES[OUTCOMES] = {"accepted",        "rejected",         "duplicate",    "over_limit",
                                                 "stranger",        "malformed",        "unknown_code", "fork_failed",
                                                 "list_unreadable", "cache_unavailable"};
constexpr const char *RESULT_NAMES[RESULTS] = {
    "installed",      "connect_failed",  "login_refused",  "rule_refused",      "sync_refused",
    "device_timeout", "connection_lost", "filter_missing", "filter_unreadable", "rule_too_long"};
constexpr const char *COMPILE_NAMES[COMPILES] = {"compiled", "partial", "failed"};
constexpr const char *LOOKUP_NAMES[LOOKUPS] = {"found", "failed"};
constexpr const char *KIND_NAMES[KINDS] = {"list", "download"};

// The counters before metrics_share, and in processes that never call it.
counter_page private_page;
// A plain pointer, not an atomic one: it has to be settled before other threads count. A forked
// child inherits its value.
counter_page *page = &private_page;
// The memory file of the shared page, -1 before metrics_share.
int page_descriptor = -1;

double wall_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / NS_PER_SECOND;
}
// Set during static initialisation, before main runs; a forked child keeps its parent's value.
const double start_time = wall_seconds();

// Relaxed order is enough because no other data is published through a counter; the atomic add
// alone keeps concurrent increments from being lost.
void add(counter &c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
uint64_t read(const counter &c) { return c.load(std::memory_order_relaxed); }

// Stores zero counter by counter, not in one step: an add made meanwhile may be wiped or may
// survive, depending on which side of its store it lands.
void clear(counter_page &p)
{
    for (counter &c : p.requests)
        c.store(0);
    for (counter &c : p.downloads)
        c.store(0);
    p.rules_sent.store(0);
    for (counter &c : p.compiles)
        c.store(0);
    for (counter &c : p.lookups)
        c.store(0);
    p.suppressed.store(0);
    for (histogram &h : p.durations) {
        for (counter &c : h.buckets)
            c.store(0);
        h.sum_ns.store(0);
    }
}

class text_builder {
  public:
    // The format attribute counts the implicit this as argument 1, hence 2 for the format and 3
    // for the first value.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        // vsnprintf returns the length the whole text needs, not what it wrote, so the append
        // below caps it at 255.
        int n = vsnprintf(line, sizeof line, format, args);
        va_end(args);
        // Every line is made here from fixed names and numbers: it always fits.
        if (n > 0)
            text_.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    }
    void header(const char *name, const char *type, const char *help)
    {
        // Both lines share the 256-byte buffer of one add(). The duration histogram's header takes
        // 248 of them; a much longer help text would be cut, losing the final newline and running
        // into the next line.
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    // N is deduced from both arrays, so a name table and a counter array of different lengths do
    // not compile. Label values are written unescaped and must hold no quote, backslash or
    // newline.
    template <size_t N>
    void labelled(const char *name, const char *label, const char *const (&values)[N], const counter (&counts)[N])
    {
        for (size_t i = 0; i < N; ++i)
            add("%s{%s=\"%s\"} %llu\n", name, label, values[i], static_cast<unsigned long long>(read(counts[i])));
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

void durations_text(text_builder &out)
{
    const char *name = "orvand_request_duration_seconds";
    out.header(name, "histogram",
               "Time from a datagram to the end of its handling: the reply of a list question or a refused "
               "download, the access server's last status of a download carried out.");
    for (size_t k = 0; k < KINDS; ++k) {
        const histogram &h = page->durations[k];
        // Prometheus buckets include everything below them, while the page stores each range
        // alone. Stored counts of 3, 0, 2 come out as 3, 3, 5.
        uint64_t cumulative = 0;
        // Runs one past the bounds table, since the +Inf bucket has a counter but no entry in
        // DURATION_BUCKETS.
        for (size_t b = 0; b <= DURATION_BUCKET_COUNT; ++b) {
            cumulative += read(h.buckets[b]);
            if (b < DURATION_BUCKET_COUNT)
                out.add("%s_bucket{kind=\"%s\",le=\"%g\"} %llu\n", name, KIND_NAMES[k], DURATION_BUCKETS[b],
                        static_cast<unsigned long long>(cumulative));
            else
                out.add("%s_bucket{kind=\"%s\",le=\"+Inf\"} %llu\n", name, KIND_NAMES[k],
                        static_cast<unsigned long long>(cumulative));
        }
        // Read after the buckets, so a request observed in between can show in the sum and not yet
        // in the count.
        out.add("%s_sum{kind=\"%s\"} %.9f\n", name, KIND_NAMES[k], static_cast<double>(read(h.sum_ns)) / NS_PER_SECOND);
        // The count is the buckets' total, so that one scrape never shows the two apart.
        out.add("%s_count{kind=\"%s\"} %llu\n", name, KIND_NAMES[k], static_cast<unsigned long long>(cumulative));
    }
}
} // namespace

int metrics_share()
{
    // A repeated call, or one after metrics_attach, succeeds and leaves the current page as it is.
    if (page != &private_page)
        return 0;
    void *shared = map_shared_area("orvand-metrics", sizeof(counter_page), page_descriptor);
    if (shared == nullptr)
        return -1;
    // Placed before anything is counted: nothing to carry over.
    auto *fresh = new (shared) counter_page;
    // Zeroed before the pointer moves, so nothing is counted on unset memory and no count is
    // wiped. If the mapping failed above, counting simply goes on in the private page.
    clear(*fresh);
    page = fresh;
    return 0;
}

int metrics_page_descriptor() { return page_descriptor; }

int metrics_attach(int fd)
{
    void *shared = attach_shared_area(fd, sizeof(counter_page));
    if (shared == nullptr)
        return -1;
    // Neither constructed nor cleared, unlike in metrics_share: the page already carries the
    // counts of other processes.
    page = static_cast<counter_page *>(shared);
    page_descriptor = fd;
    return 0;
}

// Acts on the current page; once that is shared, the counts of every process on it go to zero.
void metrics_reset() { clear(*page); }

// The outcome is used as an index without a range check, here and in the calls below; count_ is a
// size and must not be passed.
void count_request(request_outcome outcome) { add(page->requests[static_cast<size_t>(outcome)]); }
void count_download(download_result result) { add(page->downloads[static_cast<size_t>(result)]); }
void count_rule_sent() { add(page->rules_sent); }
void count_compile(compile_result result) { add(page->compiles[static_cast<size_t>(result)]); }
void count_resolver_lookup(resolver_result result) { add(page->lookups[static_cast<size_t>(result)]); }
void count_suppressed_log_lines(unsigned lines) { add(page->suppressed, lines); }

// 500000 ns is exactly the first bound and gives 0, 500001 gives 1, and anything above 120 s gives
// 17, the +Inf bucket. Adding 0.5 before the cast rounds to the nearest nanosecond, as the product
// may fall slightly under a whole number.
size_t duration_bucket(uint64_t ns)
{
    size_t bucket = 0;
    // Compared in nanoseconds, so that a bound itself falls in its own bucket.
    while (bucket < DURATION_BUCKET_COUNT && ns > static_cast<uint64_t>(DURATION_BUCKETS[bucket] * NS_PER_SECOND + 0.5))
        ++bucket;
    return bucket;
}

void observe_request_duration(request_kind kind, uint64_t received_ns)
{
    observe_request_duration(kind, received_ns, monotonic_ns());
}

void observe_request_duration(request_kind kind, uint64_t received_ns, uint64_t now)
{
    // An end before the start counts as 0; the unsigned subtraction would otherwise wrap to a huge
    // value, landing in +Inf and spoiling the sum.
    const uint64_t ns = now > received_ns ? now - received_ns : 0;
    histogram &h = page->durations[static_cast<size_t>(kind)];
    // One bucket only is raised; durations_text adds up the ranges and derives the count from
    // them.
    add(h.buckets[duration_bucket(ns)]);
    add(h.sum_ns, ns);
}

// Gauges come from the caller and counters from the page. Each header is followed directly by its
// own samples, an order to keep when adding a metric.
std::string metrics_text(const metrics_gauges &gauges)
{
    text_builder out;
    out.header("orvand_requests_total", "counter", "Datagrams received, by what became of them.");
    out.labelled("orvand_requests_total", "outcome", OUTCOME_NAMES, page->requests);
    durations_text(out);
    out.header("orvand_downloads_total", "counter", "Filter downloads asked for, by their result.");
    out.labelled("orvand_downloads_total", "result", RESULT_NAMES, page->downloads);
    out.header("orvand_rules_sent_total", "counter", "Filter rules the access servers took.");
    out.add("orvand_rules_sent_total %llu\n", static_cast<unsigned long long>(read(page->rules_sent)));

    out.header("orvand_workers", "gauge", "Worker processes alive.");
    out.add("orvand_workers %ld\n", gauges.workers);
    out.header("orvand_queue_entries", "gauge",
               "Entries in the request queue, finished ones still lingering included.");
    out.add("orvand_queue_entries %ld\n", gauges.queue_entries);
    out.header("orvand_queue_limit", "gauge", "Entries the request queue admits; 0 when requests are not queued.");
    out.add("orvand_queue_limit %ld\n", gauges.queue_limit);

    out.header("orvand_clients", "gauge", "Access servers in the client cache.");
    out.add("orvand_clients %ld\n", gauges.clients);
    out.header("orvand_client_names_unresolved", "gauge",
               "Host names of the clients file that could not be resolved at the last compile; each client keeps "
               "the address it had, or is left out until its name answers.");
    out.add("orvand_client_names_unresolved %ld\n", gauges.clients_unresolved);
    out.header("orvand_client_cache_available", "gauge",
               "1 when a client cache is in place; 0 when none can be read and no request is answered.");
    out.add("orvand_client_cache_available %ld\n", gauges.cache_available);
    out.header("orvand_client_cache_compiles_total", "counter", "Compiles of the clients file, by their result.");
    out.labelled("orvand_client_cache_compiles_total", "result", COMPILE_NAMES, page->compiles);
    out.header("orvand_lists_open", "gauge", "Address lists held open by the main process.");
    out.add("orvand_lists_open %ld\n", gauges.lists_open);

    out.header("orvand_log_lines_suppressed_total", "counter",
               "Log messages about malformed datagrams and strangers held back by the per-sender limit.");
    out.add("orvand_log_lines_suppressed_total %llu\n", static_cast<unsigned long long>(read(page->suppressed)));
    out.header("orvand_resolver_lookups_total", "counter", "Host name and address lookups, by their result.");
    out.labelled("orvand_resolver_lookups_total", "result", LOOKUP_NAMES, page->lookups);

    out.header("orvand_build_info", "gauge", "Always 1; the version in its label.");
    out.add("orvand_build_info{version=\"%s\"} 1\n", ORVAND_VERSION);
    out.header("process_start_time_seconds", "gauge", "Start time of the process since the epoch, in seconds.");
    out.add("process_start_time_seconds %.3f\n", start_time);
    // Moves the text out of the builder, so nothing can be added to this result afterwards.
    return out.take();
}
