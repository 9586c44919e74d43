// The scraper's side of the daemon's metrics endpoint, for tests: one HTTP request over TCP on a
// loopback address, its reply whole, and the values of the text format read back.
//
//     std::optional<http_reply> reply = http_get(port, "/metrics");
//     ASSERT_TRUE(reply && reply->status == 200);
//     EXPECT_EQ(metric_value(reply->body, "orvand_requests_total{outcome=\"accepted\"}"), 3);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct http_reply {
    int status = 0;
    std::string headers; // the status line and the header lines, CRLF kept
    std::string body;
};

// METHOD PATH HTTP/1.1 with "Connection: close" to 127.0.0.1:port (or addr, host order), read to
// the end; nothing when the connection fails or the time-out passes first.
std::optional<http_reply> http_request(uint16_t port, const std::string &method, const std::string &path,
                                       uint32_t addr = 0x7f000001,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
inline std::optional<http_reply> http_get(uint16_t port, const std::string &path = "/metrics")
{
    return http_request(port, "GET", path);
}

// The value of the sample whose name and labels are written exactly as given (for example
// orvand_requests_total{outcome="stranger"}); nothing when there is no such line.
std::optional<double> metric_value(const std::string &text, const std::string &sample);

// A TCP connection to addr:port (host order), or -1. The caller closes it.
int tcp_connect(uint32_t addr, uint16_t port);
