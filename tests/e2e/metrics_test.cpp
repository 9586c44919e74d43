// The scrape endpoint of the real daemon (-m): after a known mix of questions, downloads to krsim
// (some refused by its fault options) and hostile datagrams, one scrape shows exactly those
// counts, in each mode; a scraper that is idle or slow never holds an answer up; -m that cannot
// be served stops the start.
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "process.h"
#include "scrape.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
const std::string SECRET = "metrics-Secr3t";
constexpr auto LONG_WAIT = std::chrono::seconds(60);
constexpr auto KRSIM_WAIT = std::chrono::seconds(90);
constexpr const char *PROMTOOL = "/usr/bin/promtool";
// The places of the endpoint, and those one address may hold (orvand(8)).
constexpr unsigned METRICS_PLACES = 16;
constexpr unsigned METRICS_PER_ADDRESS = 8;
// The log lines a sender of bad datagrams gets in full each minute (orvand(8)).
constexpr unsigned LOG_BURST = 10;

struct mode {
    const char *name;
    std::vector<std::string> args;
    bool lists_queued;     // list questions go through the queue to workers
    bool downloads_queued; // downloads do
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

// The pids of the daemon's workers still running (proc_watch.h).
std::vector<int> worker_pids(int pid)
{
    std::vector<int> out;
    for (const child_info &worker : workers_of(pid))
        out.push_back(worker.pid);
    return out;
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

bool have_promtool()
{
    struct stat st;
    return stat(PROMTOOL, &st) == 0;
}

// A daemon serving its metrics on a loopback address of its own.
class metrics_daemon {
  public:
    metrics_daemon(const config_dir &config, const std::vector<std::string> &mode_args)
    {
        std::vector<std::string> args = {"-m", dotted(addr_) + ":" + std::to_string(port_)};
        args.insert(args.end(), mode_args.begin(), mode_args.end());
        daemon_ = std::make_unique<daemon_process>(config, args);
    }
    daemon_process &daemon() { return *daemon_; }
    uint32_t addr() const { return addr_; }
    uint16_t port() const { return port_; }
    // The body of one scrape, or "" when it failed.
    std::string scrape() const
    {
        std::optional<http_reply> reply = http_request(port_, "GET", "/metrics", addr_);
        return reply && reply->status == 200 ? reply->body : std::string();
    }

  private:
    uint32_t addr_ = unique_loopback_addr();
    uint16_t port_ = free_tcp_port();
    std::unique_ptr<daemon_process> daemon_;
};

class metrics_test : public ::testing::TestWithParam<mode> {
  protected:
    ~metrics_test() override
    {
        if (HasFailure() && daemon_)
            std::cerr << "daemon log:\n" << daemon_->daemon().log();
    }
    config_dir config_;
    temp_dir dir_;
    std::unique_ptr<metrics_daemon> daemon_;
};

INSTANTIATE_TEST_SUITE_P(modes, metrics_test,
                         ::testing::Values(mode{"workers", {}, true, true},
                                           mode{"single_process", {"-s"}, false, false},
                                           mode{"split", {"-w"}, false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

info_request_fields list_question(uint8_t id, uint32_t address)
{
    info_request_fields spec;
    spec.id = id;
    spec.auth = random_authenticator();
    spec.filter_names = {"office"};
    spec.ip_address = address;
    return spec;
}

// A datagram whose header claims more bytes than it carries.
bytes claiming_too_much()
{
    bytes out(24, 0);
    out[0] = CODE_INFO_REQUEST;
    out[3] = 200;
    return out;
}

TEST_P(metrics_test, one_scrape_shows_exactly_what_happened)
{
    const bool queued = GetParam().lists_queued;
    const bool has_queue = GetParam().downloads_queued;
    const uint32_t asker = unique_loopback_addr();
    // One access server per download, each refused in its own way by krsim.
    struct download {
        std::vector<std::string> faults;
        const char *filter;
        int krsim_status;
    };
    const std::vector<download> downloads = {
        {{}, "office", 0},                            // installed: 2 rules
        {{"--refuse-login"}, "office", 5},            // login refused
        {{"--refuse-rule", "1:always"}, "office", 6}, // rule refused: no rule taken
        {{"--refuse-sync"}, "office", 6},             // synchronisation refused after 2 rules
        {{}, "nothing", 2},                           // no such filter: info-reject
    };
    std::vector<uint32_t> servers;
    std::string clients = dotted(asker) + " " + SECRET + "\n";
    for (size_t i = 0; i < downloads.size(); ++i) {
        servers.push_back(unique_loopback_addr());
        clients += dotted(servers.back()) + " " + SECRET + "\n";
    }
    // One client by host name: its address is the compile's lookup.
    clients += "localhost " + SECRET + "\n";
    config_.write_clients(clients);
    config_.write_filter("office", "# two rules\npermit 10.0.0.0/8 0.0.0.0/0\ndeny 0.0.0.0/0 0.0.0.0/0\n");
    config_.write_list("office", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    config_.dir().write("lists.dbm/broken.pag", std::string(4096, 'x'));
    std::vector<std::string> many;
    for (int i = 0; i < 4000; ++i)
        many.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    config_.write_list("cut", many);
    ASSERT_EQ(truncate(config_.file("lists.dbm/cut.pag").c_str(), 40000), 0);
    const std::string secret_file = dir_.write("secret", SECRET + "\n");
    daemon_ = std::make_unique<metrics_daemon>(config_, GetParam().args);
    daemon_process &orvand = daemon_->daemon();
    EXPECT_TRUE(orvand.wait_for_log("serving metrics at http://" + dotted(daemon_->addr()) + ":" +
                                    std::to_string(daemon_->port()) + "/metrics\n"));

    // Five list questions: three in the list, two not.
    udp_peer peer(asker);
    const uint32_t in_list[] = {0x0a000001, 0x0a000002, 0x0a000003};
    std::vector<info_request_fields> asked;
    for (uint32_t address : in_list)
        asked.push_back(list_question(static_cast<uint8_t>(asked.size() + 1), address));
    asked.push_back(list_question(4, 0x0a090909));
    for (const info_request_fields &q : asked) {
        peer.send_to(orvand.port(), build_request(q));
        ASSERT_TRUE(peer.receive(LONG_WAIT).has_value()) << "question " << int(q.id);
    }
    // The first again, as an access server retransmits: a duplicate while its entry lingers in
    // the queue; answered once more where list questions take no place in it.
    peer.send_to(orvand.port(), build_request(asked[0]));
    if (queued)
        ASSERT_TRUE(orvand.wait_for_log("dropping duplicate request for id 1", LONG_WAIT));
    else
        ASSERT_TRUE(peer.receive(LONG_WAIT).has_value());

    // A hostile sender past its burst of log lines, a stranger and a code nobody asks with.
    udp_peer hostile(unique_loopback_addr());
    const unsigned hostile_count = LOG_BURST + 2;
    for (unsigned i = 0; i < hostile_count; ++i)
        hostile.send_to(orvand.port(), claiming_too_much());
    udp_peer stranger(unique_loopback_addr());
    stranger.send_to(orvand.port(), build_request(list_question(9, 0x0a000001)));
    info_request_fields wrong_code = list_question(10, 0x0a000001);
    wrong_code.code = CODE_INFO_ACCEPT;
    peer.send_to(orvand.port(), build_request(wrong_code));
    // Two questions about a list whose file is no database and two about one cut short, which
    // opens and fails its lookups (in a worker in fork mode): none is answered.
    for (uint8_t id : {11, 12, 13, 14}) {
        info_request_fields broken = list_question(id, 0x0a000001);
        broken.filter_names = {id < 13 ? "broken" : "cut"};
        peer.send_to(orvand.port(), build_request(broken));
    }
    // The last question is answered after every datagram before it has been dealt with.
    info_request_fields last = list_question(5, 0x0a090908);
    peer.send_to(orvand.port(), build_request(last));
    std::optional<bytes> last_reply = peer.receive(LONG_WAIT);
    ASSERT_TRUE(last_reply.has_value());
    EXPECT_EQ((*last_reply)[1], last.id) << "a question about the damaged list was answered";

    // The downloads, all at once.
    std::vector<std::unique_ptr<child_process>> sims;
    for (size_t i = 0; i < downloads.size(); ++i) {
        std::vector<std::string> args = {"--daemon",      "127.0.0.1:" + std::to_string(orvand.port()),
                                         "--load",        downloads[i].filter,
                                         "--address",     dotted(servers[i]),
                                         "--secret-file", secret_file};
        args.insert(args.end(), downloads[i].faults.begin(), downloads[i].faults.end());
        sims.push_back(std::make_unique<child_process>("krsim", args, dir_.path()));
    }
    for (size_t i = 0; i < sims.size(); ++i)
        EXPECT_EQ(exit_status(sims[i]->wait(KRSIM_WAIT)), downloads[i].krsim_status)
            << "download " << i << ": " << sims[i]->out() << sims[i]->err();
    // krsim says that it refused the login itself, not that the password was wrong.
    EXPECT_NE(sims[1]->out().find("refused the daemon's login, as --refuse-login asks"), std::string::npos)
        << sims[1]->out();
    EXPECT_EQ(sims[1]->out().find("password was wrong"), std::string::npos) << sims[1]->out();
    // A worker counts before it ends.
    ASSERT_TRUE(wait_until([&] { return worker_pids(orvand.pid()).empty(); }, LONG_WAIT));

    const std::string text = daemon_->scrape();
    ASSERT_FALSE(text.empty());
    auto value = [&](const std::string &sample) { return metric_value(text, sample).value_or(-1); };
    auto outcome = [&](const char *name) {
        return value(std::string("orvand_requests_total{outcome=\"") + name + "\"}");
    };
    auto result = [&](const char *name) {
        return value(std::string("orvand_downloads_total{result=\"") + name + "\"}");
    };
    // 3 in the list and 4 downloads accepted, the retransmission too without a queue; 2 not in
    // the list and the missing filter rejected.
    EXPECT_EQ(outcome("accepted"), queued ? 7 : 8);
    EXPECT_EQ(outcome("rejected"), 3);
    EXPECT_EQ(outcome("duplicate"), queued ? 1 : 0);
    EXPECT_EQ(outcome("over_limit"), 0);
    EXPECT_EQ(outcome("stranger"), 1);
    EXPECT_EQ(outcome("malformed"), hostile_count);
    EXPECT_EQ(outcome("unknown_code"), 1);
    EXPECT_EQ(outcome("fork_failed"), 0);
    // Each list named once, though the questions about it were answered in processes of their own.
    EXPECT_EQ(outcome("list_unreadable"), 4);
    EXPECT_EQ(orvand.count_log("Error: could not open list broken: not a dbm database\n"), 1);
    EXPECT_EQ(orvand.count_log("Error: could not read list cut: the database is damaged: a lookup in it failed\n"), 1);
    EXPECT_EQ(result("installed"), 1);
    EXPECT_EQ(result("login_refused"), 1);
    EXPECT_EQ(result("rule_refused"), 1);
    EXPECT_EQ(result("sync_refused"), 1);
    EXPECT_EQ(result("filter_missing"), 1);
    for (const char *none :
         {"connect_failed", "device_timeout", "connection_lost", "filter_unreadable", "rule_too_long"})
        EXPECT_EQ(result(none), 0) << none;
    EXPECT_EQ(value("orvand_rules_sent_total"), 4);
    EXPECT_EQ(value("orvand_request_duration_seconds_count{kind=\"list\"}"), queued ? 5 : 6);
    EXPECT_EQ(value("orvand_request_duration_seconds_count{kind=\"download\"}"), 5);
    EXPECT_EQ(value("orvand_request_duration_seconds_bucket{kind=\"download\",le=\"+Inf\"}"), 5);
    EXPECT_EQ(value("orvand_log_lines_suppressed_total"), hostile_count - LOG_BURST);
    EXPECT_EQ(value("orvand_clients"), 2 + static_cast<double>(servers.size()));
    EXPECT_EQ(value("orvand_client_cache_compiles_total{result=\"compiled\"}"), 1);
    EXPECT_EQ(value("orvand_client_cache_compiles_total{result=\"failed\"}"), 0);
    // In fork mode the main process keeps the cut list open: its workers found the lookups failing.
    EXPECT_EQ(value("orvand_lists_open"), queued ? 2 : 1);
    EXPECT_EQ(value("orvand_workers"), 0);
    EXPECT_EQ(value("orvand_queue_limit"), has_queue ? 101 : 0);
    // Without a queue nothing is in it. (With one, how many entries still linger depends on the
    // time the downloads took: the killed-worker test below follows one entry through.)
    if (!has_queue) {
        EXPECT_EQ(value("orvand_queue_entries"), 0);
    }
    // The access servers' names are looked up in the background, and each lookup counts when it
    // ends: the machine's resolver may take its time-out.
    auto lookups = [&](const std::string &scraped) {
        return metric_value(scraped, "orvand_resolver_lookups_total{result=\"found\"}").value_or(0) +
               metric_value(scraped, "orvand_resolver_lookups_total{result=\"failed\"}").value_or(0);
    };
    EXPECT_TRUE(wait_until([&] { return lookups(daemon_->scrape()) >= 1; }, LONG_WAIT));
    // Nothing secret and nothing per client in the text.
    EXPECT_EQ(text.find(SECRET), std::string::npos);
    EXPECT_EQ(text.find("office"), std::string::npos);
    EXPECT_EQ(text.find(dotted(asker)), std::string::npos);

    if (!have_promtool()) {
        std::cerr << "promtool missing (Debian's prometheus package): the text format is not checked by it\n";
        return;
    }
    run_result checked = run_program(PROMTOOL, {"check", "metrics"}, text);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// Reads what the endpoint sends one byte a second, with a receive buffer as small as the system
// allows, until stopped.
class slow_scraper {
  public:
    slow_scraper(uint32_t addr, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int smallest = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(addr);
        to.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        const char request[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
        if (connected_)
            send(fd_, request, sizeof request - 1, MSG_NOSIGNAL);
        reader_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                char byte;
                if (recv(fd_, &byte, 1, MSG_DONTWAIT) == 1)
                    ++read_;
                stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
            }
        });
    }
    ~slow_scraper()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        reader_.join();
        close(fd_);
    }
    bool connected() const { return connected_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    size_t read_ = 0;
    std::thread reader_;
};

TEST_P(metrics_test, idle_and_slow_scrapers_hold_no_answer_up)
{
    const uint32_t asker = unique_loopback_addr();
    config_.write_clients(dotted(asker) + " " + SECRET + "\n");
    config_.write_list("office", {"10.0.0.1"});
    daemon_ = std::make_unique<metrics_daemon>(config_, GetParam().args);
    daemon_process &orvand = daemon_->daemon();

    // One connection that never says anything, one that stops in the middle of its request,
    // and one that reads the answer a byte a second.
    int idle = tcp_connect(daemon_->addr(), daemon_->port());
    ASSERT_GE(idle, 0);
    int half = tcp_connect(daemon_->addr(), daemon_->port());
    ASSERT_GE(half, 0);
    send(half, "GET /metr", 9, MSG_NOSIGNAL);
    slow_scraper slow(daemon_->addr(), daemon_->port());
    ASSERT_TRUE(slow.connected());

    udp_peer peer(asker);
    for (uint8_t id = 1; id <= 20; ++id) {
        info_request_fields q = list_question(id, 0x0a000001);
        peer.send_to(orvand.port(), build_request(q));
        ASSERT_TRUE(is_signed_reply(peer.receive(LONG_WAIT), CODE_INFO_ACCEPT, id, q.auth, SECRET))
            << "question " << int(id);
    }
    // Another scraper is served meanwhile.
    EXPECT_FALSE(daemon_->scrape().empty());
    // The idle connection is closed by the daemon's time-out.
    EXPECT_TRUE(wait_until(
        [&] {
            char byte;
            return recv(idle, &byte, 1, MSG_DONTWAIT) == 0;
        },
        std::chrono::seconds(30)));
    close(idle);
    close(half);
}

TEST(metrics_worker_test, an_answer_counts_even_when_its_worker_is_killed_afterwards)
{
    config_dir config;
    temp_dir dir;
    const uint32_t server = unique_loopback_addr();
    config.write_clients(dotted(server) + " " + SECRET + "\n");
    config.write_filter("office", "permit all\n");
    metrics_daemon daemon(config, {});
    // The device never answers the login: the worker has sent its info-accept and waits.
    child_process sim("krsim",
                      {"--daemon", "127.0.0.1:" + std::to_string(daemon.daemon().port()), "--load", "office",
                       "--address", dotted(server), "--secret-file", dir.write("secret", SECRET + "\n"), "--no-reply"},
                      dir.path());
    ASSERT_TRUE(
        wait_until([&] { return sim.out().find("login, password of 16 characters") != std::string::npos; }, LONG_WAIT))
        << sim.out() << sim.err();
    std::vector<int> workers = worker_pids(daemon.daemon().pid());
    ASSERT_EQ(workers.size(), 1u);
    const std::string running = daemon.scrape();
    EXPECT_EQ(metric_value(running, "orvand_workers"), 1);
    EXPECT_EQ(metric_value(running, "orvand_queue_entries"), 1);
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return worker_pids(daemon.daemon().pid()).empty(); }, LONG_WAIT));

    // Collected: no worker, and its entry lingers.
    ASSERT_TRUE(wait_until([&] { return metric_value(daemon.scrape(), "orvand_workers") == 0; }, LONG_WAIT));
    const std::string text = daemon.scrape();
    EXPECT_EQ(metric_value(text, "orvand_requests_total{outcome=\"accepted\"}"), 1);
    EXPECT_EQ(metric_value(text, "orvand_queue_limit"), 101);
    // The download never ended: no result, no duration.
    for (const char *result : {"installed", "connect_failed", "login_refused", "device_timeout", "connection_lost"})
        EXPECT_EQ(metric_value(text, std::string("orvand_downloads_total{result=\"") + result + "\"}"), 0) << result;
    EXPECT_EQ(metric_value(text, "orvand_request_duration_seconds_count{kind=\"download\"}"), 0);
    // Once its linger is over the entry no longer counts, though no request came to purge it.
    EXPECT_TRUE(wait_until([&] { return metric_value(daemon.scrape(), "orvand_queue_entries") == 0; }, LONG_WAIT));
}

// The sockets among the process's descriptors that are not among before.
std::vector<std::string> new_sockets(int pid, const std::vector<std::string> &before)
{
    std::vector<std::string> out;
    for (const std::string &target : descriptor_targets(pid))
        if (target.rfind("socket:", 0) == 0 && std::find(before.begin(), before.end(), target) == before.end())
            out.push_back(target);
    return out;
}

TEST(metrics_worker_test, a_worker_holds_no_scrape_connection_open)
{
    config_dir config;
    temp_dir dir;
    const uint32_t server = unique_loopback_addr();
    config.write_clients(dotted(server) + " " + SECRET + "\n");
    config.write_filter("office", "permit all\n");
    metrics_daemon daemon(config, {});
    const int orvand = daemon.daemon().pid();
    if (!descriptors_visible(orvand))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    // A connection that says nothing, taken by the daemon: one socket more in the main process.
    const std::vector<std::string> before = descriptor_targets(orvand);
    const int idle = tcp_connect(daemon.addr(), daemon.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(wait_until([&] { return new_sockets(orvand, before).size() == 1; }, LONG_WAIT));
    const std::string connection = new_sockets(orvand, before)[0];

    // A worker forked now, which waits on a device that never answers: were it to keep its copy
    // of the connection, closing it in the main process (its idle time-out) would not end it.
    child_process sim("krsim",
                      {"--daemon", "127.0.0.1:" + std::to_string(daemon.daemon().port()), "--load", "office",
                       "--address", dotted(server), "--secret-file", dir.write("secret", SECRET + "\n"), "--no-reply"},
                      dir.path());
    ASSERT_TRUE(
        wait_until([&] { return sim.out().find("login, password of 16 characters") != std::string::npos; }, LONG_WAIT))
        << sim.out() << sim.err();
    const std::vector<int> workers = worker_pids(orvand);
    ASSERT_EQ(workers.size(), 1u);
    const std::vector<std::string> held = descriptor_targets(workers[0]);
    EXPECT_TRUE(std::find(held.begin(), held.end(), connection) == held.end()) << connection << " in the worker";
    close(idle);
}

// A connection from the given loopback address that sends a request's header one byte every
// 0.2 s and never ends it.
class trickling_connection {
  public:
    trickling_connection(uint32_t from, uint32_t addr, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(addr);
        to.sin_port = htons(port);
        connected_ = bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
                     connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~trickling_connection() { close(fd_); }
    bool connected() const { return connected_; }
    // One more byte of a header that never ends: "GET /metrics HTTP/1.1", then "X: xxx...".
    void send_byte()
    {
        static const std::string start = "GET /metrics HTTP/1.1\r\nX: ";
        const char byte = sent_ < start.size() ? start[sent_] : 'x';
        if (send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
            ++sent_;
    }
    // The endpoint has closed it.
    bool closed() const
    {
        char byte;
        return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    size_t sent_ = 0;
};

TEST(metrics_trickle_test, a_scrape_gets_through_every_place_held_by_trickling_connections)
{
    config_dir config;
    metrics_daemon daemon(config, {"-s"});
    const int orvand = daemon.daemon().pid();
    if (!descriptors_visible(orvand))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    const std::vector<std::string> before = descriptor_targets(orvand);
    // Every place taken: as many connections from each of two addresses as one address may hold.
    static_assert(2 * METRICS_PER_ADDRESS == METRICS_PLACES);
    const uint32_t senders[] = {unique_loopback_addr(), unique_loopback_addr()};
    std::vector<std::unique_ptr<trickling_connection>> trickling;
    for (uint32_t from : senders)
        for (unsigned i = 0; i < METRICS_PER_ADDRESS; ++i) {
            trickling.push_back(std::make_unique<trickling_connection>(from, daemon.addr(), daemon.port()));
            ASSERT_TRUE(trickling.back()->connected());
        }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (auto &connection : trickling)
                connection->send_byte();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const bool held = wait_until([&] { return new_sockets(orvand, before).size() == trickling.size(); }, LONG_WAIT);

    // A scraper from a third address (the endpoint's own) is answered at once all the same.
    const auto asked = std::chrono::steady_clock::now();
    const std::optional<http_reply> reply =
        http_request(daemon.port(), "GET", "/metrics", daemon.addr(), std::chrono::seconds(1));
    const auto answered = std::chrono::steady_clock::now();
    // And no connection is kept past a few seconds by trickling: each is closed, however it sends.
    const bool all_closed = wait_until(
        [&] { return std::all_of(trickling.begin(), trickling.end(), [](const auto &c) { return c->closed(); }); },
        LONG_WAIT);
    const auto all_gone = std::chrono::steady_clock::now();
    stop = true;
    trickle.join();
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ figures  ] scrape answered after " << ms(answered - asked)
              << " ms; every trickling connection closed " << ms(all_gone - asked) << " ms after it\n";
    ASSERT_TRUE(held) << "the endpoint did not take every trickling connection";
    ASSERT_TRUE(reply.has_value()) << "no answer through the trickling connections";
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(all_closed);
}

TEST(metrics_start_test, an_endpoint_that_cannot_be_served_stops_the_start)
{
    config_dir config;
    config.write_clients("");
    temp_dir dir;
    // Another socket listens on the address already.
    const uint32_t addr = unique_loopback_addr();
    const uint16_t port = free_tcp_port();
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(addr);
    at.sin_port = htons(port);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    const std::string in_use = dotted(addr) + ":" + std::to_string(port);

    const struct {
        std::string address;
        std::string message;
    } cases[] = {
        {in_use, "metrics bind error " + in_use + ": Address already in use"},
        {"127.0.0.1", "-m 127.0.0.1: not ADDRESS:PORT"},
        {"localhost:9647", "-m localhost:9647: not ADDRESS:PORT"},
        {"127.0.0.1:0", "-m 127.0.0.1:0: not ADDRESS:PORT"},
    };
    for (const auto &c : cases) {
        const std::string log = dir.file("log");
        run_result r = run_program(
            "orvand", {"-x", "-l", log, "-p", std::to_string(free_udp_port()), "-d", config.path(), "-m", c.address});
        EXPECT_EQ(r.status, 255) << c.address;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.address << ": " << r.err;
        EXPECT_NE(read_file(log).find(c.message), std::string::npos) << c.address;
    }
    close(taken);
}
} // namespace
