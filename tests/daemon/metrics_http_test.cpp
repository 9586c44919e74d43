// The scrape endpoint driven as the main loop drives it: the address of -m, the bind, and the
// answers to a scraper on a real TCP socket on loopback.
#include "loopback.h"
#include "metrics.h"
#include "metrics_http.h"
#include "scrape.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
TEST(metrics_http_test, address_is_a_dotted_quad_and_a_port)
{
    const struct {
        const char *text;
        bool valid;
        uint32_t addr;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9647", true, 0x7f000001, 9647},
        {"0.0.0.0:1", true, 0, 1},
        {"10.1.2.3:65535", true, 0x0a010203, 65535},
        {"", false, 0, 0},
        {":9647", false, 0, 0},
        {"127.0.0.1", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:99999999999", false, 0, 0},
        {"127.0.0.1:96x7", false, 0, 0},
        {"127.0.0.1:+80", false, 0, 0},
        {"127.0.0.1:-80", false, 0, 0},
        {"127.0.0.1:80 ", false, 0, 0},
        {"localhost:9647", false, 0, 0},
        {"127.1:9647", false, 0, 0},
        {"256.0.0.1:80", false, 0, 0},
        {"1.2.3.4.5:80", false, 0, 0},
        {"[::1]:9647", false, 0, 0},
        {"127.0.0.1:80:80", false, 0, 0},
    };
    for (const auto &c : cases) {
        metrics_address got;
        EXPECT_EQ(parse_metrics_address(c.text, got) == 0, c.valid) << '"' << c.text << '"';
        if (c.valid) {
            EXPECT_EQ(got.addr, c.addr) << c.text;
            EXPECT_EQ(got.port, c.port) << c.text;
        }
    }
}

TEST(metrics_http_test, listen_refuses_a_malformed_address_and_one_in_use_with_the_reason)
{
    std::string error;
    EXPECT_EQ(metrics_listen("127.0.0.1:http", error), -1);
    EXPECT_NE(error.find("127.0.0.1:http: not ADDRESS:PORT"), std::string::npos) << error;

    const uint32_t addr = unique_loopback_addr();
    const std::string text = dotted(addr) + ":" + std::to_string(free_tcp_port());
    // The first socket stays open until the end of the test, so the second call asks for an
    // address and port already taken.
    int first = metrics_listen(text.c_str(), error);
    ASSERT_GE(first, 0) << error;
    error.clear();
    EXPECT_EQ(metrics_listen(text.c_str(), error), -1);
    EXPECT_EQ(error, "metrics bind error " + text + ": " + strerror(EADDRINUSE));
    close(first);
}

// The endpoint served by this thread, as the main loop serves it, while a client asks.
class served_endpoint {
  public:
    served_endpoint()
    {
        // addr_ and port_ have their initial values before this body runs, so the text can be
        // built from them here. The checks are EXPECT because an ASSERT returns from its function
        // in a way a constructor does not allow.
        text_ = dotted(addr_) + ":" + std::to_string(port_);
        std::string error;
        int fd = metrics_listen(text_.c_str(), error);
        EXPECT_GE(fd, 0) << error;
        EXPECT_EQ(endpoint_.start(fd, gauges, error), 0) << error;
    }

    // Runs the loop until the client's answer is there.
    template <typename T> T serve_until(std::future<T> &client)
    {
        // The zero wait just asks whether the answer is there. The future must come from a task
        // started with std::launch::async: a deferred one would not turn ready here, and the loop
        // would not end.
        while (client.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            int wait = endpoint_.wait_ms();
            pollfd ready{endpoint_.wait_fd(), POLLIN, 0};
            // The client's finishing does not wake poll, so no sleep lasts over 50 ms: a wait of
            // -1 or 400 becomes 50, one of 20 stays 20. After a timeout the endpoint is still
            // served, with false, because no descriptor was ready.
            int n = poll(&ready, 1, wait < 0 || wait > 50 ? 50 : wait);
            endpoint_.serve(n > 0);
        }
        return client.get();
    }

    uint32_t addr() const { return addr_; }
    uint16_t port() const { return port_; }

  private:
    static metrics_gauges gauges()
    {
        metrics_gauges g;
        g.clients = 42;
        return g;
    }
    uint32_t addr_ = unique_loopback_addr();
    uint16_t port_ = free_tcp_port();
    std::string text_;
    metrics_endpoint endpoint_;
};

TEST(metrics_http_test, metrics_path_answers_with_the_text_and_others_do_not)
{
    served_endpoint endpoint;
    const struct {
        const char *method;
        const char *path;
        int status;
    } cases[] = {
        {"GET", "/metrics", 200},  {"GET", "/metrics?x=1", 200}, {"GET", "/", 404},
        {"GET", "/metrics/", 404}, {"GET", "/metricsx", 404},    {"POST", "/metrics", 405},
    };
    for (const auto &c : cases) {
        // The request blocks until it is answered, so it needs a thread of its own while this one
        // serves. The captured references stay valid because serve_until returns after the task is
        // done.
        auto client = std::async(std::launch::async,
                                 [&] { return http_request(endpoint.port(), c.method, c.path, endpoint.addr()); });
        std::optional<http_reply> reply = endpoint.serve_until(client);
        ASSERT_TRUE(reply.has_value()) << c.method << " " << c.path;
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path;
        if (c.status == 200) {
            EXPECT_NE(reply->headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
                << reply->headers;
            EXPECT_EQ(metric_value(reply->body, "orvand_clients"), 42) << "the gauges come from the reader";
        } else {
            EXPECT_EQ(reply->body.find("orvand_"), std::string::npos) << reply->body;
        }
    }
}

TEST(metrics_http_test, bound_to_the_address_given_only)
{
    served_endpoint endpoint;
    // The next address is on loopback too, and the kernel completes a connection to a listening
    // socket without the loop's help. A socket bound to every address would therefore let this
    // connect succeed although nothing serves it.
    int other = tcp_connect(endpoint.addr() + 1, endpoint.port());
    EXPECT_LT(other, 0) << "the endpoint answers on another address";
    if (other >= 0)
        close(other);
}

TEST(metrics_http_test, connections_beyond_the_limit_are_turned_away_and_the_rest_still_served)
{
    served_endpoint endpoint;
    // Idle connections from one address, up to its share.
    std::vector<int> idle;
    // Two more than the share, connected before the loop runs at all; the loop gets to them while
    // the scraper waits.
    for (unsigned i = 0; i < METRICS_MAX_CONNECTIONS_PER_ADDRESS + 2; ++i)
        idle.push_back(tcp_connect(endpoint.addr(), endpoint.port()));
    // The scraper comes from another address of its own and is still answered.
    auto client = std::async(std::launch::async, [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(unique_loopback_addr());
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(endpoint.addr());
        to.sin_port = htons(endpoint.port());
        std::string got;
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
            const char request[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
            send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
            char chunk[4096];
            // The request asks for the connection to be closed after the reply, so recv returns 0
            // at its end and stops the loop. If connect failed, got stays empty and the status
            // check fails.
            for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
                got.append(chunk, static_cast<size_t>(n));
        }
        close(fd);
        return got;
    });
    std::string reply = endpoint.serve_until(client);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    // The connections past the share were closed by the server; those within it stay open.
    size_t closed = 0;
    for (int fd : idle) {
        pollfd ready{fd, POLLIN, 0};
        char byte;
        // A connection closed by the server is readable and yields 0 bytes; an open idle one is
        // not readable, and poll with no wait returns 0 for it. A negative descriptor from a
        // failed connect is ignored by poll and not counted.
        if (poll(&ready, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
            ++closed;
        close(fd);
    }
    EXPECT_EQ(closed, 2u);
}
} // namespace
