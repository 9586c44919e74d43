#include "metrics_http.h"

#include "clock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr const char *METRICS_PATH = "/metrics";
constexpr int LISTEN_BACKLOG = 16;
constexpr long MAX_PORT = 65535;

constexpr int64_t REQUEST_MS = static_cast<int64_t>(METRICS_REQUEST_SECONDS) * 1000;

// The endpoints running in this process, linked through their next_running_: what the fork
// handler, which takes no argument, goes through. It owns none of them.
metrics_endpoint *first_running = nullptr;
bool atfork_installed = false;

MHD_Result send_text(MHD_Connection *connection, unsigned status, const std::string &text, const char *type)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

// The port: decimal digits only, 1 to 65535.
bool read_port(const char *text, uint16_t &port)
{
    if (*text == '\0' || strlen(text) > 5)
        return false;
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
    }
    if (value < 1 || value > MAX_PORT)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}
} // namespace

int parse_metrics_address(const char *text, metrics_address &out)
{
    if (text == nullptr)
        return -1;
    const char *colon = strrchr(text, ':');
    if (colon == nullptr || colon == text)
        return -1;
    char host[INET_ADDRSTRLEN];
    size_t host_length = static_cast<size_t>(colon - text);
    if (host_length >= sizeof host)
        return -1;
    memcpy(host, text, host_length);
    host[host_length] = '\0';
    in_addr parsed{};
    // inet_pton takes exactly four decimal parts: no host names, no shorthand forms.
    if (inet_pton(AF_INET, host, &parsed) != 1)
        return -1;
    uint16_t port = 0;
    if (!read_port(colon + 1, port))
        return -1;
    out.addr = ntohl(parsed.s_addr);
    out.port = port;
    return 0;
}

