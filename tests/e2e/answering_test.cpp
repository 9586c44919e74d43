// The real daemon answering info-requests from a registered access server, in each mode (workers,
// -s, -w): list questions, download requests, and the requests that get no answer at all.
#include "addr.h"
#include "config_dir.h"
#include "daemon_process.h"
#include "info_exchange.h"
#include "loopback.h"
#include "scripted_device.h"
#include "udp_peer.h"
#include "wait_until.h"

#include "proto/wire.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace {
// The fixture writes this value into the client file, hands it to the reply checks, and searches
// the daemon's log for it when each test ends.
const std::string SECRET = "Kw4-sec9ret";
// Silence is checked only after the daemon is known to have handled the request, from its log or
// from later replies, so a short wait is enough.
constexpr auto NO_REPLY_WAIT = std::chrono::milliseconds(300);
// A reverse lookup for a debug line may wait out a resolver time-out or two.
constexpr auto REPLY_WAIT = std::chrono::seconds(25);
constexpr uint32_t IN_STAFF = (10u << 24) | (1u << 16) | (2u << 8) | 3u; // 10.1.2.3
constexpr uint32_t NOT_IN_STAFF = IN_STAFF + 1;                          // 10.1.2.4

// One way of running the daemon. Empty args mean fork mode, and the test of waiting datagrams
// relies on that to recognise it.
struct mode {
    const char *name;
    std::vector<std::string> args;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of mode;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const mode &m, std::ostream *out) { *out << m.name; }

