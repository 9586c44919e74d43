// Faults an operator meets, against the real daemon on 127.0.0.0/8: a clients file with a tolerated
// error, a full disk under the client cache and under the log, a log limit under floods of
// duplicates and malformed datagrams, few descriptors. Each test failed before its fix.
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "process.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace std::chrono_literals;

const std::string SECRET = "Op3rat0r-s3cret";
const std::string LIST = "staff";
const uint32_t IN_LIST = (10u << 24) | 7u; // 10.0.0.7
constexpr auto REPLY_WAIT = 2s;

std::string client_line(uint32_t addr, const std::string &secret = SECRET)
{
    return dotted(addr) + " " + secret + "\n";
}

class operator_faults : public ::testing::Test {
  protected:
    operator_faults() { config_.write_list(LIST, {dotted(IN_LIST)}); }
    ~operator_faults() override
    {
        if (daemon_ && HasFailure()) {
            std::string log = read_file(log_path());
            std::cerr << "daemon log (end):\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        }
    }
    void start(const std::string &clients, const std::vector<std::string> &args = {})
    {
        config_.write_clients(clients);
        daemon_ = std::make_unique<daemon_process>(config_, args);
    }
    virtual std::string log_path() const { return daemon_->log_path(); }
    int count_log(const std::string &text) const { return count_text(log_path(), text); }
    bool wait_for_log(const std::string &text, std::chrono::milliseconds timeout = 10s) const
    {
        return wait_for_text(log_path(), text, timeout);
    }
    // A list question from the peer: the reply's code, or -1 for none within the wait.
    int ask(const udp_peer &from, const std::string &secret = SECRET, std::chrono::milliseconds wait = REPLY_WAIT)
    {
        info_request_fields s;
        s.id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = {LIST};
        s.ip_address = IN_LIST;
        from.send_to(daemon_->port(), build_request(s));
        std::optional<bytes> reply = from.receive(wait);
        if (!reply)
            return -1;
        if (!is_signed_reply(reply, (*reply)[0], s.id, s.auth, secret))
            return -2;
        return (*reply)[0];
    }

    config_dir config_;
    temp_dir dir_;
    std::unique_ptr<daemon_process> daemon_;
    uint8_t next_id_ = 1;
};

TEST_F(operator_faults, a_tolerated_error_in_the_clients_file_is_compiled_once)
{
    const uint32_t client = unique_loopback_addr();
    const uint32_t stranger = unique_loopback_addr();
    // A second line for the client's address: the first line's record stays.
    start(client_line(client) + dotted(client) + " other-secret\n", {"-s"});
    const std::string message = "could not cache client datum for host " + dotted(client) + "\n";
    ASSERT_TRUE(wait_for_log(message));
    udp_peer from(client);
    udp_peer strange(stranger);
    for (int i = 0; i < 2000; ++i) {
        info_request_fields s;
        s.id = static_cast<uint8_t>(i);
        s.filter_names = {LIST};
        s.ip_address = IN_LIST;
        strange.send_to(daemon_->port(), build_request(s));
        if (i % 100 == 0) {
            EXPECT_EQ(ask(from), CODE_INFO_ACCEPT) << i;
        }
    }
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    EXPECT_EQ(count_log(message), 1) << "one compile for the version";
    EXPECT_EQ(count_log("updated client cache with 1 clients\n"), 1);

    // SIGHUP compiles again, but its message is not written again within the minute, however
    // many SIGHUPs come.
    for (int hangups = 1; hangups <= 5; ++hangups) {
        daemon_->process().signal(SIGHUP);
        EXPECT_TRUE(wait_until([&] { return count_log("updated client cache with 1 clients\n") == 1 + hangups; }, 10s));
    }
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    EXPECT_EQ(count_log(message), 1);
}

TEST_F(operator_faults, a_clients_file_rewritten_in_place_is_never_compiled_half_read)
{
    // 20,000 lines, the registered client last; the same content written again and again.
    const uint32_t client = unique_loopback_addr();
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " filler-s3cret\n";
    text += client_line(client);
    start(text, {"-s"});
    const std::string whole = "updated client cache with 20001 clients\n";
    ASSERT_TRUE(wait_for_log(whole));
    udp_peer from(client);
    // Truncated and written in four pieces just after the daemon judges the last version left
    // alone: a compile that read the file then would see part of it.
    const std::string path = config_.file("clients");
    constexpr int REWRITES = 3;
    for (int round = 0; round < REWRITES; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1003));
        const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        for (size_t at = 0, piece = text.size() / 4 + 1; at < text.size(); at += piece) {
            const size_t length = std::min(piece, text.size() - at);
            ASSERT_EQ(write(fd, text.data() + at, length), static_cast<ssize_t>(length));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(fd);
        EXPECT_EQ(ask(from), CODE_INFO_ACCEPT) << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    EXPECT_EQ(count_log("updated client cache with"), count_log(whole)) << "a part of the file was compiled";
    EXPECT_EQ(count_log("not found in client cache"), 0);
    std::cout << "[ figures  ] " << REWRITES << " rewrites in place, " << count_log(whole)
              << " compiles, each of the whole file\n";
}

TEST_F(operator_faults, two_daemons_on_one_directory_take_turns_at_the_compile)
{
    const uint32_t client = unique_loopback_addr();
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " filler-s3cret\n";
    text += client_line(client);
    start(text, {"-s"});
    daemon_process second(config_, {"-s"}); // logs to the same file
    const std::string whole = "updated client cache with 20001 clients\n";
    ASSERT_TRUE(wait_until([&] { return count_log(whole) >= 2; }, 10s));
    // Both compile again at once, over and over.
    constexpr int HANGUPS = 10;
    for (int i = 0; i < HANGUPS; ++i) {
        daemon_->process().signal(SIGHUP);
        second.process().signal(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // SIGHUPs that come during a compile make one more compile; the last one is done when no
    // compile has ended for a second.
    int compiles = count_log(whole);
    for (int still = 0; still < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = count_log(whole);
        still = now == compiles ? still + 1 : 0;
        compiles = now;
    }
    EXPECT_GE(compiles, 2 + HANGUPS / 2);
    EXPECT_EQ(count_log("Error"), 0) << "the compiles collided";
    udp_peer from(client);
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    info_request_fields s;
    s.id = 200;
    s.auth = random_authenticator();
    s.filter_names = {LIST};
    s.ip_address = IN_LIST;
    from.send_to(second.port(), build_request(s));
    EXPECT_TRUE(is_signed_reply(from.receive(REPLY_WAIT), CODE_INFO_ACCEPT, s.id, s.auth, SECRET));
}

// A request from the peer with the code, the filter names and an address, sent without waiting.
void send_request(const udp_peer &from, uint16_t port, uint8_t code, uint8_t id, const std::vector<std::string> &names,
                  uint32_t addr)
{
    info_request_fields s;
    s.code = code;
    s.id = id;
    s.auth = random_authenticator();
    s.filter_names = names;
    s.ip_address = addr;
    from.send_to(port, build_request(s));
}

TEST_F(operator_faults, a_datagram_is_one_event_of_the_log_limit)
{
    const uint32_t client = unique_loopback_addr();
    start(client_line(client), {"-s"});
    udp_peer from(client);
    ASSERT_EQ(ask(from), CODE_INFO_ACCEPT);
    // Unknown codes: with -x each datagram writes its dump and then its reason.
    for (int i = 0; i < 14; ++i)
        send_request(from, daemon_->port(), 99, static_cast<uint8_t>(200 + i), {LIST}, IN_LIST);
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    EXPECT_EQ(count_log("unknown request type 99 from "), 10) << "the reason of every datagram written in full";
    EXPECT_EQ(count_log("filterrecv: Request from host " +
                        [&] {
                            char hex[16];
                            snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(client));
                            return std::string(hex);
                        }() +
                        " code=99"),
              10);

    // A client's valid request with many attributes keeps every debug line.
    std::vector<std::string> names(20, LIST);
    send_request(from, daemon_->port(), CODE_INFO_REQUEST, 77, names, IN_LIST);
    ASSERT_TRUE(from.receive(REPLY_WAIT).has_value());
    std::string log = read_file(log_path());
    size_t request = log.find("id=77, length=");
    ASSERT_NE(request, std::string::npos);
    EXPECT_NE(log.find("IP-Address = 10.0.0.7\n", request), std::string::npos) << "the request's last attribute";
    EXPECT_EQ(count_log("similar messages suppressed"), 0) << "nothing is counted before its minute is over";

    // The held-back count is written when the daemon stops.
    EXPECT_NE(daemon_->stop(), -1);
    EXPECT_EQ(count_log("... 16 similar messages suppressed (sender " + dotted(client) + ")\n"), 1)
        << "four datagrams of four lines each: the dump of three, the reason";
}

TEST_F(operator_faults, copies_of_a_request_are_limited_per_sender)
{
    const uint32_t client = unique_loopback_addr();
    start(client_line(client));
    udp_peer from(client);
    ASSERT_EQ(ask(from), CODE_INFO_ACCEPT);
    // Anyone can put a client's address on a datagram: copies of one request, the first one
    // answered and still in the queue (it lingers five seconds), the others dropped as duplicates.
    constexpr int COPIES = 3000;
    for (int i = 0; i < COPIES; ++i) {
        send_request(from, daemon_->port(), CODE_INFO_REQUEST, 250, {LIST}, IN_LIST);
        if (i % 100 == 99) {
            ASSERT_TRUE(wait_for_empty_receive_queue(daemon_->port(), 20s));
        }
    }
    std::optional<bytes> first = from.receive(REPLY_WAIT);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)[1], 250) << "the first copy answered";
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    const int dropped = count_log("dropping duplicate request for id 250 from ");
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, 10) << "of " << COPIES << " copies";
    EXPECT_NE(daemon_->stop(), -1);
    EXPECT_EQ(count_log("similar messages suppressed (sender " + dotted(client) + ")\n"), 1);
    std::cout << "[ figures  ] " << COPIES << " copies: " << count_text(log_path(), "\n") << " lines in the log, "
              << dropped << " of them about duplicates\n";
}

