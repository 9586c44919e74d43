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

namespace {
constexpr const char *METRICS_PATH = "/metrics";
constexpr int LISTEN_BACKLOG = 16;
constexpr long MAX_PORT = 65535;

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
constexpr unsigned SERVER_CONNECTION_LIMIT = METRICS_MAX_CONNECTIONS + 1;
constexpr int64_t REQUEST_MS = static_cast<int64_t>(METRICS_REQUEST_SECONDS) * 1000;

// The running server and what the main loop needs of it.
struct endpoint_state {
    MHD_Daemon *daemon = nullptr;
    int listen_fd = -1;
    int wait_fd = -1;
    // The server's connections: no more than it admits, and one place for a connection whose end
    // is told after its successor's start.
    open_connection connections[SERVER_CONNECTION_LIMIT + 1];
    metrics_gauge_reader gauges = nullptr;
    int64_t due_ms = -1; // when the server's next time-out falls due; -1: none
    bool atfork_installed = false;
};
endpoint_state endpoint;

// A worker has no use for the server: its copies of the listening socket, of the wait
// descriptor and of each connection would only keep them alive after the main process let them
// go. A connection the main process closes (its idle time-out, its answer sent) would stay open
// for the scraper for as long as the worker lives.
void forget_in_child()
{
    if (endpoint.listen_fd >= 0)
        close(endpoint.listen_fd);
    if (endpoint.wait_fd >= 0)
        close(endpoint.wait_fd);
    for (const open_connection &open : endpoint.connections)
        if (open.connection != nullptr)
            close(open.fd);
    endpoint = endpoint_state{};
}

open_connection *find_connection(const MHD_Connection *connection)
{
    for (open_connection &open : endpoint.connections)
        if (open.connection == connection)
            return &open;
    return nullptr;
}

// Ends a connection from outside the server: its socket shut down, the server sees the end at
// its next run and closes it as one the peer closed.
void shut(open_connection &open)
{
    if (open.closing)
        return;
    shutdown(open.fd, SHUT_RDWR);
    open.closing = true;
}

// When the new connection takes the last place, the oldest one still sending its request goes.
// Connections being answered are never cut: each has its request whole and ends on its own.
void make_room(const open_connection &newest)
{
    unsigned held = 0;
    open_connection *oldest = nullptr;
    for (open_connection &open : endpoint.connections) {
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

// Keeps endpoint.connections true to the server's connections.
void track_connection(void *, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        if (open_connection *open = find_connection(connection))
            *open = open_connection{};
        return;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr)
        return;
    if (open_connection *open = find_connection(nullptr)) {
        *open = open_connection{connection, info->connect_fd, monotonic_ms(), false, false};
        make_room(*open);
    }
}

// An answer sent: a request on the same connection gets the same time from now.
void answer_sent(void *, MHD_Connection *connection, void **, MHD_RequestTerminationCode)
{
    if (open_connection *open = find_connection(connection)) {
        open->request_started_ms = monotonic_ms();
        open->request_whole = false;
    }
}

// Shuts the connections whose request is not whole REQUEST_MS after its start; the earliest time
// at which another one falls due, -1 for none.
int64_t shut_overdue(int64_t now_ms)
{
    int64_t next = -1;
    for (open_connection &open : endpoint.connections) {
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

MHD_Result answer(void *, MHD_Connection *connection, const char *url, const char *method, const char *, const char *,
                  size_t *, void **)
{
    constexpr const char *PLAIN = "text/plain; charset=utf-8";
    // Called once the request's header is in: from now on the connection is being answered.
    if (open_connection *open = find_connection(connection))
        open->request_whole = true;
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return send_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", PLAIN);
    if (strcmp(url, METRICS_PATH) != 0)
        return send_text(connection, MHD_HTTP_NOT_FOUND, "not found; the metrics are at /metrics\n", PLAIN);
    const metrics_gauges gauges = endpoint.gauges != nullptr ? endpoint.gauges() : metrics_gauges{};
    return send_text(connection, MHD_HTTP_OK, metrics_text(gauges), METRICS_CONTENT_TYPE);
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

int metrics_start(int listen_fd, metrics_gauge_reader gauges, std::string &error)
{
    if (endpoint.daemon != nullptr) {
        error = "metrics endpoint already running";
        return -1;
    }
    endpoint.gauges = gauges;
    // No flag for an internal thread: the server runs only when the main loop calls it.
    MHD_Daemon *daemon =
        MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, &answer, nullptr, MHD_OPTION_LISTEN_SOCKET, listen_fd,
                         MHD_OPTION_CONNECTION_LIMIT, SERVER_CONNECTION_LIMIT, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                         METRICS_MAX_CONNECTIONS_PER_ADDRESS, MHD_OPTION_CONNECTION_TIMEOUT,
                         METRICS_CONNECTION_TIMEOUT_SECONDS, MHD_OPTION_NOTIFY_CONNECTION, &track_connection, nullptr,
                         MHD_OPTION_NOTIFY_COMPLETED, &answer_sent, nullptr, MHD_OPTION_END);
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
    endpoint.daemon = daemon;
    endpoint.listen_fd = listen_fd;
    endpoint.wait_fd = info->epoll_fd;
    if (!endpoint.atfork_installed) {
        pthread_atfork(nullptr, nullptr, forget_in_child);
        endpoint.atfork_installed = true;
    }
    return 0;
}

bool metrics_running() { return endpoint.daemon != nullptr; }

int metrics_wait_fd() { return endpoint.wait_fd; }

int metrics_wait_ms()
{
    if (endpoint.daemon == nullptr)
        return -1;
    const int64_t now = monotonic_ms();
    // The server's own time-outs (idle connections), and the endpoint's: requests not whole in time.
    int64_t due = shut_overdue(now);
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(endpoint.daemon, &timeout) == MHD_YES) {
        constexpr MHD_UNSIGNED_LONG_LONG LONGEST_MS = 60 * 1000;
        const int64_t server_due = now + static_cast<int64_t>(timeout < LONGEST_MS ? timeout : LONGEST_MS);
        if (due < 0 || server_due < due)
            due = server_due;
    }
    endpoint.due_ms = due;
    return due < 0 ? -1 : static_cast<int>(due - now);
}

void metrics_serve(bool readable)
{
    if (endpoint.daemon == nullptr)
        return;
    // Without work on the descriptor the server is only called when one of its time-outs is due.
    if (!readable && (endpoint.due_ms < 0 || monotonic_ms() < endpoint.due_ms))
        return;
    // A connection shut now is closed by this run.
    shut_overdue(monotonic_ms());
    MHD_run(endpoint.daemon);
}

void metrics_stop()
{
    if (endpoint.daemon == nullptr)
        return;
    // Quiesced first, the server hands the listening socket back rather than closing it itself.
    MHD_quiesce_daemon(endpoint.daemon);
    MHD_stop_daemon(endpoint.daemon);
    close(endpoint.listen_fd);
    const bool atfork = endpoint.atfork_installed;
    endpoint = endpoint_state{};
    endpoint.atfork_installed = atfork;
}
