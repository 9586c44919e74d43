// Access servers that misbehave, with krsim as the access server: each fault ends with the
// download's messages and krsim's verdict, nothing is synchronised after a failure, other clients
// are answered meanwhile in worker processes, and the workers that wait on a silent device stay
// within the queue's limit.
#include "config_dir.h"
#include "daemon_process.h"
#include "dead_resolver.h"
#include "info_exchange.h"
#include "loopback.h"
#include "packet.h"
#include "proc_watch.h"
#include "process.h"
#include "silent_device.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
const std::string SECRET = "Fau1ty-s3cret";
const std::string FILTER = "office";
const std::vector<std::string> RULES = {"permit 10.0.0.0/8 0.0.0.0/0", "permit 192.168.0.0/16 0.0.0.0/0 tcp",
                                        "deny 0.0.0.0/0 0.0.0.0/0 log"};
constexpr uint32_t IN_LIST = (10u << 24) | 7u; // 10.0.0.7
constexpr auto REPLY_WAIT = std::chrono::seconds(1);
constexpr auto FIRST_REPLY_WAIT = std::chrono::seconds(20);
constexpr auto KRSIM_WAIT = std::chrono::seconds(60);

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

std::string rules_text()
{
    std::string text = "# office\n";
    for (const auto &rule : RULES)
        text += rule + "\n";
    return text;
}

class faults : public ::testing::TestWithParam<mode> {
  protected:
    faults() : bystander_(bystander_addr_)
    {
        config_.write_filter(FILTER, rules_text());
        config_.write_list("staff", {dotted(IN_LIST)});
        secret_file_ = dir_.write("secret", SECRET + "\n");
    }
    ~faults() override
    {
        if (daemon_) {
            EXPECT_EQ(daemon_->log().find(SECRET), std::string::npos) << "the secret is in the log";
            if (HasFailure()) {
                std::string log = daemon_->log();
                std::cerr << "daemon log (end):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
            }
        }
    }
    // Downloads run in workers unless -s.
    bool workers() const { return GetParam().args != std::vector<std::string>{"-s"}; }
    // Registers the addresses, starts the daemon and warms the memo of their names, so that no
    // later request waits on the resolver.
    void start(const std::vector<uint32_t> &devices, const std::vector<std::string> &args = {})
    {
        std::string clients = dotted(bystander_addr_) + " " + SECRET + "\n";
        for (uint32_t device : devices)
            clients += dotted(device) + " " + SECRET + "\n";
        config_.write_clients(clients);
        std::vector<std::string> all = GetParam().args;
        all.insert(all.end(), args.begin(), args.end());
        daemon_ = std::make_unique<daemon_process>(config_, all, resolver_.available() ? resolver_.resolv_conf() : "");
        for (uint32_t addr : devices) {
            udp_peer warm(addr);
            ASSERT_TRUE(ask(warm, FIRST_REPLY_WAIT)) << dotted(addr);
        }
        ASSERT_TRUE(ask(bystander_, FIRST_REPLY_WAIT));
    }
    // A list question from the peer, answered with a good accept within the wait.
    ::testing::AssertionResult ask(const udp_peer &from, std::chrono::milliseconds wait = REPLY_WAIT)
    {
        info_request_fields s;
        s.id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {"staff"};
        s.ip_address = IN_LIST;
        from.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(from.receive(wait), CODE_INFO_ACCEPT, s.id, s.auth, SECRET);
    }
    std::vector<std::string> krsim_args(uint32_t addr, const std::string &filters_file) const
    {
        return {"--daemon",        "127.0.0.1:" + std::to_string(daemon_->port()),
                "--load",          FILTER,
                "--address",       dotted(addr),
                "--secret-file",   secret_file_,
                "--write-filters", filters_file};
    }

    dead_resolver resolver_;
    config_dir config_;
    temp_dir dir_;
    std::string secret_file_;
    uint32_t bystander_addr_ = unique_loopback_addr();
    udp_peer bystander_;
    std::unique_ptr<daemon_process> daemon_;
    std::atomic<uint8_t> next_id_{0};
};

struct fault_case {
    const char *name;
    std::vector<std::string> krsim;
    int status;                        // krsim's exit status
    std::vector<std::string> messages; // in the daemon's log; %A is the device's address
    bool installed;                    // the filter was synchronised, whole
};

std::string with_address(std::string text, uint32_t addr)
{
    size_t at = text.find("%A");
    if (at != std::string::npos)
        text.replace(at, 2, dotted(addr));
    return text;
}