TEST_F(operator_faults, a_held_back_count_is_written_within_the_minute_without_traffic)
{
    const uint32_t stranger = unique_loopback_addr();
    start(client_line(unique_loopback_addr()), {"-s"});
    udp_peer from(stranger);
    for (int i = 0; i < 15; ++i)
        send_request(from, daemon_->port(), CODE_INFO_REQUEST, static_cast<uint8_t>(i), {LIST}, IN_LIST);
    ASSERT_TRUE(wait_for_log("info-request from unknown client " + dotted(stranger) + " ignored"));
    // No datagram from here on: the count still comes once the sender's minute is over.
    // Five datagrams over the limit, each of five lines with -x: the dump of three, the lookup, the reason.
    EXPECT_TRUE(wait_for_log("... 25 similar messages suppressed (sender " + dotted(stranger) + ")\n", 75s));
}

// Sets the process's descriptor limit, soft and hard, as "ulimit -n" would have.
bool limit_descriptors(int pid, rlim_t count)
{
    rlimit limit{count, count};
    return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

struct mode {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

class operator_faults_descriptors : public operator_faults, public ::testing::WithParamInterface<mode> {};

TEST_P(operator_faults_descriptors, few_descriptors_never_turn_answers_into_rejects)
{
    const uint32_t client = unique_loopback_addr();
    constexpr int LISTS = 20;
    for (int i = 0; i < LISTS; ++i)
        config_.write_list("list" + std::to_string(i), {dotted(IN_LIST)});
    config_.write_filter("office", "permit 10.0.0.0/8 0.0.0.0/0\n");
    // Started with a soft limit of 16: raised to the hard limit at once.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low{16, saved.rlim_max};
    setrlimit(RLIMIT_NOFILE, &low);
    config_.write_clients(client_line(client));
    // Room in the queue for every question of the three rounds, lingering five seconds each.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"-q", "500"});
    daemon_ = std::make_unique<daemon_process>(config_, args);
    setrlimit(RLIMIT_NOFILE, &saved);
    rlimit seen{};
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, saved.rlim_max) << "the soft limit raised to the hard one";

    for (rlim_t count : {22, 20, 16}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(limit_descriptors(daemon_->pid(), count));
        udp_peer from(client);
        int wrong = 0;
        for (int i = 0; i < 2 * LISTS + 1; ++i) {
            info_request_fields s;
            s.id = next_id_++;
            s.auth = random_authenticator();
            s.filter_names = {"list" + std::to_string(i % LISTS)};
            const bool member = i % 2 == 0;
            s.ip_address = member ? IN_LIST : IN_LIST + 1;
            from.send_to(daemon_->port(), build_request(s));
            std::optional<bytes> reply = from.receive(REPLY_WAIT);
            if (!is_signed_reply(reply, member ? CODE_INFO_ACCEPT : CODE_INFO_REJECT, s.id, s.auth, SECRET)) {
                ++wrong;
                std::cout << "wrong answer to question " << i << ": "
                          << (reply ? "code " + std::to_string((*reply)[0]) : std::string("none")) << "\n";
            }
        }
        EXPECT_EQ(wrong, 0) << "of " << 2 * LISTS + 1;
    }
    EXPECT_EQ(count_log("Too many open files"), 0);
}

TEST_P(operator_faults_descriptors, a_list_that_cannot_be_opened_is_not_answered)
{
    const uint32_t client = unique_loopback_addr();
    start(client_line(client), GetParam().args);
    udp_peer from(client);
    // A question about a list that does not exist: the cache is open, no list is kept open.
    info_request_fields s;
    s.id = next_id_++;
    s.auth = random_authenticator();
    s.filter_names = {"absent"};
    s.ip_address = IN_LIST;
    from.send_to(daemon_->port(), build_request(s));
    ASSERT_TRUE(is_signed_reply(from.receive(REPLY_WAIT), CODE_INFO_REJECT, s.id, s.auth, SECRET));
    // Room for the descriptors open now and one for the log in the process that answers: the
    // list's two files do not fit. With -s that is the main process: the limit is the second free
    // descriptor number, so that one number below it is free. In fork mode it is a worker, which
    // has its spawner's limit: 4, since a worker closes its spawner's job socket, 3, and every
    // other descriptor it keeps is above. The lookup of the client's name holds a socket while it
    // lasts: the count waits for its end.
    const bool workers = GetParam().args.empty();
    if (!descriptors_visible(daemon_->pid()))
        GTEST_SKIP() << DESCRIPTORS_HIDDEN;
    if (workers) {
        const std::vector<int> spawners = spawners_of(daemon_->pid());
        ASSERT_FALSE(spawners.empty());
        for (int spawner : spawners)
            ASSERT_TRUE(limit_descriptors(spawner, 4));
    } else {
        const std::string fds = "/proc/" + std::to_string(daemon_->pid()) + "/fd";
        ASSERT_TRUE(wait_for_one_socket(daemon_->pid(), std::chrono::seconds(30)))
            << "the lookup of the client's name never ended";
        std::set<long> used;
        for (const auto &entry : std::filesystem::directory_iterator(fds))
            used.insert(std::stol(entry.path().filename().string()));
        long limit = 0;
        for (int free_seen = 0; free_seen < 2; ++limit)
            if (used.count(limit) == 0 && ++free_seen == 2)
                break;
        ASSERT_TRUE(limit_descriptors(daemon_->pid(), static_cast<rlim_t>(limit)));
    }
    config_.write_list("other", {dotted(IN_LIST)});
    s.id = next_id_++;
    s.filter_names = {"other"};
    s.ip_address = IN_LIST + 1;
    from.send_to(daemon_->port(), build_request(s));
    EXPECT_FALSE(from.receive(REPLY_WAIT).has_value()) << "a reject would say the list does not hold it";
    EXPECT_TRUE(wait_for_log("Error: could not open list other: Too many open files\n"));
}

INSTANTIATE_TEST_SUITE_P(modes, operator_faults_descriptors,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}),
                         [](const ::testing::TestParamInfo<mode> &info) { return std::string(info.param.name); });

