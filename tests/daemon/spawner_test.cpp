// The spawner and the main process's side of it: what may pass on the job socket, and the real
// orvand-spawner of this build forking workers that answer, ending, being sent SIGHUP, dying and
// being started again, and a job socket that is full.
#include "spawner_protocol.h"
#include "worker_spawners.h"

#include "clock.h"
#include "config_dir.h"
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

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// The longest a step may take before the test fails; the waits end as soon as their condition
// holds.
constexpr auto WAIT = std::chrono::seconds(20);
// An array and not a pointer, so that sizeof counts the closing null: 14 characters and 1 make the
// 15 bytes copied into a job.
constexpr char SECRET[] = "spawned-secret";

// --- the records on the job socket ---

spawn_job good_job()
{
    // Zeroes the whole record first; fields not set below stay 0 and both texts are followed by
    // zeros.
    spawn_job job{};
    job.kind = job_kind::answer;
    job.entry = 42;
    memcpy(job.secret, SECRET, sizeof SECRET);
    // Seven bytes are the six letters of the name and its null.
    memcpy(job.filter_name, "office", 7);
    return job;
}

// Each case is read from a heap copy of exactly its length, so that the sanitizer catches a read
// past it.
bool job_reads(const void *bytes, size_t length)
{
    // An empty record still gets one byte to point at, and the copy is then skipped.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[length == 0 ? 1 : length]);
    if (length != 0)
        memcpy(copy.get(), bytes, length);
    // The parsed job is thrown away; only the verdict of read_job matters here.
    spawn_job job{};
    return read_job(copy.get(), length, job);
}

TEST(spawner_protocol_test, only_whole_jobs_of_a_known_kind_with_their_texts_ended_are_read)
{
    spawn_job job = good_job();
    EXPECT_TRUE(job_reads(&job, sizeof job));
    EXPECT_FALSE(job_reads(&job, sizeof job - 1)) << "short";
    // A good job with one zero byte behind it: nothing but the length is wrong, so a reader that
    // accepted any sufficient length would fail here.
    std::vector<unsigned char> longer(sizeof job + 1);
    memcpy(longer.data(), &job, sizeof job);
    EXPECT_FALSE(job_reads(longer.data(), longer.size())) << "long";
    EXPECT_FALSE(job_reads(&job, 0)) << "empty";

    // One change to a good job and whether the result may still be read. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct mutation {
        const char *what;
        void (*apply)(spawn_job &);
        bool read;
    };
    const mutation cases[] = {
        {"unknown kind", [](spawn_job &j) { j.kind = static_cast<job_kind>(9); }, false},
        {"kind zero", [](spawn_job &j) { j.kind = static_cast<job_kind>(0); }, false},
        {"secret without its end", [](spawn_job &j) { memset(j.secret, 'x', sizeof j.secret); }, false},
        {"name without its end", [](spawn_job &j) { memset(j.filter_name, 'x', sizeof j.filter_name); }, false},
        {"empty name", [](spawn_job &j) { j.filter_name[0] = '\0'; }, false},
        {"longest name",
         [](spawn_job &j) {
             // The boundary case: every byte but the last is a letter and the last is the null, so
             // the text just fits. One letter more is the unended name refused above.
             memset(j.filter_name, 'n', sizeof j.filter_name - 1);
             j.filter_name[sizeof j.filter_name - 1] = '\0';
         },
         true},
        {"hangup of a pid",
         [](spawn_job &j) {
             // Starts from an empty job, so this case also shows that a hangup needs no secret and
             // no filter name; an empty name spoils only a job to answer.
             j = spawn_job{};
             j.kind = job_kind::hangup;
             j.worker = 77;
         },
         true},
        {"hangup of pid 0",
         [](spawn_job &j) {
             // The worker stays 0. To kill(), 0 means the caller's whole process group, so it must
             // never pass as a worker's pid.
             j = spawn_job{};
             j.kind = job_kind::hangup;
         },
         false},
        {"hangup of every process",
         [](spawn_job &j) {
             // To kill(), -1 means every process the caller may signal.
             j = spawn_job{};
             j.kind = job_kind::hangup;
             j.worker = -1;
         },
         false},
    };
    for (const mutation &m : cases) {
        // A fresh good job for each case, so that no change carries over into the next.
        spawn_job changed = good_job();
        m.apply(changed);
        EXPECT_EQ(job_reads(&changed, sizeof changed), m.read) << m.what;
    }
}