TEST_P(faults, each_krsim_fault_ends_with_its_messages_and_nothing_half_installed)
{
    const std::string rule_error = "command error detected at rule ";
    const std::vector<fault_case> cases = {
        {"refused login", {"--refuse-login"}, 5, {"invalid password when connecting to %A\n"}, false},
        {"rule refused once",
         {"--refuse-rule", "2"},
         0,
         {rule_error + "2 while downloading filter office to %A, will retry\n",
          "filter office downloaded 3 rules to %A\n"},
         true},
        {"rule refused always",
         {"--refuse-rule", "2:always"},
         6,
         {rule_error + "2 while downloading filter office to %A, will retry\n",
          rule_error + "2 while retrying to download filter office to %A, aborting\n"},
         false},
        {"synchronisation refused",
         {"--refuse-sync"},
         6,
         {"unable to sync filter after downloading filter office to %A\n"},
         false},
        {"connection closed mid-download",
         {"--close-after", "3"},
         6,
         {rule_error + "3 while retrying to download filter office to %A, aborting\n"},
         false},
        // krsim gives up on the silent connection after its time-out and closes it while the login
        // reply is awaited: a connection closed before the reply is a failed login, never a
        // download that goes on.
        {"device never replies",
         {"--no-reply", "--timeout", "2"},
         6,
         {"login to %A failed: Connection Closed by the Korrin\n"},
         false},
        {"reply of length 0",
         {"--reply-length", "0"},
         6,
         {rule_error + "1 while retrying to download filter office to %A, aborting\n"},
         false},
        {"reply of length 0x8000",
         {"--reply-length", "32768"},
         6,
         {rule_error + "1 while retrying to download filter office to %A, aborting\n"},
         false},
        {"reply of length 0xffff",
         {"--reply-length", "65535"},
         6,
         {rule_error + "1 while retrying to download filter office to %A, aborting\n"},
         false},
        {"reply over the buffer",
         {"--reply-length", "2049"},
         6,
         {rule_error + "1 while retrying to download filter office to %A, aborting\n"},
         false},
    };
    // One access server plays every fault in turn, each request with an id of its own.
    const uint32_t addr = unique_loopback_addr();
    start({addr});
    int bystander_answered = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const fault_case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string filters_file = dir_.file("filters-" + std::to_string(i) + ".json");
        std::vector<std::string> args = krsim_args(addr, filters_file);
        args.insert(args.end(), {"--id", std::to_string(100 + i)});
        args.insert(args.end(), c.krsim.begin(), c.krsim.end());
        child_process sim("krsim", args, dir_.path());
        // Meanwhile another client is answered as ever, while a worker carries the download.
        if (workers()) {
            // Slow enough that its own finished requests, lingering five seconds each, leave room.
            for (int k = 0; k < 300 && sim.running(); ++k) {
                EXPECT_TRUE(ask(bystander_)) << k;
                ++bystander_answered;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        int status = sim.wait(KRSIM_WAIT);
        EXPECT_EQ(exit_status(status), c.status) << sim.out() << sim.err();
        for (const std::string &message : c.messages)
            EXPECT_TRUE(daemon_->wait_for_log(with_address(message, addr), KRSIM_WAIT)) << with_address(message, addr);
        if (c.installed) {
            EXPECT_EQ(read_file(filters_file), "{\n  \"office\": [\n    \"" + RULES[0] + "\",\n    \"" + RULES[1] +
                                                   "\",\n    \"" + RULES[2] + "\"\n  ]\n}\n");
        } else {
            EXPECT_FALSE(file_exists(filters_file)) << "synchronised after a failure: " << read_file(filters_file);
            EXPECT_EQ(sim.out().find("installed with"), std::string::npos) << sim.out();
        }
    }
    if (workers()) {
        EXPECT_GT(bystander_answered, static_cast<int>(cases.size()));
    }
    EXPECT_TRUE(daemon_->process().running());
}

TEST_P(faults, a_slow_device_within_its_time_gets_the_whole_filter_despite_sighup)
{
    const uint32_t device = unique_loopback_addr();
    start({device}, {"-t", "1"});
    std::string filters_file = dir_.file("filters.json");
    std::vector<std::string> args = krsim_args(device, filters_file);
    // An id of its own: krsim's random one was now and then the warm-up question's, still in the
    // queue, and the download was dropped as its duplicate.
    args.insert(args.end(), {"--delay", "1200", "--id", "200"});
    child_process sim("krsim", args, dir_.path());
    // Requests arriving meanwhile make the queue send the slow worker SIGHUP, again and again.
    if (workers()) {
        for (int k = 0; k < 300 && sim.running(); ++k) {
            EXPECT_TRUE(ask(bystander_)) << k;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(exit_status(sim.wait(KRSIM_WAIT)), 0) << sim.out();
    EXPECT_NE(read_file(filters_file).find(RULES[2]), std::string::npos);
    EXPECT_TRUE(daemon_->wait_for_log("filter office downloaded 3 rules to " + dotted(device) + "\n", KRSIM_WAIT));
    if (workers()) {
        EXPECT_GE(daemon_->count_log("sending SIGHUP signal to unresponsive child process"), 1);
    }
}

TEST_P(faults, workers_waiting_on_a_silent_device_stay_within_the_limit)
{
    if (!workers())
        GTEST_SKIP() << "with -s there are no workers";
    const uint32_t device = unique_loopback_addr();
    silent_device silent(device);
    constexpr int LIMIT = 10;
    start({device}, {"-q", std::to_string(LIMIT), "-t", "1"});
    udp_peer from(device);
    int most = 0;
    int sent = 0;
    // Ten seconds of download requests: each worker waits on the device for far longer than that.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && sent < 1000) {
        info_request_fields s;
        s.id = static_cast<uint8_t>(next_id_++);
        s.auth = random_authenticator();
        s.filter_names = {FILTER};
        s.ip_address = 0;
        from.send_to(daemon_->port(), build_request(s));
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        most = std::max(most, static_cast<int>(workers_of(daemon_->pid()).size()));
    }
    // Every worker alive counts, abandoned or not: at most the limit and the one the queue may hold beyond it.
    EXPECT_LE(most, LIMIT + 1) << sent << " requests";
    EXPECT_GE(most, LIMIT / 2) << "the device did hold the workers";
    EXPECT_GE(daemon_->count_log("sending SIGHUP signal to unresponsive child process"), 1);
    EXPECT_GE(daemon_->count_log("requests already in queue"), 1);
    std::cout << "[ figures  ] " << sent << " requests, at most " << most << " workers alive\n";
}

// The spawners can die (an operator's kill, the out-of-memory killer): each is started again, said
// once in the log; the questions go on being answered, and the worker a dead spawner had forked
// keeps its place in the queue (its retransmission is a duplicate) until it ends, collected by the
// main process.
TEST_P(faults, a_killed_spawner_is_started_again_and_its_waiting_worker_keeps_its_place)
{
    if (!workers())
        GTEST_SKIP() << "with -s there are no workers";
    const uint32_t device = unique_loopback_addr();
    silent_device silent(device);
    start({device});
    udp_peer from(device);
    info_request_fields download;
    download.id = static_cast<uint8_t>(next_id_++);
    download.auth = random_authenticator();
    download.filter_names = {FILTER};
    download.ip_address = 0;
    from.send_to(daemon_->port(), build_request(download));
    ASSERT_TRUE(from.receive(REPLY_WAIT).has_value()) << "the accept, before the login that waits";
    ASSERT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).size() == 1; }, REPLY_WAIT));
    const int worker = workers_of(daemon_->pid()).front().pid;

    const std::vector<int> spawners = spawners_of(daemon_->pid());
    ASSERT_FALSE(spawners.empty());
    for (int spawner : spawners)
        ASSERT_EQ(kill(spawner, SIGKILL), 0);
    for (int spawner : spawners)
        EXPECT_TRUE(daemon_->wait_for_log("system error: worker spawner " + std::to_string(spawner) +
                                          " ended; another is started"));
    // Started again within about a second of the last start.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<int> now = spawners_of(daemon_->pid());
            return now.size() == spawners.size() && std::find(now.begin(), now.end(), spawners[0]) == now.end();
        },
        REPLY_WAIT));
    EXPECT_TRUE(ask(bystander_));
    // The orphaned worker is the main process's now; the bystander's own worker ends soon after its
    // answer.
    EXPECT_TRUE(wait_until(
        [&] {
            const std::vector<child_info> workers = workers_of(daemon_->pid());
            return workers.size() == 1 && workers[0].pid == worker;
        },
        REPLY_WAIT));

    from.send_to(daemon_->port(), build_request(download));
    EXPECT_TRUE(daemon_->wait_for_log("dropping duplicate request for id " + std::to_string(download.id)));
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).empty(); }, REPLY_WAIT)) << "collected";
    EXPECT_EQ(count_zombies(children_of(daemon_->pid())), 0);
    EXPECT_EQ(daemon_->count_log("could not start the worker spawner"), 0);
}