// The configuration directory on a small file system; the log beside it, on the ordinary disk.
class operator_faults_disk : public operator_faults {
  protected:
    std::string log_path() const override { return dir_.file("orvand.log"); }
};

TEST_F(operator_faults_disk, a_compile_on_a_full_disk_leaves_the_old_cache_serving)
{
    small_fs disk(config_.path(), 512 * 1024);
    if (!disk.available())
        GTEST_SKIP() << disk.why_not();
    std::filesystem::create_directories(config_.file("lists.dbm"));
    config_.write_list(LIST, {dotted(IN_LIST)});
    std::vector<uint32_t> old_clients;
    std::string old_file;
    for (int i = 0; i < 4; ++i) {
        old_clients.push_back(unique_loopback_addr());
        old_file += client_line(old_clients.back());
    }
    start(old_file, {"-s", "-l", log_path()});
    for (uint32_t addr : old_clients) {
        udp_peer from(addr);
        ASSERT_EQ(ask(from), CODE_INFO_ACCEPT) << dotted(addr);
    }

    // The new file keeps the first two clients, drops the others and adds many.
    std::string new_file = client_line(old_clients[0]) + client_line(old_clients[1]);
    for (int i = 0; i < 2000; ++i)
        new_file += "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " s" + std::to_string(i) + "\n";
    disk.fill(new_file.size() * 2 + 16384);
    config_.write_clients(new_file);
    daemon_->process().signal(SIGHUP);
    ASSERT_TRUE(wait_for_log("No space left on device; the old client cache stays in place\n"));
    // The old cache serves every one of its clients.
    for (uint32_t addr : old_clients) {
        udp_peer from(addr);
        EXPECT_EQ(ask(from), CODE_INFO_ACCEPT) << dotted(addr);
    }
    EXPECT_EQ(count_log("updated client cache with"), 1);

    // Room again: SIGHUP puts the new cache in place.
    disk.release();
    daemon_->process().signal(SIGHUP);
    ASSERT_TRUE(wait_for_log("updated client cache with 2002 clients\n"));
    udp_peer kept(old_clients[0]);
    EXPECT_EQ(ask(kept), CODE_INFO_ACCEPT);
    udp_peer dropped(old_clients[3]);
    EXPECT_EQ(ask(dropped, SECRET, 500ms), -1);
}
TEST_F(operator_faults_disk, a_full_disk_under_the_log_loses_lines_whole_and_counts_them)
{
    small_fs disk(dir_.path(), 256 * 1024);
    if (!disk.available())
        GTEST_SKIP() << disk.why_not();
    const uint32_t client = unique_loopback_addr();
    start(client_line(client), {"-s", "-l", log_path()});
    udp_peer from(client);
    ASSERT_EQ(ask(from), CODE_INFO_ACCEPT);
    ASSERT_TRUE(wait_for_log("IP address 10.0.0.7 found in list staff\n"));

    disk.fill(0);
    // Each answer writes its lines (with -x, the dump, the lookup, the verdict), long and short.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ask(from), CODE_INFO_ACCEPT) << i;
    const std::string complaint = "could not write to log file " + log_path() + ": No space left on device";
    EXPECT_EQ(count_text(daemon_->process().err_path(), complaint), 1) << daemon_->process().err();

    disk.release();
    EXPECT_EQ(ask(from), CODE_INFO_ACCEPT);
    ASSERT_TRUE(wait_for_log(" log lines lost: No space left on device\n"));
    // Every line whole: the date and pid prefix, the newline at its end.
    std::string log = read_file(log_path());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    size_t lines = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        EXPECT_NE(line.find(": [" + std::to_string(daemon_->pid()) + "] "), std::string::npos) << line;
        at = end + 1;
        ++lines;
    }
    EXPECT_EQ(count_log(" log lines lost: "), 1);
    std::cout << "[ figures  ] " << lines << " lines in the log after the full disk, lost lines counted in: "
              << log.substr(log.find(" log lines lost") - 4, 60) << "\n";
}
} // namespace
