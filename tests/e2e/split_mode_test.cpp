// -w with the real daemon: list questions answered in the main process, downloads in workers
// behind the queue. Access servers that never answer hold the downloads' workers, so that what
// the list questions meet meanwhile shows.
#include "config_dir.h"
#include "daemon_process.h"
#include "dead_resolver.h"
#include "info_exchange.h"
#include "loopback.h"
#include "proc_watch.h"
#include "silent_device.h"
#include "temp_dir.h"
#include "udp_peer.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace {
const std::string SECRET = "Spl1t-s3cret";
const std::string FILTER = "office";
const std::string LIST = "staff";
constexpr uint32_t IN_LIST = (10u << 24) | 7u;     // 10.0.0.7
constexpr uint32_t NOT_IN_LIST = (10u << 24) | 8u; // 10.0.0.8
constexpr auto REPLY_WAIT = std::chrono::seconds(1);
// A name's first lookup may wait on the resolver's time-out.
constexpr auto FIRST_REPLY_WAIT = std::chrono::seconds(20);
constexpr auto LONG_WAIT = std::chrono::seconds(60);
constexpr int QUESTIONS = 50;

// The process id in the first log line holding text ("DATE: [PID] message"), or -1.
int pid_of_line(const std::string &log, const std::string &text)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos)
            continue;
        size_t open = line.find(": [");
        if (open == std::string::npos)
            return -1;
        return std::stoi(line.substr(open + 3));
    }
    return -1;
}

class split_mode : public ::testing::Test {
  protected:
    split_mode() : bystander_(bystander_addr_)
    {
        config_.write_filter(FILTER, "# office\npermit 10.0.0.0/8 0.0.0.0/0\n");
        config_.write_list(LIST, {dotted(IN_LIST)});
    }
    ~split_mode() override
    {
        if (daemon_ && HasFailure())
            std::cerr << "daemon log:\n" << daemon_->log();
    }
    // Registers the bystander and the devices and starts the daemon with -w and args; each
    // address asks once, so that no later question waits on the resolver.
    void start(const std::vector<const silent_device *> &devices, const std::vector<std::string> &args = {})
    {
        std::string clients = dotted(bystander_addr_) + " " + SECRET + "\n";
        for (const silent_device *device : devices)
            clients += dotted(device->addr()) + " " + SECRET + "\n";
        config_.write_clients(clients);
        std::vector<std::string> all = {"-w"};
        all.insert(all.end(), args.begin(), args.end());
        daemon_ = std::make_unique<daemon_process>(config_, all, resolver_.available() ? resolver_.resolv_conf() : "");
        for (const silent_device *device : devices) {
            udp_peer warm(device->addr());
            ASSERT_TRUE(ask(warm, IN_LIST, CODE_INFO_ACCEPT, FIRST_REPLY_WAIT)) << dotted(device->addr());
        }
        ASSERT_TRUE(ask(bystander_, IN_LIST, CODE_INFO_ACCEPT, FIRST_REPLY_WAIT));
    }
    ::testing::AssertionResult ask(const udp_peer &from, uint32_t address, int code,
                                   std::chrono::milliseconds wait = REPLY_WAIT, int id = -1)
    {
        info_request_fields s;
        s.id = static_cast<uint8_t>(id >= 0 ? id : next_id_++);
        s.auth = random_authenticator();
        s.filter_names = {LIST};
        s.ip_address = address;
        from.send_to(daemon_->port(), build_request(s));
        return is_signed_reply(from.receive(wait), code, s.id, s.auth, SECRET);
    }
    // A download request of the filter; its info-accept is awaited when expect_accept.
    ::testing::AssertionResult download(const udp_peer &from, uint8_t id, bool expect_accept = true)
    {
        info_request_fields s;
        s.id = id;
        s.auth = random_authenticator();
        s.filter_names = {FILTER};
        s.ip_address = 0;
        from.send_to(daemon_->port(), build_request(s));
        if (!expect_accept)
            return ::testing::AssertionSuccess();
        return is_signed_reply(from.receive(LONG_WAIT), CODE_INFO_ACCEPT, s.id, s.auth, SECRET);
    }
    size_t workers() const { return workers_of(daemon_->pid()).size(); }