// The stop path of the main process, with -s: a download request from a silent device keeps the
// main process in one turn (until the device closes, or libkr's two minutes a reply). A stop
// signal waits for that turn to end, and then the held-back counts are written; at most two seconds
// (the grace alarm), and then the process ends without them. A fault ends it at once.
class stop_during_a_turn : public faults {
  protected:
    // The bystander's datagrams of an unknown code, beyond the per-sender limit: counts held back.
    void hold_back_counts()
    {
        for (int i = 0; i < 14; ++i) {
            info_request_fields s;
            s.code = 99;
            s.id = next_id_++;
            s.auth = random_authenticator();
            s.filter_names = {"staff"};
            s.ip_address = IN_LIST;
            bystander_.send_to(daemon_->port(), build_request(s));
        }
        // Answered after the fourteen: every one of them was handled.
        ASSERT_TRUE(ask(bystander_));
        ASSERT_EQ(daemon_->count_log("unknown request type 99 from "), 10);
        ASSERT_EQ(daemon_->count_log("similar messages suppressed"), 0);
    }
    // A download request from the device: the main process is busy with it once it has accepted it.
    void start_busy_turn(uint32_t device)
    {
        udp_peer from(device);
        info_request_fields s;
        s.id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {FILTER};
        s.ip_address = 0;
        from.send_to(daemon_->port(), build_request(s));
        ASSERT_TRUE(daemon_->wait_for_log("ACCEPT request to download filter " + FILTER + " to " + dotted(device)));
    }
    int held_back_count_lines() const
    {
        return daemon_->count_log(" similar messages suppressed (sender " + dotted(bystander_addr_) + ")\n");
    }
};

