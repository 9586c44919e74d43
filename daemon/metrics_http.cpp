#include "metrics_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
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

// The running server and what the main loop needs of it.
struct endpoint_state {
    MHD_Daemon *daemon = nullptr;
    int listen_fd = -1;
    int wait_fd = -1;
    metrics_gauge_reader gauges = nullptr;
    int64_t due_ms = -1; // when the server's next time-out falls due; -1: none
    bool atfork_installed = false;
};
endpoint_state endpoint;

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A worker has no use for the server: its copies of the listening socket and of the wait
// descriptor would only keep them alive after the main process let them go.
void forget_in_child()
{
    if (endpoint.listen_fd >= 0)
        close(endpoint.listen_fd);
    if (endpoint.wait_fd >= 0)
        close(endpoint.wait_fd);
    endpoint = endpoint_state{};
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
                         MHD_OPTION_CONNECTION_LIMIT, METRICS_MAX_CONNECTIONS, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                         METRICS_MAX_CONNECTIONS_PER_ADDRESS, MHD_OPTION_CONNECTION_TIMEOUT,
                         METRICS_CONNECTION_TIMEOUT_SECONDS, MHD_OPTION_END);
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
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(endpoint.daemon, &timeout) != MHD_YES) {
        endpoint.due_ms = -1;
        return -1;
    }
    constexpr MHD_UNSIGNED_LONG_LONG LONGEST_MS = 60 * 1000;
    int ms = static_cast<int>(timeout < LONGEST_MS ? timeout : LONGEST_MS);
    endpoint.due_ms = monotonic_ms() + ms;
    return ms;
}

void metrics_serve(bool readable)
{
    if (endpoint.daemon == nullptr)
        return;
    // Without work on the descriptor the server is only called when one of its time-outs is due.
    if (!readable && (endpoint.due_ms < 0 || monotonic_ms() < endpoint.due_ms))
        return;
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