TEST(spawner_protocol_test, reports_are_read_only_as_whole_records_of_known_kinds)
{
    // One record more than a message may hold, so the case that is too long is copied from real
    // records. All get a known kind first, which leaves the length as the only thing that varies
    // until one kind is changed below.
    spawner_report reports[REPORTS_PER_MESSAGE + 1]{};
    for (spawner_report &r : reports)
        r.kind = report_kind::ended;
    spawner_report out[REPORTS_PER_MESSAGE];
    // Captures the array by reference: the kind changed further down is seen by the later call.
    auto count = [&](size_t length) {
        std::unique_ptr<unsigned char[]> copy(new unsigned char[length == 0 ? 1 : length]);
        memcpy(copy.get(), reports, length);
        return read_reports(copy.get(), length, out);
    };
    EXPECT_EQ(count(sizeof reports[0]), 1u);
    EXPECT_EQ(count(REPORTS_PER_MESSAGE * sizeof reports[0]), REPORTS_PER_MESSAGE);
    EXPECT_EQ(count((REPORTS_PER_MESSAGE + 1) * sizeof reports[0]), 0u) << "more than a message holds";
    EXPECT_EQ(count(0), 0u);
    EXPECT_EQ(count(sizeof reports[0] + 3), 0u) << "a record and a part";
    reports[1].kind = static_cast<report_kind>(77);
    // The first record is still good, yet the answer is 0 and not 1: a message is taken whole or
    // not at all.
    EXPECT_EQ(count(2 * sizeof reports[0]), 0u) << "one unknown kind spoils the message";

    // The hello carries the size of a job in entry and the protocol in value. Each case below
    // spoils one field of a copy, so each must be enough on its own to refuse the spawner.
    spawner_report hello{report_kind::hello, 1, sizeof(spawn_job), static_cast<int32_t>(SPAWNER_PROTOCOL),
                         sizeof(spawner_report)};
    EXPECT_TRUE(hello_matches(hello));
    spawner_report other = hello;
    other.value = static_cast<int32_t>(SPAWNER_PROTOCOL + 1);
    EXPECT_FALSE(hello_matches(other)) << "another protocol";
    other = hello;
    other.entry = sizeof(spawn_job) + 8;
    EXPECT_FALSE(hello_matches(other)) << "another job layout";
    other = hello;
    other.kind = report_kind::started;
    EXPECT_FALSE(hello_matches(other)) << "no hello";
}

// --- the real spawner ---