class answering_test : public ::testing::TestWithParam<mode> {
  protected:
    // Every list, filter and client entry is in place before the daemon starts, which is why
    // daemon_ is created in the body and last.
    answering_test() : peer_(addr_)
    {
        config_.write_clients("# access servers\n" + dotted(addr_) + " " + SECRET + "\n");
        config_.write_list("staff", {"10.1.2.3", "255.255.255.255"});
        config_.write_list("empties", {"10.1.2.3"}, "");
        config_.write_list("two words", {"10.1.2.3"});
        config_.write_list("tab\tlist", {"10.1.2.3"});
        config_.write_filter("edge", "permit all\n");
        config_.write_filter("a b", "permit all\n");
        // The file really exists under this odd name, so a reject must come from the name and not
        // from a missing file.
        config_.write_filter("line\nfeed", "permit all\n");
        std::filesystem::create_directories(config_.file("filters/subdir"));
        // A failure here has to stop the test: without the FIFO its case would be rejected merely
        // as a missing file and prove nothing.
        if (mkfifo(config_.file("filters/pipe").c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo");
        daemon_ = std::make_unique<daemon_process>(config_, GetParam().args);
    }
    ~answering_test() override
    {
        // Whatever a test did, the shared secret never reaches the log.
        EXPECT_EQ(daemon_->log().find(SECRET), std::string::npos);
        // Checked after the search for the secret, so a failure of that search prints the log too.
        if (HasFailure())
            std::cerr << "daemon log:\n" << daemon_->log();
    }

    // The caller keeps the returned fields, because the reply is checked against the same id and
    // authenticator. An ip of nullopt leaves the address out, which differs from address 0, as
    // used for downloads.
    info_request_fields spec(const std::vector<std::string> &names, std::optional<uint32_t> ip)
    {
        info_request_fields s;
        s.id = next_id_++;
        s.auth = random_authenticator();
        s.filter_names = names;
        s.ip_address = ip;
        return s;
    }
    // The reply is awaited on the socket that sent the request; an empty result means the wait ran
    // out.
    std::optional<bytes> ask(const info_request_fields &s, const udp_peer &from,
                             std::chrono::milliseconds wait = REPLY_WAIT)
    {
        from.send_to(daemon_->port(), build_request(s));
        return from.receive(wait);
    }
    std::optional<bytes> ask(const info_request_fields &s) { return ask(s, peer_); }
    std::string host() const { return addr_to_hostname(addr_); }

    config_dir config_;
    // Must stay declared before peer_: members are initialised in declaration order, and peer_ is
    // bound to this address.
    uint32_t addr_ = unique_loopback_addr();
    udp_peer peer_;
    std::unique_ptr<daemon_process> daemon_;
    // Each request takes a new id, since a repeated one from the same client could be dropped as a
    // duplicate. The thirteen list questions, for instance, use 250 to 255 and then 0 to 6.
    uint8_t next_id_ = 250; // wraps through 255 and 0
};

// A request and the reply code expected for it. An ip other than 0 asks whether a list holds that
// address; 0 asks for a filter download.
struct question {
    const char *what;
    std::vector<std::string> names;
    uint32_t ip;
    int code;
};

TEST_P(answering_test, list_questions_are_answered_from_the_list_alone)
{
    // Only the first name decides: ghost before staff is refused although staff holds the address.
    // The name edge is refused here, where a list is wanted, yet accepted as a download in the
    // next test.
    const std::vector<question> cases = {
        {"listed", {"staff"}, IN_STAFF, CODE_INFO_ACCEPT},
        {"not listed", {"staff"}, NOT_IN_STAFF, CODE_INFO_REJECT},
        {"all ones", {"staff"}, 0xffffffffu, CODE_INFO_ACCEPT},
        {"empty value", {"empties"}, IN_STAFF, CODE_INFO_REJECT},
        {"no such list", {"ghost"}, IN_STAFF, CODE_INFO_REJECT},
        {"a filter file but no list", {"edge"}, IN_STAFF, CODE_INFO_REJECT},
        {"slash in the name", {"x/../staff"}, IN_STAFF, CODE_INFO_REJECT},
        {"dot dot", {".."}, IN_STAFF, CODE_INFO_REJECT},
        {"blank in the list name", {"two words"}, IN_STAFF, CODE_INFO_ACCEPT},
        {"tab in the list name", {"tab\tlist"}, IN_STAFF, CODE_INFO_ACCEPT},
        {"tab in the list name, not listed", {"tab\tlist"}, NOT_IN_STAFF, CODE_INFO_REJECT},
        {"first of two names counts", {"staff", "ghost"}, IN_STAFF, CODE_INFO_ACCEPT},
        {"first of two names counts, reversed", {"ghost", "staff"}, IN_STAFF, CODE_INFO_REJECT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        info_request_fields s = spec(c.names, c.ip);
        EXPECT_TRUE(is_signed_reply(ask(s), c.code, s.id, s.auth, SECRET));
    }
    EXPECT_TRUE(daemon_->wait_for_log("IP address 10.1.2.3 found in list staff\n"));
    // The match is exact, and this message has a capital A in Address where the one for a found
    // address has not.
    EXPECT_TRUE(daemon_->wait_for_log("IP Address 10.1.2.4 not found in list staff\n"));
    // The tab is logged as a backslash and its three octal digits: character 9 is 011.
    EXPECT_TRUE(daemon_->wait_for_log("list tab\\011list includes address 10.1.2.3\n"));
    EXPECT_TRUE(daemon_->wait_for_log("IP address 10.1.2.3 found in list two words\n"));
    // A refused name is reported like a missing list.
    EXPECT_TRUE(daemon_->wait_for_log("no list x/../staff found for address 10.1.2.3\n"));
    EXPECT_TRUE(daemon_->wait_for_log("no list .. found for address 10.1.2.3\n"));
    // Nothing was downloaded for a list question.
    EXPECT_EQ(daemon_->count_log("request to download filter"), 0);
}

TEST_P(answering_test, download_requests_are_answered_by_the_filter_file)
{
    // Apart from ghost, each name leads to something that exists below the filters directory, so
    // the rejects come from the form of the name or the kind of file.
    const std::vector<question> cases = {
        {"no such filter", {"ghost"}, 0, CODE_INFO_REJECT},
        {"blank in the name", {"a b"}, 0, CODE_INFO_REJECT},
        {"line feed in the name", {"line\nfeed"}, 0, CODE_INFO_REJECT},
        {"slash in the name", {"../filters/edge"}, 0, CODE_INFO_REJECT},
        {"a directory", {"subdir"}, 0, CODE_INFO_REJECT},
        // Opening a FIFO would wait for a writer; in the main process nothing would be answered.
        {"a FIFO", {"pipe"}, 0, CODE_INFO_REJECT},
        // Last: an accepted download goes on to the access server after the reply.
        {"filter file present", {"edge"}, 0, CODE_INFO_ACCEPT},
    };
    // The access server's side of the download, so that the accepted one ends at once.
    scripted_device device(addr_);
    // Whatever the daemon sends gets the same status, so no step of the login or load has to be
    // scripted.
    device.set_default(device_step::expect_any().status("s"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        info_request_fields s = spec(c.names, c.ip);
        EXPECT_TRUE(is_signed_reply(ask(s), c.code, s.id, s.auth, SECRET));
    }
    // The edge filter is the single line "permit all", hence 1 rules. Waiting for this final
    // message first means the log copied below already holds the earlier ones.
    EXPECT_TRUE(daemon_->wait_for_log("filter edge downloaded 1 rules to " + host() + "\n", REPLY_WAIT));
    EXPECT_TRUE(daemon_->wait_for_log("REJECT request to download filter ghost to " + host() + "\n"));
    // The acceptance is logged before the reply goes out ...
    std::string log = daemon_->log();
    // Each search starts where the previous one matched, which proves the order. The asserts keep
    // npos from being used as a starting position.
    size_t accepted = log.find("ACCEPT request to download filter edge to " + host() + "\n");
    ASSERT_NE(accepted, std::string::npos) << log;
    size_t sending = log.find("sending info-accept of id ", accepted);
    ASSERT_NE(sending, std::string::npos) << log;
    // ... and the download only after it.
    EXPECT_NE(log.find("filter edge downloaded 1 rules", sending), std::string::npos) << log;
}

TEST_P(answering_test, requests_that_get_no_reply)
{
    udp_peer stranger(unique_loopback_addr());
    std::string stranger_host = addr_to_hostname(stranger.addr());
    // The last message doubles as the sign that the daemon has finished with the request.
    struct dropped {
        const char *what;
        const udp_peer *from;
        info_request_fields request;
        std::vector<std::string> messages; // in this order
    };
    const std::vector<dropped> cases = {
        {"no filter name", &peer_, spec({}, IN_STAFF), {"info-request from " + host() + " ignored; no filter name\n"}},
        {"empty filter name", &peer_, spec({""}, 0), {"info-request from " + host() + " ignored; no filter name\n"}},
        {"unregistered sender",
         &stranger,
         spec({"edge"}, 0),
         {"client " + dotted(stranger.addr()) + " not found in client cache\n",
          "info-request from unknown client " + stranger_host + " ignored; filter name edge\n"}},
        {"no IP-Address",
         &peer_,
         spec({"staff"}, std::nullopt),
         {"info-request from " + host() + " for staff is missing IP address\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases end in the same message, so a plain search would be satisfied by the
        // first. The count goes from 0 to 1, then from 1 to 2.
        int before = daemon_->count_log(c.messages.back());
        c.from->send_to(daemon_->port(), build_request(c.request));
        // The result is not used: the exact comparison below also catches a message logged twice,
        // or not at all.
        wait_until([&] { return daemon_->count_log(c.messages.back()) != before; }, REPLY_WAIT);
        EXPECT_EQ(daemon_->count_log(c.messages.back()), before + 1) << daemon_->log();
        EXPECT_FALSE(c.from->receive(NO_REPLY_WAIT).has_value());
        std::string log = daemon_->log();
        size_t at = 0;
        for (const auto &message : c.messages) {
            at = log.find(message, at);
            EXPECT_NE(at, std::string::npos) << message << log;
        }
    }
    // The unnamed request was refused before any client lookup.
    EXPECT_EQ(daemon_->count_log("client " + dotted(addr_) + " not found"), 0);
}

TEST_P(answering_test, replies_are_not_request_codes)
{
    for (uint8_t code : {uint8_t(21), uint8_t(22)}) {
        // Cast because a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(code));
        info_request_fields s = spec({"staff"}, IN_STAFF);
        // The rest is a question that would be accepted, so the code alone is the reason for the
        // silence.
        s.code = code;
        std::string message = "unknown request type " + std::to_string(code) + " from " + host() + " ignored\n";
        peer_.send_to(daemon_->port(), build_request(s));
        EXPECT_TRUE(daemon_->wait_for_log(message, REPLY_WAIT));
        EXPECT_FALSE(peer_.receive(NO_REPLY_WAIT).has_value());
    }
    // Still serving.
    info_request_fields s = spec({"staff"}, IN_STAFF);
    EXPECT_TRUE(is_signed_reply(ask(s), CODE_INFO_ACCEPT, s.id, s.auth, SECRET));
}

TEST_P(answering_test, names_off_the_wire_cannot_forge_log_lines)
{
    info_request_fields s = spec({"ghost\nforged: client 10.9.9.9 accepted"}, IN_STAFF);
    EXPECT_TRUE(is_signed_reply(ask(s), CODE_INFO_REJECT, s.id, s.auth, SECRET));
    // The line feed, character 10, must appear as the text \012. Once this line is seen, finding
    // no raw line feed before "forged:" means something.
    EXPECT_TRUE(daemon_->wait_for_log("ghost\\012forged: client 10.9.9.9 accepted"));
    EXPECT_EQ(daemon_->count_log("\nforged:"), 0);
}

TEST_P(answering_test, datagrams_waiting_together_are_each_answered_to_their_own_sender)
{
    // Stopped, the daemon finds them all waiting at once: more than it takes in one receive.
    constexpr int PEERS = 70;
    // In fork mode their workers run side by side: the client's share (half the queue) must hold
    // them all.
    if (GetParam().args.empty()) {
        // The first daemon is ended before its successor starts on the same configuration. With -q
        // 200 the client's half is 100 places, enough for 70 requests.
        daemon_.reset();
        daemon_ = std::make_unique<daemon_process>(config_, std::vector<std::string>{"-q", "200"});
    }
    std::vector<std::unique_ptr<udp_peer>> peers;
    std::vector<info_request_fields> asked;
    // While it is stopped, the kernel keeps the datagrams in the socket's receive buffer.
    daemon_->process().signal(SIGSTOP);
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(std::make_unique<udp_peer>(addr_));
        // Neighbouring peers expect opposite answers, so replies swapped between them differ in
        // code as well as in id and authenticator.
        asked.push_back(spec({"staff"}, i % 2 == 0 ? IN_STAFF : NOT_IN_STAFF));
        peers.back()->send_to(daemon_->port(), build_request(asked.back()));
        // Among them datagrams that are no request: empty, and longer than any request.
        if (i == 10)
            peer_.send_to(daemon_->port(), bytes{});
        // Both odd datagrams come from peer_, which sends no request in this test, so anything it
        // receives at the end is an answer to one of them.
        if (i == 40)
            peer_.send_to(daemon_->port(), bytes(5000, 0x0c));
    }
    daemon_->process().signal(SIGCONT);
    // One wait for all: a reply gone astray costs the test that wait once, not once per peer.
    const auto deadline = std::chrono::steady_clock::now() + REPLY_WAIT;
    // Never less than 1 ms, even past the deadline, so that a reply already waiting at a later
    // peer is still picked up.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    for (int i = 0; i < PEERS; ++i) {
        const info_request_fields &s = asked[static_cast<size_t>(i)];
        EXPECT_TRUE(is_signed_reply(peers[static_cast<size_t>(i)]->receive(left()),
                                    i % 2 == 0 ? CODE_INFO_ACCEPT : CODE_INFO_REJECT, s.id, s.auth, SECRET))
            << i;
    }
    EXPECT_FALSE(peer_.receive(NO_REPLY_WAIT)) << "a datagram that is no request was answered";
}

// The lambda turns the mode's name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(answering_test, answering_test,
                         ::testing::Values(mode{"workers", {}}, mode{"single", {"-s"}}, mode{"split", {"-w"}}),
                         [](const auto &info) { return std::string(info.param.name); });
} // namespace