TEST_P(stop_during_a_turn, waits_for_the_turn_writes_the_counts_and_ends_within_two_seconds_or_at_once_on_a_fault)
{
    if (workers())
        GTEST_SKIP() << "only -s answers a download in the main process";
    using clock = std::chrono::steady_clock;
    const std::string ending = bin_path("orvand") + ": exit on signal (";
    {
        SCOPED_TRACE("the turn ends within the grace: the counts, then the end");
        const uint32_t device = unique_loopback_addr();
        silent_device silent(device);
        start({device});
        hold_back_counts();
        start_busy_turn(device);
        daemon_->process().signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(daemon_->process().running()) << "the stop waits for the turn";
        silent.close();
        const int status = daemon_->process().wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(daemon_->process().err().find(ending + "15)\n"), std::string::npos) << daemon_->process().err();
        EXPECT_EQ(held_back_count_lines(), 1) << "written by the loop, once the turn was over";
    }
    {
        SCOPED_TRACE("the turn goes on: the end after the grace");
        const uint32_t device = unique_loopback_addr();
        silent_device silent(device);
        start({device});
        start_busy_turn(device);
        const auto sent = clock::now();
        daemon_->process().signal(SIGINT);
        const int status = daemon_->process().wait(std::chrono::seconds(20));
        const auto took = clock::now() - sent;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(daemon_->process().err().find(ending + "2)\n"), std::string::npos) << daemon_->process().err();
        EXPECT_GE(took, std::chrono::milliseconds(1500)) << "not before the grace";
        EXPECT_LT(took, std::chrono::seconds(10)) << "the grace is two seconds";
    }
    {
        SCOPED_TRACE("a fault ends the process at once");
        const uint32_t device = unique_loopback_addr();
        silent_device silent(device);
        start({device});
        start_busy_turn(device);
        const auto sent = clock::now();
        daemon_->process().signal(SIGABRT);
        const int status = daemon_->process().wait(std::chrono::seconds(20));
        const auto took = clock::now() - sent;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(daemon_->process().err().find(ending + "6)\n"), std::string::npos) << daemon_->process().err();
        EXPECT_LT(took, std::chrono::seconds(1)) << "a fault is not a request that waits for the turn";
    }
}

// A worker's ending signals are its own: SIGTERM ends a worker waiting on a silent device, and the
// main process serves on; then SIGTERM ends the main process while a worker waits.
TEST_P(stop_during_a_turn, sigterm_ends_a_waiting_worker_alone)
{
    if (!GetParam().args.empty())
        GTEST_SKIP() << "fork mode's workers";
    const uint32_t device = unique_loopback_addr();
    silent_device silent(device);
    start({device});
    start_busy_turn(device);
    ASSERT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).size() == 1; }, std::chrono::seconds(10)));
    const int worker = workers_of(daemon_->pid()).front().pid;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(worker, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).empty(); }, std::chrono::seconds(10)))
        << "the worker did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << "the worker ends at once";
    EXPECT_TRUE(ask(bystander_)) << "the main process serves on";
    EXPECT_TRUE(daemon_->process().running());

    start_busy_turn(device);
    ASSERT_TRUE(wait_until([&] { return workers_of(daemon_->pid()).size() == 1; }, std::chrono::seconds(10)));
    const int status = daemon_->stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The worker's line first, then the main process's.
    const std::string ending = bin_path("orvand") + ": exit on signal (15)\n";
    EXPECT_EQ(daemon_->process().err(), ending + ending);
}

INSTANTIATE_TEST_SUITE_P(modes, stop_during_a_turn, ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(modes, faults,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });
} // namespace