    dead_resolver resolver_;
    config_dir config_;
    uint32_t bystander_addr_ = unique_loopback_addr();
    udp_peer bystander_;
    std::unique_ptr<daemon_process> daemon_;
    int next_id_ = 100;
};

// The 99th percentile of the times, in milliseconds.
double p99_ms(std::vector<double> times)
{
    if (times.empty())
        return 0;
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

TEST_F(split_mode, a_large_clients_file_is_compiled_while_list_questions_are_answered)
{
    start({});
    // 100,000 lines: 63,000 clients and 37,000 second lines for their addresses.
    constexpr int CLIENTS = 63000, SECOND_LINES = 37000;
    std::string clients = dotted(bystander_addr_) + " " + SECRET + "\n";
    for (int i = 0; i < CLIENTS - 1; ++i)
        clients +=
            "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " s" + std::to_string(i) + "\n";
    for (int i = 0; i < SECOND_LINES; ++i)
        clients += "010.001." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " again\n";
    config_.write_clients(clients);
    // Seen at the next turn, which a question starts.
    ASSERT_TRUE(ask(bystander_, IN_LIST, CODE_INFO_ACCEPT));
    const std::string compiled = "updated client cache with " + std::to_string(CLIENTS) + " clients\n";
    ASSERT_TRUE(daemon_->wait_for_log(compiled, LONG_WAIT));

    // Questions one after another, timed, without compiles and then through compiles at SIGHUP.
    std::vector<double> quiet, compiling;
    int lost = 0;
    auto ask_timed = [&](std::vector<double> &times) {
        const auto asked = std::chrono::steady_clock::now();
        if (!ask(bystander_, IN_LIST, CODE_INFO_ACCEPT, std::chrono::seconds(1)))
            ++lost;
        else
            times.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    };
    for (int i = 0; i < 300; ++i)
        ask_timed(quiet);
    constexpr int HANGUPS = 3;
    for (int hangup = 1; hangup <= HANGUPS; ++hangup) {
        kill(daemon_->pid(), SIGHUP);
        while (daemon_->count_log(compiled) < 1 + hangup && lost < 10)
            for (int i = 0; i < 200; ++i) // the log is read again only between rounds
                ask_timed(compiling);
    }
    EXPECT_EQ(lost, 0);
    // Answers were sent between the start and the end of each compile at SIGHUP (the first had no
    // question to answer): the loop went on meanwhile.
    const std::string log = daemon_->log();
    int compiles_with_answers = 0;
    for (size_t at = log.find("compiling clients file"); at != std::string::npos;
         at = log.find("compiling clients file", at + 1)) {
        const size_t end = log.find(compiled, at);
        if (end != std::string::npos && log.substr(at, end - at).find("sending info-accept") != std::string::npos)
            ++compiles_with_answers;
    }
    EXPECT_EQ(compiles_with_answers, HANGUPS) << "a compile held the answers up";
    // Its messages: three of a kind and a count, once within the minute whatever the SIGHUPs.
    EXPECT_EQ(daemon_->count_log("could not cache client datum for host"), 3);
    EXPECT_EQ(
        daemon_->count_log("... and " + std::to_string(SECOND_LINES - 3) + " more lines that could not be cached\n"),
        1);
    std::cout << "[ figures  ] -w, 100,000-line clients file: " << quiet.size() << " questions without a compile, p99 "
              << p99_ms(quiet) << " ms; " << compiling.size() << " during " << HANGUPS << " compiles, p99 "
              << p99_ms(compiling) << " ms; " << lost << " lost\n";
}

TEST_F(split_mode, list_questions_are_answered_in_the_main_process_while_a_download_waits)
{
    silent_device silent(unique_loopback_addr());
    start({&silent});
    udp_peer device(silent.addr());
    ASSERT_TRUE(download(device, 1));
    ASSERT_TRUE(wait_until([&] { return workers() == 1; }, LONG_WAIT)) << "no worker carries the download";

    // The device whose download hangs asks too, and so does everyone else.
    for (int i = 0; i < QUESTIONS; ++i) {
        EXPECT_TRUE(ask(i % 2 == 0 ? device : bystander_, i % 3 == 0 ? NOT_IN_LIST : IN_LIST,
                        i % 3 == 0 ? CODE_INFO_REJECT : CODE_INFO_ACCEPT))
            << i;
    }
    EXPECT_EQ(workers(), 1u) << "a list question was given a worker";

    const std::string log = daemon_->log();
    const int main_pid = daemon_->pid();
    EXPECT_EQ(pid_of_line(log, "IP address " + dotted(IN_LIST) + " found in list " + LIST), main_pid);
    EXPECT_EQ(pid_of_line(log, "IP Address " + dotted(NOT_IN_LIST) + " not found in list " + LIST), main_pid);
    const int download_pid = pid_of_line(log, "ACCEPT request to download filter " + FILTER);
    EXPECT_NE(download_pid, -1);
    EXPECT_NE(download_pid, main_pid) << "the download ran in the main process";
    EXPECT_EQ(daemon_->count_log("dropping"), 0);
}

TEST_F(split_mode, a_download_is_dropped_as_a_duplicate_and_a_list_question_of_its_id_is_not)
{
    silent_device silent(unique_loopback_addr());
    start({&silent});
    udp_peer device(silent.addr());
    ASSERT_TRUE(download(device, 7));
    // The retransmission, from another port of the same address: the queue knows it.
    udp_peer again(silent.addr());
    ASSERT_TRUE(download(again, 7, false));
    EXPECT_TRUE(daemon_->wait_for_log("dropping duplicate request for id 7 from ", LONG_WAIT));
    EXPECT_FALSE(again.receive(REPLY_WAIT)) << "the duplicate was answered";
    // A list question takes no place in the queue, so its id is no duplicate of anything there.
    EXPECT_TRUE(ask(device, IN_LIST, CODE_INFO_ACCEPT, REPLY_WAIT, 7));
    EXPECT_TRUE(ask(device, IN_LIST, CODE_INFO_ACCEPT, REPLY_WAIT, 7));
    EXPECT_EQ(daemon_->count_log("dropping duplicate request"), 1);
}

TEST_F(split_mode, the_limit_counts_downloads_only)
{
    silent_device first(unique_loopback_addr()), second(unique_loopback_addr());
    // -q 0: a single place, held by the first download while its device stays silent.
    start({&first, &second}, {"-q", "0"});
    udp_peer first_peer(first.addr()), second_peer(second.addr());
    ASSERT_TRUE(download(first_peer, 1));
    ASSERT_TRUE(wait_until([&] { return workers() == 1; }, LONG_WAIT));

    ASSERT_TRUE(download(second_peer, 2, false));
    EXPECT_TRUE(daemon_->wait_for_log("; 0 requests already in queue\n", LONG_WAIT));
    EXPECT_EQ(daemon_->count_log("dropping request for id 2 from "), 1);
    EXPECT_FALSE(second_peer.receive(REPLY_WAIT)) << "a download past the limit was answered";

    for (int i = 0; i < QUESTIONS; ++i) {
        const udp_peer &from = i % 3 == 0 ? first_peer : i % 3 == 1 ? second_peer : bystander_;
        EXPECT_TRUE(ask(from, IN_LIST, CODE_INFO_ACCEPT)) << i;
    }
    EXPECT_EQ(daemon_->count_log("requests already in queue"), 1);
    EXPECT_EQ(workers(), 1u);
}

TEST_F(split_mode, list_questions_time_the_download_workers_and_ended_ones_are_reaped)
{
    silent_device silent(unique_loopback_addr());
    start({&silent}, {"-t", "1"});
    udp_peer device(silent.addr());
    ASSERT_TRUE(download(device, 1));
    ASSERT_TRUE(wait_until([&] { return workers() == 1; }, LONG_WAIT));
    const int worker = workers_of(daemon_->pid()).front().pid;

    // Only list questions arrive; past -t one of them finds the worker unresponsive.
    const std::string hangup = "sending SIGHUP signal to unresponsive child process " + std::to_string(worker) + "\n";
    EXPECT_TRUE(wait_until(
        [&] { return ask(bystander_, IN_LIST, CODE_INFO_ACCEPT) && daemon_->count_log(hangup) == 1; }, LONG_WAIT));

    // The device goes away: the worker's connection is reset, it gives up and is collected.
    silent.close();
    EXPECT_TRUE(wait_until([&] { return workers() == 0; }, LONG_WAIT)) << "the worker was not reaped";
    EXPECT_TRUE(ask(bystander_, IN_LIST, CODE_INFO_ACCEPT));
    EXPECT_EQ(daemon_->count_log("sending SIGHUP signal"), 1);
}
} // namespace