int metrics_listen(const char *text, std::string &error)
{
    metrics_address address;
    if (parse_metrics_address(text, address) != 0) {
        error = std::string("-m ") + text +
                ": not ADDRESS:PORT (an IPv4 address in dotted form and a port from 1 to 65535)";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("metrics socket error ") + strerror(errno);
        return -1;
    }
    // A restart may bind while connections of the last run linger; a socket that listens there
    // still refuses the bind.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address.addr);
    sin.sin_port = htons(address.port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        error = std::string("metrics bind error ") + text + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The server's calls, each with the endpoint it serves as its closure, and the fork handler.
struct metrics_endpoint::server_calls {
    // Keeps the endpoint's connections true to the server's connections.
    static void track_connection(void *closure, MHD_Connection *connection, void **,
                                 MHD_ConnectionNotificationCode code)
    {
        metrics_endpoint &endpoint = *static_cast<metrics_endpoint *>(closure);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            if (open_connection *open = endpoint.find_connection(connection))
                *open = open_connection{};
            return;
        }
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr)
            return;
        if (open_connection *open = endpoint.find_connection(nullptr)) {
            *open = open_connection{connection, info->connect_fd, monotonic_ms(), false, false};
            endpoint.make_room(*open);
        }
    }

    // An answer sent: a request on the same connection gets the same time from now.
    static void answer_sent(void *closure, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
    {
        metrics_endpoint &endpoint = *static_cast<metrics_endpoint *>(closure);
        if (open_connection *open = endpoint.find_connection(connection)) {
            open->request_started_ms = monotonic_ms();
            open->request_whole = false;
        }
    }

    static MHD_Result answer(void *closure, MHD_Connection *connection, const char *url, const char *method,
                             const char *, const char *, size_t *, void **)
    {
        constexpr const char *PLAIN = "text/plain; charset=utf-8";
        metrics_endpoint &endpoint = *static_cast<metrics_endpoint *>(closure);
        // Called once the request's header is in: from now on the connection is being answered.
        if (open_connection *open = endpoint.find_connection(connection))
            open->request_whole = true;
        if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", PLAIN);
        if (strcmp(url, METRICS_PATH) != 0)
            return send_text(connection, MHD_HTTP_NOT_FOUND, "not found; the metrics are at /metrics\n", PLAIN);
        const metrics_gauges gauges = endpoint.gauges_ != nullptr ? endpoint.gauges_() : metrics_gauges{};
        return send_text(connection, MHD_HTTP_OK, metrics_text(gauges), METRICS_CONTENT_TYPE);
    }

    // pthread_atfork's handler in the child: every endpoint that was running lets go.
    static void after_fork_in_child()
    {
        for (metrics_endpoint *running = first_running; running != nullptr;) {
            metrics_endpoint *next = running->next_running_;
            running->forget_in_child();
            running = next;
        }
        first_running = nullptr;
    }
};

// A process forked from the main one has no use for the server: its copies of the listening
// socket, of the wait descriptor and of each connection would only keep them alive after the main
// process let them go. A connection the main process closes (its idle time-out, its answer sent)
// would stay open for the scraper for as long as the child lives.
void metrics_endpoint::forget_in_child()
{
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (wait_fd_ >= 0)
        close(wait_fd_);
    for (const open_connection &open : connections_)
        if (open.connection != nullptr)
            close(open.fd);
    // The server is the main process's: the child never calls it, and leaves it to the end.
    daemon_ = nullptr;
    listen_fd_ = wait_fd_ = -1;
    for (open_connection &open : connections_)
        open = open_connection{};
    gauges_ = nullptr;
    due_ms_ = -1;
    next_running_ = nullptr;
}

metrics_endpoint::open_connection *metrics_endpoint::find_connection(const MHD_Connection *connection)
{
    for (open_connection &open : connections_)
        if (open.connection == connection)
            return &open;
    return nullptr;
}

// Ends a connection from outside the server: its socket shut down, the server sees the end at
// its next run and closes it as one the peer closed.
void metrics_endpoint::shut(open_connection &open)
{
    if (open.closing)
        return;
    shutdown(open.fd, SHUT_RDWR);
    open.closing = true;
}

// When the new connection takes the last place, the oldest one still sending its request goes.
// Connections being answered are never cut: each has its request whole and ends on its own.
void metrics_endpoint::make_room(const open_connection &newest)
{
    unsigned held = 0;
    open_connection *oldest = nullptr;
    for (open_connection &open : connections_) {
        if (open.connection == nullptr || open.closing)
            continue;
        ++held;
        if (&open != &newest && !open.request_whole &&
            (oldest == nullptr || open.request_started_ms < oldest->request_started_ms))
            oldest = &open;
    }
    if (held > METRICS_MAX_CONNECTIONS && oldest != nullptr)
        shut(*oldest);
}

// Shuts the connections whose request is not whole REQUEST_MS after its start; the earliest time
// at which another one falls due, -1 for none.
int64_t metrics_endpoint::shut_overdue(int64_t now_ms)
{
    int64_t next = -1;
    for (open_connection &open : connections_) {
        if (open.connection == nullptr || open.closing || open.request_whole)
            continue;
        const int64_t due = open.request_started_ms + REQUEST_MS;
        if (now_ms >= due)
            shut(open);
        else if (next < 0 || due < next)
            next = due;
    }
    return next;
}

int metrics_endpoint::start(int listen_fd, metrics_gauge_reader gauges, std::string &error)
{
    if (daemon_ != nullptr) {
        error = "metrics endpoint already running";
        return -1;
    }
    // No flag for an internal thread: the server runs only when the main loop calls it.
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_EPOLL, 0, nullptr, nullptr, &server_calls::answer, this, MHD_OPTION_LISTEN_SOCKET, listen_fd,
        MHD_OPTION_CONNECTION_LIMIT, SERVER_CONNECTION_LIMIT, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        METRICS_MAX_CONNECTIONS_PER_ADDRESS, MHD_OPTION_CONNECTION_TIMEOUT, METRICS_CONNECTION_TIMEOUT_SECONDS,
        MHD_OPTION_NOTIFY_CONNECTION, &server_calls::track_connection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &server_calls::answer_sent, this, MHD_OPTION_END);
    if (daemon == nullptr) {
        error = "metrics endpoint could not be started";
        return -1;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr || info->epoll_fd < 0) {
        MHD_stop_daemon(daemon);
        error = "metrics endpoint has no descriptor to wait on";
        return -1;
    }
    gauges_ = std::move(gauges);
    daemon_ = daemon;
    listen_fd_ = listen_fd;
    wait_fd_ = info->epoll_fd;
    next_running_ = first_running;
    first_running = this;
    if (!atfork_installed) {
        pthread_atfork(nullptr, nullptr, &server_calls::after_fork_in_child);
        atfork_installed = true;
    }
    return 0;
}

int metrics_endpoint::wait_ms()
{
    if (daemon_ == nullptr)
        return -1;
    const int64_t now = monotonic_ms();
    // The server's own time-outs (idle connections), and the endpoint's: requests not whole in time.
    int64_t due = shut_overdue(now);
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(daemon_, &timeout) == MHD_YES) {
        constexpr MHD_UNSIGNED_LONG_LONG LONGEST_MS = 60 * 1000;
        const int64_t server_due = now + static_cast<int64_t>(timeout < LONGEST_MS ? timeout : LONGEST_MS);
        if (due < 0 || server_due < due)
            due = server_due;
    }
    due_ms_ = due;
    return due < 0 ? -1 : static_cast<int>(due - now);
}

void metrics_endpoint::serve(bool readable)
{
    if (daemon_ == nullptr)
        return;
    // Without work on the descriptor the server is only called when one of its time-outs is due.
    if (!readable && (due_ms_ < 0 || monotonic_ms() < due_ms_))
        return;
    // A connection shut now is closed by this run.
    shut_overdue(monotonic_ms());
    MHD_run(daemon_);
}

metrics_endpoint::~metrics_endpoint()
{
    if (daemon_ == nullptr)
        return;
    for (metrics_endpoint **link = &first_running; *link != nullptr; link = &(*link)->next_running_)
        if (*link == this) {
            *link = next_running_;
            break;
        }
    // Quiesced first, the server hands the listening socket back rather than closing it itself.
    MHD_quiesce_daemon(daemon_);
    MHD_stop_daemon(daemon_);
    close(listen_fd_);
}
