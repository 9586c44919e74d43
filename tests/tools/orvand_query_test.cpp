// orvand-query against a fake server of the test (silent, forging, answering from elsewhere) and
// against the real daemon.
#include "config_dir.h"
#include "daemon_process.h"
#include "loopback.h"
#include "process.h"
#include "temp_dir.h"
#include "udp_peer.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// Long and odd enough that finding it in a datagram or in the daemon's log can only mean a leak.
// Its 11 characters stay under the limit of 15 that the error cases check.
const std::string SECRET = "q9Secret-x7";

// One datagram the fake server sends back. With from_other_port it leaves from the second socket,
// so the address is the same and only the source port differs.
struct reply_plan {
    bool from_other_port = false;
    bytes datagram;
};
using responder = std::function<std::vector<reply_plan>(const bytes &request, size_t number)>;

// The port stays 0 in the zeroed address, so the kernel picks a free one and parallel test runs do
// not collide. The caller owns the descriptor and must close it.
int bound_udp_socket(uint32_t addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
        throw std::runtime_error("bind fake server");
    return fd;
}

// Asks the kernel for the port, since bound_udp_socket lets it choose.
uint16_t port_of(int fd)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &length);
    return ntohs(sin.sin_port);
}

// A UDP server on a loopback address of the test's own that records what it receives and answers
// as the responder says.
class fake_server {
  public:
    // Both sockets are bound before the thread starts, so a query sent right after construction
    // waits in the socket buffer even if run() has not reached its first poll. thread_ is started
    // in the body, when all the members it uses exist.
    fake_server(uint32_t addr, responder respond)
        : addr_(addr), fd_(bound_udp_socket(addr)), other_fd_(bound_udp_socket(addr)), respond_(std::move(respond))
    {
        thread_ = std::thread([this] { run(); });
    }
    // The join comes before the closes: run() still polls and sends on both descriptors until it
    // sees stop_, which takes one poll time-out at most when no datagram is being handled.
    ~fake_server()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
        close(other_fd_);
    }
    std::string spec() const { return dotted(addr_) + ":" + std::to_string(port_of(fd_)); }
    // Returns a copy made under the lock, since the server thread may append while the test looks
    // at the result.
    std::vector<bytes> received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short time-out is what lets the loop look at stop_ again; without it a silent
            // client would block the destructor's join.
            if (poll(&p, 1, 20) <= 0)
                continue;
            bytes buffer(4096);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (n < 0)
                continue;
            // Cut to the datagram's real size, so that comparing it with an expected request also
            // compares the lengths.
            buffer.resize(static_cast<size_t>(n));
            size_t number;
            {
                // The request is recorded before it is answered, so once a client has its reply,
                // received() holds the request. number counts from 1 and includes this datagram.
                // The lock is released before the responder runs.
                std::lock_guard lock(mutex_);
                received_.push_back(buffer);
                number = received_.size();
            }
            for (const auto &plan : respond_(buffer, number))
                sendto(plan.from_other_port ? other_fd_ : fd_, plan.datagram.data(), plan.datagram.size(), 0,
                       reinterpret_cast<sockaddr *>(&from), sizeof from);
        }
    }

    uint32_t addr_;
    int fd_, other_fd_;
    responder respond_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<bytes> received_;
    std::thread thread_;
};

authenticator request_auth(const bytes &request)
{
    // The authenticator is the 16 bytes after code, id and the two length bytes. A request shorter
    // than the 20-byte header gives all zeros instead of a read past its end.
    authenticator a{};
    if (request.size() >= 20)
        memcpy(a.data(), request.data() + 4, 16);
    return a;
}

// A reply to request, signed with secret.
bytes signed_reply(const bytes &request, uint8_t code, const std::string &secret, int id = -1)
{
    // The reply is a bare header without attributes: bytes 2 and 3 hold the length in network
    // order, 0 and 20.
    bytes reply(20, 0);
    reply[0] = code;
    // The default id of -1 copies the id of the request; 0 to 255 replaces it. The request must
    // hold at least two bytes.
    reply[1] = id >= 0 ? static_cast<uint8_t>(id) : request[1];
    reply[3] = 20;
    // Computed while bytes 4 to 19 are still zero and only then copied over them. It takes in the
    // request's authenticator, so the reply fits that one request.
    authenticator a = expected_reply_authenticator(reply, request_auth(request), secret);
    memcpy(reply.data() + 4, a.data(), 16);
    return reply;
}

class orvand_query_test : public ::testing::Test {
  protected:
    // The file ends in a newline. A client that took it as part of the secret would fail the cases
    // below that expect an accept.
    orvand_query_test() { secret_file_ = dir_.write("secret", SECRET + "\n"); }