// What the reports said, in their order.
struct recorded {
    // Started, not started and lost carry the job's entry; ended carries the worker's index in
    // workers, since pids differ from run to run. "ended 0" is the end of the first worker
    // started.
    std::vector<std::string> events;
    std::vector<pid_t> workers;
    std::vector<uint64_t> lost;
    int spawners_ended = 0;
    std::vector<std::string> start_failures;
    bool has(const std::string &event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

// The callbacks keep a reference to seen, so it must outlive the spawners that call them; the
// tests declare it first.
spawner_events recording(recorded &seen)
{
    spawner_events events;
    events.started = [&seen](uint64_t entry, pid_t worker) {
        seen.events.push_back("started " + std::to_string(entry));
        seen.workers.push_back(worker);
    };
    events.not_started = [&seen](uint64_t entry, int) {
        seen.events.push_back("not started " + std::to_string(entry));
    };
    events.lost = [&seen](uint64_t entry) {
        seen.events.push_back("lost " + std::to_string(entry));
        seen.lost.push_back(entry);
    };
    events.ended = [&seen](pid_t worker) {
        // A pid that was never reported as started leaves no event, so an "ended" in the list also
        // proves that the start was reported before it.
        for (size_t i = 0; i < seen.workers.size(); ++i)
            if (seen.workers[i] == worker)
                seen.events.push_back("ended " + std::to_string(i));
    };
    events.spawner_ended = [&seen](pid_t) { ++seen.spawners_ended; };
    events.start_failed = [&seen](const std::string &error) { seen.start_failures.push_back(error); };
    return events;
}

// Gives each test its own configuration with one filter, "office", and a UDP peer at a loopback
// address of its own that plays the access server. Jobs name that peer as their client, so the
// workers' replies arrive at nas_. Members are built in the order of their declaration, and
// settings_ and nas_ need config_ and device_addr_ before them.
class spawner_test : public ::testing::Test {
  protected:
    spawner_test() : settings_(config_.path()), device_addr_(unique_loopback_addr()), nas_(device_addr_)
    {
        config_.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\n");
    }

    // A download of a filter for the access server at nas_: rejected at once when the filter is
    // missing, else accepted, and the worker logs in to the access server.
    spawn_job download_job(uint64_t entry, const char *filter = "office")
    {
        spawn_job job{};
        job.kind = job_kind::answer;
        job.entry = entry;
        job.client_addr = nas_.addr();
        job.client_port = nas_.port();
        // Only the low eight bits fit: entry 7 gives id 7, entry 300 gives 44. Tests that match a
        // reply by its id use small entries.
        job.id = static_cast<uint8_t>(entry);
        job.received_ns = monotonic_ns();
        memcpy(job.secret, SECRET, sizeof SECRET);
        // Copies at most one byte less than the field into a zeroed job, so the name always ends
        // in a null.
        strncpy(job.filter_name, filter, sizeof job.filter_name - 1);
        return job;
    }

    config_dir config_;
    scoped_settings settings_;
    uint32_t device_addr_;
    udp_peer nas_;
    udp_peer server_{LOOPBACK_ADDR};
    event_loop loop_;
    kept_lists lists_; // whose notes of unreadable lists the spawners are given
    static constexpr uint32_t LOOPBACK_ADDR = 0x7f000001;
};

TEST_F(spawner_test, a_job_is_answered_by_a_worker_whose_start_and_end_are_reported_in_order)
{
    recorded seen;
    test_spawners spawners(loop_, lists_, server_.descriptor(), recording(seen));
    ASSERT_TRUE(spawners.started()) << spawners.error();
    spawn_job job = download_job(7, "no-such-filter");
    ASSERT_TRUE(spawners.get().hand_over(job));
    // The entry is gone from the job too, so the test uses the literal 7 from here on.
    EXPECT_EQ(job.entry, 0u) << "the main process's copy is wiped";
    EXPECT_EQ(job.secret[0], '\0');
    // The event loop has not run since the job was handed over, so no report has been handled yet.
    EXPECT_EQ(spawners.get().pending(), 1u);

    // The reply arrives without the event loop running: it comes from the worker itself and does
    // not pass through this process. The reports are taken in only by run_until below.
    const auto reply = nas_.receive(WAIT);
    ASSERT_TRUE(reply.has_value()) << settings_.log();
    EXPECT_EQ((*reply)[0], CODE_INFO_REJECT);
    EXPECT_EQ((*reply)[1], 7) << "the id";
    authenticator none{};
    const authenticator signed_with = expected_reply_authenticator(*reply, none, SECRET);
    // The authenticator starts at byte 4 of a RADIUS packet, after the code, the id and two bytes
    // of length.
    EXPECT_TRUE(std::equal(signed_with.begin(), signed_with.end(), reply->begin() + 4)) << "signed with the secret";
    ASSERT_TRUE(spawners.run_until([&] { return seen.has("ended 0"); }, WAIT));
    // The whole list is compared, so a second start or a loss would fail as well as a wrong order.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"started 7", "ended 0"}));
    EXPECT_EQ(spawners.get().pending(), 0u);
}

TEST_F(spawner_test, a_worker_holds_neither_the_job_socket_nor_the_signal_descriptor)
{
    // Keeps the worker waiting in its login, and so alive, while its descriptors are looked at.
    silent_device silent(device_addr_);
    recorded seen;
    test_spawners spawners(loop_, lists_, server_.descriptor(), recording(seen));
    ASSERT_TRUE(spawners.started()) << spawners.error();
    spawn_job job = download_job(9);
    ASSERT_TRUE(spawners.get().hand_over(job));
    ASSERT_TRUE(nas_.receive(WAIT).has_value()) << "the accept, before the login that waits";
    ASSERT_TRUE(spawners.run_until([&] { return seen.workers.size() == 1; }, WAIT));
    const pid_t worker = seen.workers[0];
    // Where /proc does not show the worker's descriptors this part is skipped, and the rest of the
    // test still runs.
    if (descriptors_visible(worker)) {
        const std::vector<int> spawner = spawners_of(getpid());
        ASSERT_EQ(spawner.size(), 1u);
        std::error_code none;
        // The spawner has the job socket as descriptor 3. The link reads like "socket:[12345]",
        // and two descriptors of the same socket give the same text, which is what makes the
        // comparison below work. A link that cannot be read gives an empty string, which the next
        // check refuses.
        const std::string job_socket =
            std::filesystem::read_symlink("/proc/" + std::to_string(spawner[0]) + "/fd/3", none).string();
        ASSERT_EQ(job_socket.rfind("socket:", 0), 0u) << job_socket;
        const std::vector<std::string> fds = descriptor_targets(worker);
        for (const std::string &fd : fds) {
            EXPECT_EQ(fd.find("signalfd"), std::string::npos) << testing::PrintToString(fds);
            EXPECT_NE(fd, job_socket) << "the job socket";
        }
    }
    // SIGHUP only interrupts the worker's wait, which goes on (the download tries again after its
    // pauses); the worker's end, however it comes, is reported.
    spawners.get().hang_up(worker);
    // SIGKILL cannot be caught, so the end comes at once and does not depend on how long the
    // download would go on trying.
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    EXPECT_TRUE(spawners.run_until([&] { return seen.has("ended 0"); }, WAIT));
}

TEST_F(spawner_test, a_spawner_that_dies_loses_only_what_it_had_not_forked_and_another_takes_over)
{
    // The test is the subreaper here, as the main process is: the dead spawner's worker is its own.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    silent_device silent(device_addr_);
    recorded seen;
    {
        // Lives in an inner block, so that the spawners are gone before the last children are
        // collected and the subreaper setting is taken back.
        test_spawners spawners(loop_, lists_, server_.descriptor(), recording(seen));
        ASSERT_TRUE(spawners.started()) << spawners.error();
        const std::vector<int> before = spawners_of(getpid());
        ASSERT_EQ(before.size(), 1u);
        const int spawner = before[0];
        spawn_job waiting = download_job(1);
        ASSERT_TRUE(spawners.get().hand_over(waiting));
        // Job 1 must be reported as started before the spawner is stopped; otherwise it could be
        // counted as lost too.
        ASSERT_TRUE(spawners.run_until([&] { return seen.workers.size() == 1; }, WAIT));
        // Stopped, it takes a job it never forks for; then it dies.
        ASSERT_EQ(kill(spawner, SIGSTOP), 0);
        spawn_job never = download_job(2);
        // Succeeds although nobody reads: the socket buffers the record, and that is the job which
        // is lost.
        ASSERT_TRUE(spawners.get().hand_over(never));
        // SIGKILL also ends a stopped process.
        ASSERT_EQ(kill(spawner, SIGKILL), 0);
        ASSERT_TRUE(spawners.run_until(
            [&] {
                // The test does the main process's collecting. It takes every child that has ended
                // and passes on each pid, as it may be a spawner or an adopted worker. waitpid
                // gives 0 when none has ended and -1 when there is no child, and both end the
                // loop.
                for (pid_t pid; (pid = waitpid(-1, nullptr, WNOHANG)) > 0;)
                    spawners.get().collected(pid);
                return seen.spawners_ended == 1;
            },
            WAIT));
        // Entry 1 is absent because its start had been reported; only entry 2 was handed over and
        // never forked for.
        EXPECT_EQ(seen.lost, std::vector<uint64_t>{2}) << "the job it had not forked for";
        EXPECT_FALSE(seen.has("ended 0")) << "its worker still waits";

        // Its worker is this process's now: SIGHUP goes to it directly, and its end is reported
        // once this process collects it.
        spawners.get().hang_up(seen.workers[0]);
        ASSERT_EQ(kill(seen.workers[0], SIGKILL), 0);
        EXPECT_TRUE(spawners.run_until(
            [&] {
                // The spawner that would have reported this end is dead, so the pid collected here
                // is what brings "ended 0".
                for (pid_t pid; (pid = waitpid(-1, nullptr, WNOHANG)) > 0;)
                    spawners.get().collected(pid);
                return seen.has("ended 0");
            },
            WAIT));

        // Another spawner, a second after the first one's start, answers again.
        ASSERT_TRUE(spawners.run_until([&] { return spawners_of(getpid()).size() == 1; }, WAIT));
        EXPECT_NE(spawners_of(getpid())[0], spawner);
        spawn_job again = download_job(3, "no-such-filter");
        ASSERT_TRUE(spawners.run_until([&] { return spawners.get().hand_over(again); }, WAIT));
        bool answered = false;
        ASSERT_TRUE(spawners.run_until(
            [&] {
                // The accept for job 1 was never read and may lie ahead in the socket, so replies
                // are read until one has id 3. The short wait returns control to the event loop
                // between the tries.
                while (auto reply = nas_.receive(std::chrono::milliseconds(1)))
                    answered = answered || (*reply)[1] == 3;
                return answered;
            },
            WAIT));
        EXPECT_TRUE(seen.start_failures.empty()) << testing::PrintToString(seen.start_failures);
    }
    // Collects the children that have ended by now, so that they are not left as zombies for the
    // tests after this one.
    for (pid_t pid; (pid = waitpid(-1, nullptr, WNOHANG)) > 0;) {
    }
    // The setting belongs to the whole test process, so later tests would otherwise inherit it.
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST_F(spawner_test, a_full_job_socket_refuses_the_job_and_loses_none_it_took)
{
    recorded seen;
    test_spawners spawners(loop_, lists_, server_.descriptor(), recording(seen));
    ASSERT_TRUE(spawners.started()) << spawners.error();
    const std::vector<int> spawner = spawners_of(getpid());
    ASSERT_EQ(spawner.size(), 1u);
    // Stopped, the spawner reads nothing, so the jobs pile up in the socket until one is refused.
    ASSERT_EQ(kill(spawner[0], SIGSTOP), 0);
    uint64_t taken = 0;
    // The bound only keeps the test from running forever: if no job is refused, taken ends at
    // 99999 and the check below fails.
    for (uint64_t entry = 1; entry < 100000; ++entry) {
        spawn_job job = download_job(entry, "no-such-filter");
        if (!spawners.get().hand_over(job)) {
            EXPECT_EQ(job.secret[0], '\0') << "a refused job is wiped too";
            break;
        }
        ++taken;
    }
    ASSERT_GT(taken, 0u);
    ASSERT_LT(taken, 99999u) << "the socket never filled";
    // Woken up, the spawner must work through everything that was buffered.
    ASSERT_EQ(kill(spawner[0], SIGCONT), 0);
    EXPECT_TRUE(spawners.run_until(
        [&] {
            // Reads and drops the replies of the many workers, so that they do not fill up the
            // peer's socket.
            while (nas_.receive(std::chrono::milliseconds(0))) {
            }
            // One start for each job taken and none outstanding: a job that vanished would leave
            // the two numbers apart until the time runs out.
            return seen.workers.size() == taken && spawners.get().pending() == 0;
        },
        std::chrono::seconds(120)))
        << seen.workers.size() << " of " << taken << " started";
    EXPECT_TRUE(seen.lost.empty());
    std::cout << "[ figures  ] the job socket took " << taken << " jobs before it was full\n";
}

TEST(spawner_start_test, a_program_that_speaks_another_protocol_is_refused_at_start)
{
    scoped_settings settings;
    event_loop loop;
    recorded seen;
    spawner_setup setup;
    setup.program = "/usr/bin/python3";
    // These stay 0 because the script below uses nothing but descriptor 3.
    setup.server_socket = 0;
    setup.metrics_page = 0;
    setup.host_names = 0;
    setup.list_errors = 0;
    // A hello of the right size and the wrong protocol.
    setup.arguments = {"-c", "import socket; s = socket.socket(fileno=3); s.send(bytes(24)); s.recv(1)"};
    if (access(setup.program.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no python3 to play a spawner of another build";
    worker_spawners spawners(loop, setup, recording(seen));
    std::string error;
    EXPECT_FALSE(spawners.start(error));
    EXPECT_NE(error.find("speaks another protocol"), std::string::npos) << error;

    setup.program = "/nonexistent/orvand-spawner";
    worker_spawners missing(loop, setup, recording(seen));
    EXPECT_FALSE(missing.start(error));
    // The same string held the first error, so finding the missing program's path shows that it
    // was written anew.
    EXPECT_NE(error.find("/nonexistent/orvand-spawner"), std::string::npos) << error;
}
} // namespace
