// The scrape endpoint (-m ADDRESS:PORT): GET /metrics over HTTP, served by libmicrohttpd from the
// daemon's own loop, never from a thread of its own. Main process only.
//
//     int fd = metrics_listen("127.0.0.1:9647", error);   // at start, before the detach
//     metrics_endpoint endpoint;                           // in the serve step
//     endpoint.start(fd, read_gauges, error);              // once the descriptors are settled
//     each turn: wait on endpoint.wait_fd() for at most endpoint.wait_ms(), then endpoint.serve()
#pragma once

#include "metrics.h"

#include <cstdint>
#include <functional>
#include <string>

struct MHD_Connection;
struct MHD_Daemon;

// The address of -m: a dotted quad, a colon and a port from 1 to 65535. 0 when it reads so.
struct metrics_address {
    uint32_t addr = 0; // host order
    uint16_t port = 0;
};
int parse_metrics_address(const char *text, metrics_address &out);

// A listening TCP socket bound to the address text, or -1 with the reason in error.
int metrics_listen(const char *text, std::string &error);

using metrics_gauge_reader = std::function<metrics_gauges()>;

// The bounds of the endpoint.
inline constexpr unsigned METRICS_MAX_CONNECTIONS = 16;
inline constexpr unsigned METRICS_MAX_CONNECTIONS_PER_ADDRESS = 8;
inline constexpr unsigned METRICS_CONNECTION_TIMEOUT_SECONDS = 5; // idle
// A request's header must be whole this long after the connection's start (or the end of its last
// answer), however it trickles in; when every place is taken, the oldest connection still sending
// its request is closed for a new one.
inline constexpr unsigned METRICS_REQUEST_SECONDS = 3;

// The server on one listening socket and the connections it holds. Its end closes every
// connection and the listening socket. A process forked while it runs (the compiling process of
// the client cache) closes its copies of them at once: they would keep a connection that the
// endpoint closes open for the scraper.
class metrics_endpoint {
  public:
    metrics_endpoint() = default;
    ~metrics_endpoint();
    metrics_endpoint(const metrics_endpoint &) = delete;
    metrics_endpoint &operator=(const metrics_endpoint &) = delete;

    // Serves on the listening socket from now on, and owns it; the gauges are read through gauges
    // at each scrape. -1 with the reason in error when the server cannot be made.
    int start(int listen_fd, metrics_gauge_reader gauges, std::string &error);
    bool running() const { return daemon_ != nullptr; }
    // The one descriptor to wait on (readable when the server has work), -1 when not running.
    int wait_fd() const { return wait_fd_; }
    // Milliseconds the wait may last at most for the server's own time-outs; -1 for no limit.
    int wait_ms();
    // After the wait: does what is due (accepts, reads, answers, closes idle and overdue
    // connections). Never blocks.
    void serve(bool readable);

  private:
    // A connection the server holds, and its socket.
    struct open_connection {
        const MHD_Connection *connection = nullptr; // null: a free place
        int fd = -1;
        int64_t request_started_ms = 0; // the connection's start, or the end of its last answer
        bool request_whole = false;     // the request's header has been read; it is being answered
        bool closing = false;           // shut down by the endpoint; the server has yet to see it
    };
    // The server admits one connection more than the endpoint holds: the newest one is always
    // taken, and the oldest one that has not sent its request whole makes room for it.
    static constexpr unsigned SERVER_CONNECTION_LIMIT = METRICS_MAX_CONNECTIONS + 1;

    // The server's calls (with the endpoint as their closure) and the fork handler.
    struct server_calls;

    open_connection *find_connection(const MHD_Connection *connection);
    static void shut(open_connection &open);
    void make_room(const open_connection &newest);
    int64_t shut_overdue(int64_t now_ms);
    // In a forked process: the copies of the descriptors closed, nothing of the server touched.
    void forget_in_child();

    MHD_Daemon *daemon_ = nullptr;
    int listen_fd_ = -1;
    int wait_fd_ = -1;
    // The server's connections: no more than it admits, and one place for a connection whose end
    // is told after its successor's start.
    open_connection connections_[SERVER_CONNECTION_LIMIT + 1];
    metrics_gauge_reader gauges_;
    int64_t due_ms_ = -1; // when the server's next time-out falls due; -1: none
    // The running endpoints of the process, for the fork handler, which takes no argument.
    metrics_endpoint *next_running_ = nullptr;
};
