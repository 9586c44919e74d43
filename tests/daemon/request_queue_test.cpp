// The queue's bookkeeping on its own: duplicates, lingers, time-outs and the limit, with times
// given by the test (milliseconds of any monotonic start) and pids made up; and the main
// process's expiry of the queue with a real worker.
#include "request_queue.h"

#include "clients.h"
#include "clock.h"
#include "config_dir.h"
#include "dispatcher.h"
#include "event_loop.h"
#include "lists.h"
#include "loopback.h"
#include "proc_watch.h"
#include "scoped_settings.h"
#include "settings.h"
#include "silent_device.h"
#include "test_spawners.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr uint32_t A = 0x7f000101;
constexpr uint32_t B = 0x7f000102;
// Far from A + i, which the tests of many entries use.
constexpr uint32_t C = 0x7f000201;
constexpr uint32_t LOOPBACK = 0x7f000001;
constexpr int64_t T0 = 1000000;
constexpr int64_t TIMEOUT_MS = 5000;
const std::vector<pid_t> NONE;

using verdict = request_queue::verdict;

// Admits and starts a worker; the verdict when it was not admitted.
verdict run(request_queue &q, uint32_t addr, uint8_t id, int64_t now, pid_t worker)
{
    request_queue::entry_id entry = 0;
    request_queue::admission a = q.admit(addr, 1000, id, now, entry);
    if (a.outcome == verdict::admitted)
        q.started(entry, worker);
    return a.outcome;
}

// An entry id no admission gave.
request_queue::entry_id key_not_in_queue() { return (static_cast<uint64_t>(C) << 8) | 99; }

// Queues a download request from the peer, as the dispatcher does once its checks have passed.
void queue_download(dispatcher &requests, const udp_peer &from, uint8_t id, const char *filter)
{
    auto *record = static_cast<request_record *>(calloc(1, sizeof(request_record)));
    ASSERT_NE(record, nullptr);
    record->client_addr = from.addr();
    record->client_port = from.port();
    record->id = id;
    record->code = CODE_INFO_REQUEST;
    record->received_ns = monotonic_ns();
    info_question question;
    question.filter_name = filter;
    requests.queue_request(request_ptr(record), question);
}

// The main process's side of fork mode as main's serve step builds it, with the settings in effect:
// the queue, and one real spawner behind it.
struct spawned_queue {
    explicit spawned_queue(int server_socket) : spawners(loop, lists, requests, server_socket) {}
    client_registry clients{nullptr, nullptr, nullptr};
    dispatcher requests{settings(), clients};
    event_loop loop;
    kept_lists lists;
    test_spawners spawners;
};

std::vector<pid_t> expire(request_queue &q, int64_t now)
{
    std::vector<pid_t> unresponsive;
    q.expire(now, unresponsive);
    return unresponsive;
}

TEST(request_queue_test, an_entry_catches_its_duplicates_until_its_linger_is_over)
{
    request_queue q(100, 60000);
    ASSERT_EQ(run(q, A, 7, T0, 501), verdict::admitted);
    // The same address and id, from any port, while the worker runs.
    request_queue::entry_id ignored = 0;
    EXPECT_EQ(q.admit(A, 2000, 7, T0 + 1, ignored).outcome, verdict::duplicate);
    // Another address or another id is a request of its own.
    EXPECT_EQ(run(q, B, 7, T0 + 2, 502), verdict::admitted);
    EXPECT_EQ(run(q, A, 8, T0 + 3, 503), verdict::admitted);

    const int64_t end = T0 + 3000;
    ASSERT_TRUE(q.ended(501, end));
    EXPECT_EQ(q.lingering(), 1u);
    EXPECT_EQ(expire(q, end + LINGER_MS - 1), NONE);
    EXPECT_EQ(run(q, A, 7, end + LINGER_MS - 1, 504), verdict::duplicate);
    // Counted from the worker's end, not from the arrival.
    EXPECT_EQ(expire(q, end + LINGER_MS), NONE);
    EXPECT_EQ(q.lingering(), 0u);
    EXPECT_EQ(run(q, A, 7, end + LINGER_MS, 505), verdict::admitted);
    EXPECT_EQ(q.size(), 3u);
}