    // Binds the client to this test's own loopback address, which the daemon test also enters in
    // its clients file. The caller's arguments go last, so the filter and address follow the
    // options.
    run_result query(const std::string &server, std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all = {"-s", server, "-b", dotted(client_addr_)};
        all.insert(all.end(), args.begin(), args.end());
        return run_program("orvand-query", all, "", env);
    }

    temp_dir dir_;
    std::string secret_file_;
    uint32_t client_addr_ = unique_loopback_addr();
};

TEST_F(orvand_query_test, usage_and_file_errors_exit_4_with_a_message)
{
    std::string empty = dir_.write("empty", "");
    // Exactly 16 characters before the newline, one more than the limit.
    std::string too_long = dir_.write("long", "sixteen-chars-16\n");
    std::string blank = dir_.write("blank", "two words\n");
    struct error_case {
        std::vector<std::string> args;
        std::string message;
    };
    // No server is started: each case has to fail on its arguments or its secret file, before any
    // reply could matter. The limits are tried one step outside: port 0 and 65536, id 256, an
    // octet of 256, a name of 128 bytes.
    const std::vector<error_case> cases = {
        {{"-s", "127.0.0.1:9", "f"}, "a secret is needed"},
        {{"-s", "127.0.0.1:9", "--secret-file", secret_file_, "--secret-env", "X", "f"}, "excludes"},
        {{"-s", "127.0.0.1:9", "--secret-file", dir_.file("missing"), "f"}, "cannot read secret file"},
        {{"-s", "127.0.0.1:9", "--secret-file", empty, "f"}, "is empty"},
        {{"-s", "127.0.0.1:9", "--secret-file", too_long, "f"}, "longer than 15 characters"},
        {{"-s", "127.0.0.1:9", "--secret-file", blank, "f"}, "white space"},
        {{"-s", "127.0.0.1:9", "--secret-env", "ORVAND_QUERY_UNSET_VARIABLE", "f"}, "is not set"},
        {{"-s", "127.0.0.1:0", "--secret-file", secret_file_, "f"}, "bad port in server address"},
        {{"-s", "127.0.0.1:65536", "--secret-file", secret_file_, "f"}, "bad port in server address"},
        {{"-s", "127.0.0.1:x", "--secret-file", secret_file_, "f"}, "bad port in server address"},
        {{"-s", ":1647", "--secret-file", secret_file_, "f"}, "bad server address"},
        {{"-s", "127.0.0.1:9", "--secret-file", secret_file_, "f", "10.0.0"}, "bad ADDRESS 10.0.0"},
        {{"-s", "127.0.0.1:9", "--secret-file", secret_file_, "f", "1.2.3.256"}, "bad ADDRESS 1.2.3.256"},
        {{"-s", "127.0.0.1:9", "-b", "localhost", "--secret-file", secret_file_, "f"}, "bad bind address"},
        {{"-s", "127.0.0.1:9", "-i", "256", "--secret-file", secret_file_, "f"}, "256"},
        {{"-s", "127.0.0.1:9", "-t", "0", "--secret-file", secret_file_, "f"}, "timeout"},
        {{"-s", "127.0.0.1:9", "--secret-file", secret_file_}, "FILTER"},
        {{"-s", "127.0.0.1:9", "--secret-file", secret_file_, std::string(128, 'f')}, "1 to 127 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Calls the program directly and not through query(), because the cases bring their own -s
        // and -b.
        run_result r = run_program("orvand-query", c.args);
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The message about the overlong secret must not print the secret itself.
        EXPECT_EQ(r.err.find("sixteen-chars"), std::string::npos);
    }
}

TEST_F(orvand_query_test, silence_is_no_reply_after_identical_retransmissions)
{
    fake_server server(unique_loopback_addr(), [](const bytes &, size_t) { return std::vector<reply_plan>{}; });
    // One send and two retransmissions, each followed by a wait of 0.2 seconds, make the three
    // datagrams expected below.
    run_result r = query(server.spec(),
                         {"--secret-file", secret_file_, "-i", "77", "-t", "0.2", "-r", "2", "lists-x", "192.0.2.1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "no reply\n");

    info_request_fields spec;
    spec.id = 77;
    spec.filter_names = {"lists-x"};
    spec.ip_address = (192u << 24) | (2u << 8) | 1u;
    auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    // The authenticator is random, so it is taken from the datagram itself; everything else must
    // match the expected request byte for byte.
    spec.auth = request_auth(got[0]);
    EXPECT_EQ(got[0], build_request(spec));
    // Equal bytes mean the same id and authenticator, so a late reply to an earlier copy still
    // fits the request.
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);
    for (const bytes &datagram : got)
        EXPECT_EQ(std::search(datagram.begin(), datagram.end(), SECRET.begin(), SECRET.end()), datagram.end());
}

TEST_F(orvand_query_test, random_authenticators_and_default_download_address)
{
    fake_server server(unique_loopback_addr(), [](const bytes &, size_t) { return std::vector<reply_plan>{}; });
    // With -r 0 each run sends one datagram, so two runs give two. The id is fixed, which leaves
    // the authenticator as the part that must change.
    for (int i = 0; i < 2; ++i)
        query(server.spec(), {"--secret-file", secret_file_, "-i", "5", "-t", "0.05", "-r", "0", "f"});
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(request_auth(got[0]), request_auth(got[1]));
    info_request_fields spec;
    spec.id = 5;
    spec.filter_names = {"f"};
    // No ADDRESS was given, and the request must then carry 0.0.0.0.
    spec.ip_address = 0;
    spec.auth = request_auth(got[0]);
    EXPECT_EQ(got[0], build_request(spec));
}

TEST_F(orvand_query_test, answers_are_checked_before_they_count)
{
    // status and out go together: 0 accept, 1 reject, 2 no reply, 3 bad authenticator.
    struct answer_case {
        const char *what;
        responder respond;
        int status;
        const char *out;
    };
    const std::vector<answer_case> cases = {
        {"accept",
         [](const bytes &q, size_t) {
             return std::vector<reply_plan>{{false, signed_reply(q, 21, SECRET)}};
         },
         0, "accept\n"},
        {"reject",
         [](const bytes &q, size_t) {
             return std::vector<reply_plan>{{false, signed_reply(q, 22, SECRET)}};
         },
         1, "reject\n"},
        {"wrong secret",
         [](const bytes &q, size_t) {
             return std::vector<reply_plan>{{false, signed_reply(q, 21, "other")}};
         },
         3, "bad authenticator\n"},
        {"forgery first, then the real answer",
         [](const bytes &q, size_t) {
             // The forged accept must neither be believed nor end the wait, or it could suppress
             // the genuine reject behind it. Status 3 is left for a run in which no good reply
             // follows.
             return std::vector<reply_plan>{{false, signed_reply(q, 21, "other")},
                                            {false, signed_reply(q, 22, SECRET)}};
         },
         1, "reject\n"},
        {"another id",
         [](const bytes &q, size_t) {
             // Flipping the lowest bit gives an id that surely differs, such as 76 for 77. The
             // reply is signed for that id, so only the id can be the reason to ignore it.
             return std::vector<reply_plan>{{false, signed_reply(q, 21, SECRET, q[1] ^ 1)}};
         },
         2, "no reply\n"},
        {"another source port",
         [](const bytes &q, size_t) {
             // Id and signature are right here; only the source port is wrong.
             return std::vector<reply_plan>{{true, signed_reply(q, 21, SECRET)}};
         },
         2, "no reply\n"},
        {"answer to the retransmission only",
         [](const bytes &q, size_t n) {
             // n is 1 for the first request, which stays unanswered, and 2 for the retransmission.
             return n < 2 ? std::vector<reply_plan>{} : std::vector<reply_plan>{{false, signed_reply(q, 21, SECRET)}};
         },
         0, "accept\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_server server(unique_loopback_addr(), c.respond);
        // One retransmission is needed by the last case; the short time-out keeps the cases
        // without a valid reply quick.
        run_result r = query(server.spec(), {"--secret-file", secret_file_, "-t", "0.3", "-r", "1", "f", "10.0.0.1"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(orvand_query_test, secret_from_the_environment)
{
    fake_server server(unique_loopback_addr(), [](const bytes &q, size_t) {
        return std::vector<reply_plan>{{false, signed_reply(q, 21, SECRET)}};
    });
    // The command line names only the variable; the value travels in the environment of the child.
    run_result r =
        query(server.spec(), {"--secret-env", "ORVAND_TEST_SECRET", "-t", "1", "f"}, {"ORVAND_TEST_SECRET=" + SECRET});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "accept\n");
}

TEST_F(orvand_query_test, against_the_daemon)
{
    config_dir config;
    // The daemon must know the client by the address that query() binds to, with the same secret
    // as in the secret file.
    config.write_clients(dotted(client_addr_) + " " + SECRET + "\n");
    config.write_list("staff", {"10.1.2.3"});
    config.write_filter("edge", "permit all\n");
    daemon_process daemon(config);
    std::string server = "127.0.0.1:" + std::to_string(daemon.port());
    struct daemon_case {
        std::vector<std::string> args;
        int status;
    };
    // A listed address is accepted and its neighbour rejected. The unknown name is asked without
    // an address and is rejected too, which differs from getting no reply.
    const std::vector<daemon_case> cases = {
        {{"staff", "10.1.2.3"}, 0},
        {{"staff", "10.1.2.4"}, 1},
        {{"nolist"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // A generous time-out, so that a slow machine does not turn an answer into "no reply".
        std::vector<std::string> args = {"--secret-file", secret_file_, "-t", "10"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = query(server, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
    // Checked after the queries, so the log covers their handling too.
    EXPECT_EQ(daemon.log().find(SECRET), std::string::npos);
}
} // namespace
