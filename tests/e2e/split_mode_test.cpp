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
#include <iostream>
#include <memory>
#include <sstream>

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
    size_t workers() const { return children_of(daemon_->pid()).size(); }

    dead_resolver resolver_;
    config_dir config_;
    uint32_t bystander_addr_ = unique_loopback_addr();
    udp_peer bystander_;
    std::unique_ptr<daemon_process> daemon_;
    int next_id_ = 100;
};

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
    const int worker = children_of(daemon_->pid()).front().pid;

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