TEST(request_queue_test, lingering_entries_are_purged_from_the_oldest_end_and_only_those_due)
{
    request_queue q(1000, 60000);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(run(q, A + static_cast<uint32_t>(i), 1, T0, 1000 + i), verdict::admitted);
    // Workers end in another order than they were started: the linger follows the end.
    for (int i = 199; i >= 0; --i)
        ASSERT_TRUE(q.ended(1000 + i, T0 + 10 * (199 - i)));
    EXPECT_EQ(q.running(), 0u);
    // What the purge will leave is known before it runs, and nothing is purged by asking.
    EXPECT_EQ(q.entries_at(T0 + LINGER_MS - 1), 200u);
    EXPECT_EQ(q.entries_at(T0 + LINGER_MS + 10 * 99), 100u);
    EXPECT_EQ(q.size(), 200u);
    EXPECT_EQ(expire(q, T0 + LINGER_MS + 10 * 99), NONE);
    EXPECT_EQ(q.size(), 100u);
    EXPECT_EQ(q.entries_at(T0 + LINGER_MS + 10 * 99), 100u);
    // The newest hundred ended last and stay: entry 99 ended at 10 * 100.
    EXPECT_EQ(run(q, A + 99, 1, T0 + LINGER_MS + 10 * 99, 2000), verdict::duplicate);
    EXPECT_EQ(run(q, A + 100, 1, T0 + LINGER_MS + 10 * 99, 2000), verdict::admitted);
}

TEST(request_queue_test, a_worker_past_the_time_out_is_abandoned_once_and_its_entry_stays_while_it_lives)
{
    struct timeout_case {
        int64_t timeout_ms;
        int64_t signalled_at; // the first expire that abandons the worker
    };
    for (timeout_case c : {timeout_case{TIMEOUT_MS, T0 + TIMEOUT_MS}, timeout_case{0, T0}, timeout_case{-4000, T0}}) {
        SCOPED_TRACE(c.timeout_ms);
        request_queue q(100, c.timeout_ms);
        ASSERT_EQ(run(q, A, 1, T0, 601), verdict::admitted);
        ASSERT_EQ(run(q, A, 2, T0, 602), verdict::admitted);
        if (c.signalled_at > T0) {
            EXPECT_EQ(expire(q, c.signalled_at - 1), NONE);
        }
        EXPECT_EQ(expire(q, c.signalled_at), std::vector<pid_t>({601, 602}));
        EXPECT_EQ(q.abandoned(), 2u);
        // Once only, and the abandoned worker's entry outlives the linger it would have had.
        EXPECT_EQ(expire(q, c.signalled_at + 10 * LINGER_MS), NONE);
        EXPECT_EQ(run(q, A, 1, c.signalled_at + 10 * LINGER_MS, 603), verdict::duplicate);
        // Its end starts the linger.
        const int64_t end = c.signalled_at + 20 * LINGER_MS;
        ASSERT_TRUE(q.ended(601, end));
        EXPECT_EQ(q.abandoned(), 1u);
        EXPECT_EQ(run(q, A, 1, end + LINGER_MS - 1, 604), verdict::duplicate);
        expire(q, end + LINGER_MS);
        EXPECT_EQ(run(q, A, 1, end + LINGER_MS, 605), verdict::admitted);
    }
}

TEST(request_queue_test, the_limit_counts_every_entry_and_allows_one_more)
{
    struct limit_case {
        int32_t limit;
        int admitted;
        int shown;
    };
    for (limit_case c : {limit_case{0, 1, 0}, limit_case{2, 3, 2}, limit_case{100, 101, 100}, limit_case{-3, 0, -1}}) {
        SCOPED_TRACE(c.limit);
        request_queue q(c.limit, TIMEOUT_MS);
        int admitted = 0;
        for (int i = 0; i < 200; ++i) {
            if (run(q, A + static_cast<uint32_t>(i % 7), static_cast<uint8_t>(i), T0, 700 + i) != verdict::admitted)
                break;
            // Lingering entries count as much as running ones.
            if (i % 2 == 0)
                q.ended(700 + i, T0);
            ++admitted;
        }
        EXPECT_EQ(admitted, c.admitted);
        request_queue::entry_id ignored = 0;
        request_queue::admission over = q.admit(C, 1, 255, T0, ignored);
        EXPECT_EQ(over.outcome, verdict::over_limit);
        EXPECT_EQ(over.shown, c.shown);
        // Once a lingering entry is purged there is room again.
        if (c.admitted > 0) {
            expire(q, T0 + LINGER_MS);
            EXPECT_EQ(q.admit(C, 1, 255, T0 + LINGER_MS, ignored).outcome, verdict::admitted);
        }
    }
}

