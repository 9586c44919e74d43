// The scrape endpoint (-m ADDRESS:PORT): GET /metrics over HTTP, served by libmicrohttpd from the
// daemon's own loop, never from a thread of its own. Main process only.
//
//     int fd = metrics_listen("127.0.0.1:9647", error);   // at start, before the detach
//     metrics_start(fd, read_gauges);                      // once the descriptors are settled
//     each turn: wait on metrics_wait_fd() for at most metrics_wait_ms(), then metrics_serve()
#pragma once

#include "metrics.h"

#include <functional>
#include <string>

// The address of -m: a dotted quad, a colon and a port from 1 to 65535. 0 when it reads so.
struct metrics_address {
    uint32_t addr = 0; // host order
    uint16_t port = 0;
};
int parse_metrics_address(const char *text, metrics_address &out);

// A listening TCP socket bound to the address text, or -1 with the reason in error.
int metrics_listen(const char *text, std::string &error);

// Serves on the listening socket from now on; the gauges are read through gauges at each scrape.
// -1 with the reason in error when the server cannot be made.
using metrics_gauge_reader = std::function<metrics_gauges()>;
int metrics_start(int listen_fd, metrics_gauge_reader gauges, std::string &error);
bool metrics_running();
// The one descriptor to wait on (readable when the server has work), -1 when not running.
int metrics_wait_fd();
// Milliseconds the wait may last at most for the server's own time-outs; -1 for no limit.
int metrics_wait_ms();
// After the wait: does what is due (accepts, reads, answers, closes idle and overdue connections).
// Never blocks.
void metrics_serve(bool readable);
// Closes every connection and the listening socket.
void metrics_stop();

// The bounds of the endpoint.
inline constexpr unsigned METRICS_MAX_CONNECTIONS = 16;
inline constexpr unsigned METRICS_MAX_CONNECTIONS_PER_ADDRESS = 8;
inline constexpr unsigned METRICS_CONNECTION_TIMEOUT_SECONDS = 5; // idle
// A request's header must be whole this long after the connection's start (or the end of its last
// answer), however it trickles in; when every place is taken, the oldest connection still sending
// its request is closed for a new one.
inline constexpr unsigned METRICS_REQUEST_SECONDS = 3;