TEST(request_queue_test, an_entry_without_a_worker_lingers_from_its_arrival_and_unknown_pids_change_nothing)
{
    request_queue q(100, TIMEOUT_MS);
    request_queue::entry_id entry = 0;
    ASSERT_EQ(q.admit(A, 1, 3, T0, entry).outcome, verdict::admitted);
    q.not_started(entry);
    EXPECT_FALSE(q.ended(4242, T0 + 1));
    EXPECT_EQ(run(q, A, 3, T0 + LINGER_MS - 1, 801), verdict::duplicate);
    expire(q, T0 + LINGER_MS);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(run(q, A, 3, T0 + LINGER_MS, 802), verdict::admitted);
    // A pid is forgotten with its end: a second end of it is not the new entry's.
    ASSERT_TRUE(q.ended(802, T0 + LINGER_MS));
    EXPECT_FALSE(q.ended(802, T0 + LINGER_MS + 1));
}

// Entries wait for their spawner's report of the fork: they count toward the share from their
// admission, and a report is taken only for an entry that is starting and a pid new to the queue.
TEST(request_queue_test, entries_being_forked_hold_their_share_and_reports_are_checked)
{
    request_queue q(6, TIMEOUT_MS); // a share of three
    request_queue::entry_id first = 0;
    request_queue::entry_id second = 0;
    request_queue::entry_id third = 0;
    request_queue::entry_id ignored = 0;
    ASSERT_EQ(q.admit(A, 1, 1, T0, first).outcome, verdict::admitted);
    ASSERT_EQ(q.admit(A, 1, 2, T0, second).outcome, verdict::admitted);
    ASSERT_EQ(q.admit(A, 1, 3, T0, third).outcome, verdict::admitted);
    EXPECT_EQ(q.starting(), 3u);
    EXPECT_EQ(q.admit(A, 1, 4, T0, ignored).outcome, verdict::over_share) << "none forked yet";
    EXPECT_EQ(q.admit(B, 1, 4, T0, ignored).outcome, verdict::admitted) << "another client's own share";

    EXPECT_TRUE(q.started(first, 601));
    EXPECT_FALSE(q.started(first, 602)) << "reported twice";
    EXPECT_FALSE(q.started(second, 601)) << "a pid the queue has";
    EXPECT_FALSE(q.started(second, 0));
    EXPECT_FALSE(q.started(key_not_in_queue(), 603));
    EXPECT_TRUE(q.not_started(second));
    EXPECT_FALSE(q.not_started(second)) << "lingering already";
    EXPECT_FALSE(q.not_started(first)) << "running";
    EXPECT_EQ(q.live_workers_of(A), 2) << "the running one and the one still starting";
    EXPECT_EQ(q.admit(A, 1, 5, T0, ignored).outcome, verdict::admitted);
    EXPECT_EQ(q.running(), 1u);
    EXPECT_EQ(q.lingering(), 1u);
}

TEST(request_queue_test, the_share_of_one_client_is_half_the_places_and_at_least_one)
{
    struct share_case {
        int32_t limit;
        int32_t share;
    };
    for (share_case c : {share_case{-5, 1}, share_case{0, 1}, share_case{1, 1}, share_case{2, 1}, share_case{3, 2},
                         share_case{100, 50}, share_case{INT32_MAX, 1073741824}})
        EXPECT_EQ(request_queue::share_of(c.limit), c.share) << c.limit;
}

TEST(request_queue_test, a_client_past_its_share_of_live_workers_is_refused_and_others_keep_the_rest)
{
    // Seven places, a share of three.
    request_queue q(6, TIMEOUT_MS);
    for (uint8_t id = 0; id < 3; ++id)
        ASSERT_EQ(run(q, A, id, T0, 900 + id), verdict::admitted);
    request_queue::entry_id ignored = 0;
    request_queue::admission refused = q.admit(A, 1, 3, T0, ignored);
    EXPECT_EQ(refused.outcome, verdict::over_share);
    EXPECT_EQ(refused.shown, 3);
    // A duplicate is still told as a duplicate.
    EXPECT_EQ(q.admit(A, 1, 0, T0, ignored).outcome, verdict::duplicate);

    // Abandoned workers live on, so they still count; the rest of the queue is another's.
    EXPECT_EQ(expire(q, T0 + TIMEOUT_MS), std::vector<pid_t>({900, 901, 902}));
    EXPECT_EQ(q.live_workers_of(A), 3);
    EXPECT_EQ(run(q, A, 3, T0 + TIMEOUT_MS, 903), verdict::over_share);
    for (uint8_t id = 0; id < 3; ++id) {
        ASSERT_EQ(run(q, B, id, T0 + TIMEOUT_MS, 910 + id), verdict::admitted);
        q.ended(910 + id, T0 + TIMEOUT_MS);
    }
    // Lingering entries take places but are no live workers: B may have one more, then the limit.
    EXPECT_EQ(q.live_workers_of(B), 0);
    ASSERT_EQ(run(q, B, 3, T0 + TIMEOUT_MS, 913), verdict::admitted);
    EXPECT_EQ(run(q, B, 4, T0 + TIMEOUT_MS, 914), verdict::over_limit);

    // When one of A's workers ends, A has room in its share again once the queue has some.
    ASSERT_TRUE(q.ended(901, T0 + TIMEOUT_MS + 1));
    EXPECT_EQ(q.live_workers_of(A), 2);
    expire(q, T0 + TIMEOUT_MS + LINGER_MS);
    EXPECT_EQ(run(q, A, 3, T0 + TIMEOUT_MS + LINGER_MS, 904), verdict::admitted);
    EXPECT_EQ(q.live_workers_of(A), 3);
}

// A worker that has ended, its end reported by its spawner but not yet read (as when it ends
// during a receive batch), is collected by the expiry before the running workers are judged: it
// is never logged and signalled as unresponsive.
TEST(queue_expiry_test, an_ended_worker_is_collected_before_the_overdue_are_signalled)
{
    scoped_settings scope;
    settings().child_timeout = 0; // every running worker is overdue at once
    const udp_peer server(LOOPBACK);
    const udp_peer client(LOOPBACK);
    spawned_queue rig(server.descriptor());
    dispatcher &requests = rig.requests;
    test_spawners &spawners = rig.spawners;
    ASSERT_TRUE(spawners.started()) << spawners.error();
    request_queue &q = requests.queue();

    // A download of a filter that does not exist: the worker rejects it and ends at once.
    queue_download(requests, client, 1, "no-such-filter");
    ASSERT_TRUE(client.receive(std::chrono::seconds(20))) << "the worker answered";
    // Its fork and its end are reported, unread: its spawner has collected it, and the report of
    // the end goes out right after.
    const std::vector<int> spawner = spawners_of(getpid());
    ASSERT_EQ(spawner.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return children_of(spawner[0]).empty(); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(q.starting(), 1u) << "nothing read yet";

    requests.expire_queue(monotonic_ms());
    EXPECT_EQ(scope.count("sending SIGHUP signal to unresponsive child process"), 0) << scope.log();
    EXPECT_EQ(q.running() + q.abandoned(), 0u);
    EXPECT_EQ(q.lingering(), 1u);
}

// With -w the receive loop reads the spawners' reports once a batch, and the batch's list questions
// time the workers without reading: a worker that ended before the batch is not called
// unresponsive by them, and one that is still running is.
TEST(queue_expiry_test, a_batch_collects_once_and_its_list_questions_only_time)
{
    config_dir config;
    config.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\n");
    scoped_settings scope(config.path());
    settings().child_timeout = 0; // every running worker is overdue at once
    const uint32_t device = unique_loopback_addr();
    silent_device silent(device);
    const udp_peer server(LOOPBACK);
    const udp_peer ends(LOOPBACK);
    const udp_peer waits(device);
    spawned_queue rig(server.descriptor());
    dispatcher &requests = rig.requests;
    test_spawners &spawners = rig.spawners;
    ASSERT_TRUE(spawners.started()) << spawners.error();
    request_queue &q = requests.queue();
    // One worker rejects a missing filter and ends; the other logs in to a device that never answers.
    queue_download(requests, ends, 1, "no-such-filter");
    queue_download(requests, waits, 2, "office");
    ASSERT_TRUE(spawners.run_until([&] { return q.starting() == 0; }));
    ASSERT_TRUE(ends.receive(std::chrono::seconds(20))) << "the reject";
    // The first worker collected by its spawner (only the waiting one is left), its end reported:
    // read now by the batch's collection, or read already by the turns above.
    const std::vector<int> spawner = spawners_of(getpid());
    ASSERT_EQ(spawner.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return children_of(spawner[0]).size() == 1; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // (The second download's own expiry may have judged the first worker already, had its start
    // been read by then: only what follows counts.)
    const std::string hangup = "sending SIGHUP signal to unresponsive child process";
    const int before = scope.count(hangup);
    requests.collect_ended_workers();
    EXPECT_EQ(q.running(), 1u) << "the ended worker's report was read";
    requests.expire_queue(monotonic_ms(), false);
    EXPECT_EQ(scope.count(hangup) - before, 1) << scope.log();
    EXPECT_EQ(q.abandoned(), 1u);
    // SIGHUP only interrupts the waiting worker's wait: it would outlive the test, holding its output.
    for (const child_info &worker : children_of(spawner[0]))
        kill(worker.pid, SIGKILL);
}
} // namespace
