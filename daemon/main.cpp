// orvand: start-up and the receive loop.
#include "addr.h"
#include "background_resolver.h"
#include "clients.h"
#include "clock.h"
#include "counted_resolver.h"
#include "dispatcher.h"
#include "event_loop.h"
#include "host_memo.h"
#include "lists.h"
#include "log.h"
#include "metrics.h"
#include "metrics_http.h"
#include "options.h"
#include "packet.h"
#include "privileges.h"
#include "reply.h"
#include "sender_log.h"
#include "settings.h"
#include "signals.h"
#include "worker_spawners.h"

#include "config/dbm.h"
#include "proto/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
constexpr int EXIT_START_FAILURE = 255;
// Descriptors 3 to this one are closed at start-up.
constexpr int HIGHEST_STRAY_DESCRIPTOR = 32;

// Datagrams taken from the socket by one receive call. Under load many wait at once; each call
// and each wait on the socket saved is a large share of what a list question costs.
constexpr unsigned RECEIVE_BATCH = 32;

// The main loop's receive buffers, one datagram each (the rest of a longer one is lost). The
// headers are set up once; a receive call changes only each used header's address length (and
// its flags and length out), which is set back after the batch.
struct receive_batch {
    uint8_t data[RECEIVE_BATCH][RECV_BUFFER_SIZE];
    sockaddr_in from[RECEIVE_BATCH];
    iovec parts[RECEIVE_BATCH];
    mmsghdr messages[RECEIVE_BATCH];

    receive_batch()
    {
        for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
            parts[i] = iovec{data[i], sizeof data[i]};
            msghdr &header = messages[i].msg_hdr;
            header = msghdr{};
            header.msg_name = &from[i];
            header.msg_namelen = sizeof from[i];
            header.msg_iov = &parts[i];
            header.msg_iovlen = 1;
        }
    }
};
receive_batch batch;

// The banner is followed by one blank before the newline.
void log_version_line() { dlog_info("%s: %s \n", settings().program_name, VERSION_BANNER); }

uint16_t choose_port()
{
    if (settings().udp_port != 0)
        return settings().udp_port;
    const servent *service = getservbyname(SERVICE_NAME, SERVICE_PROTOCOL);
    if (service != nullptr)
        return ntohs(static_cast<uint16_t>(service->s_port));
    return DEFAULT_UDP_PORT;
}

int open_server_socket(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        dlog_error("auth socket error %s\n", strerror(errno));
        exit(EXIT_START_FAILURE);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) {
        dlog_error("auth bind error %s\n", strerror(errno));
        exit(EXIT_START_FAILURE);
    }
    return fd;
}

void detach()
{
    pid_t pid = fork();
    if (pid < 0) {
        dlog_error("system error: could not fork at startup\n");
        exit(EXIT_START_FAILURE);
    }
    if (pid > 0)
        _exit(0);
}

// Closes what the parent left open, keeping 0, 1, 2, the sockets and the counters' memory file.
void close_stray_descriptors()
{
    const int fd = settings().server_socket;
    for (int d = HIGHEST_STRAY_DESCRIPTOR; d >= 3; --d)
        if (d != fd && d != settings().metrics_socket && d != metrics_page_descriptor())
            close(d);
}

// Time-outs in milliseconds, -1 for none.
int seconds_to_ms(int seconds) { return seconds < 0 ? -1 : seconds * 1000; }
int earliest(int a, int b) { return a < 0 ? b : b < 0 ? a : (a < b ? a : b); }

void handle_datagram(serve_context &context, int fd, const sockaddr_in &from, const uint8_t *data, size_t length)
{
    if (length == 0)
        return;
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    sender_log_scope messages(context.senders, sender);
    request_record *request = parse_datagram(sender, ntohs(from.sin_port), data, length);
    dispatch_request(context, request, fd);
}

// Takes what waits on the socket, up to a batch, without waiting for more, and handles each
// datagram in its order of arrival.
void receive_waiting(serve_context &context, int fd)
{
    const int received = recvmmsg(fd, batch.messages, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
    if (received <= 0)
        return;
    // The batch is in: each database kept open (the client cache, the lists) is checked once for
    // all of it, after every datagram of it was sent, the replies go out together at its end, and
    // its requests' records are the batch's own, used again rather than allocated.
    // The clients file itself is looked at once a turn, before the wait.
    dbm_begin_check_round();
    begin_reply_batch(fd);
    begin_record_batch(monotonic_ns());
    // What the spawners reported before the batch came is read once for all its questions.
    if (settings().mode != serve_mode::single_process)
        context.requests.collect_ended_workers();
    for (int i = 0; i < received; ++i) {
        handle_datagram(context, fd, batch.from[i], batch.data[i], batch.messages[i].msg_len);
        batch.messages[i].msg_hdr.msg_namelen = sizeof batch.from[i];
    }
    end_record_batch();
    end_reply_batch();
    dbm_end_check_round();
}

// What only the main process knows, for a scrape.
metrics_gauges read_gauges(const serve_context &context)
{
    metrics_gauges gauges;
    // -s has no queue; with -w only the downloads take places in it.
    if (settings().mode != serve_mode::single_process) {
        const request_queue &q = context.requests.queue();
        gauges.queue_entries = static_cast<long>(q.entries_at(monotonic_ms()));
        gauges.workers = static_cast<long>(q.running() + q.abandoned());
        if (settings().max_outstanding >= 0)
            gauges.queue_limit = static_cast<long>(settings().max_outstanding) + 1;
    }
    gauges.clients = context.clients.registered();
    gauges.clients_unresolved = context.clients.unresolved();
    gauges.cache_available = context.clients.cache_available() ? 1 : 0;
    gauges.lists_open = context.lists.count();
    return gauges;
}

// The scrape endpoint of -m: its socket bound before the detach, so that an address in use or
// malformed stops the start where the operator sees it.
void open_metrics_socket()
{
    if (settings().metrics_address == nullptr)
        return;
    std::string error;
    settings().metrics_socket = metrics_listen(settings().metrics_address, error);
    if (settings().metrics_socket < 0) {
        fprintf(stderr, "%s: %s\n", settings().program_name, error.c_str());
        dlog_error("%s\n", error.c_str());
        exit(EXIT_START_FAILURE);
    }
}

// Served from the loop: its descriptor watched, its own time-outs a bound on the wait.
void start_metrics(serve_context &context, std::optional<metrics_endpoint> &endpoint)
{
    event_loop &loop = context.loop;
    if (settings().metrics_socket < 0)
        return;
    std::string error;
    metrics_endpoint &served = endpoint.emplace();
    if (served.start(
            settings().metrics_socket, [&context] { return read_gauges(context); }, error) != 0) {
        dlog_error("%s\n", error.c_str());
        exit(EXIT_START_FAILURE);
    }
    loop.before_wait([&served] {
        served.serve(false); // only when one of its time-outs is due
        return served.wait_ms();
    });
    // A scrape is answered within the turn; its connection never holds the next datagram up.
    loop.watch(served.wait_fd(), POLLIN, [&served](short) { served.serve(true); });
    if (settings().debug_mode)
        dlog_debug("serving metrics at http://%s/metrics\n", settings().metrics_address);
}

// The program the spawners run: found beside this one, read once at start.
std::string spawner_program;

void find_spawner_program()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        dlog_error("system error: cannot read the daemon's own program file: %s\n", strerror(errno));
        exit(EXIT_START_FAILURE);
    }
    path[length] = '\0';
    spawner_program = spawner_program_for(path);
}

void start_spawners(serve_context &context, std::optional<worker_spawners> &spawners)
{
    // A worker whose spawner ends is this process's to collect (and to send SIGHUP to).
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    spawners.emplace(context.loop,
                     spawner_setup_from_settings(spawner_program, spawners_for_this_machine(), context.lists),
                     context.requests.queue_events());
    std::string error;
    if (!spawners->start(error)) {
        dlog_error("system error: could not start the worker spawner: %s\n", error.c_str());
        exit(EXIT_START_FAILURE);
    }
    context.requests.use_spawners(&*spawners);
}

[[noreturn]] void serve()
{
    const int fd = settings().server_socket;
    const int signals = open_signal_descriptor();
    if (signals < 0) {
        dlog_error("system error: signal descriptor: %s\n", strerror(errno));
        exit(EXIT_START_FAILURE);
    }

    // The parts of the serve step, built here and handed to what uses them (serve_context.h).
    // First the lists this process keeps open: every open that meets a full descriptor table, the
    // log's too, closes them for room.
    kept_lists lists;
    set_log_descriptor_release([&lists] { lists.close_all(); });
    event_loop loop;
    // Host names of clients, in messages and in the clients file, are looked up through it.
    background_resolver resolver(loop);
    if (!resolver.ready())
        dlog_error("system error: no background resolver; host names stay unknown\n");
    install_host_name_source(&resolver);
    // Compiles of the clients file run in a process of their own, read from the loop; the lists
    // kept open give way when the descriptor table is full.
    client_registry clients(&loop, &resolver, [&lists] { lists.close_all(); });
    dispatcher requests(settings(), clients);
    // The per-sender limit on the messages of datagrams that are never answered.
    sender_log senders;
    serve_context context{loop, requests, clients, senders, lists};
    // The first hook: SIGTERM, SIGINT or SIGQUIT ends the daemon at the start of the next turn,
    // after the held-back counts (daemon/signals.h).
    if (attach_stop_requests(loop, [&senders] { senders.flush_all(); }) != 0) {
        dlog_error("system error: stop descriptor: %s\n", strerror(errno));
        exit(EXIT_START_FAILURE);
    }
    // Every turn refreshes the client cache first. The wait ends early for work that falls due
    // without a datagram: the count of a sender's held-back messages once its minute is over, and
    // a changed clients file once it is left alone.
    loop.before_wait([&clients, &senders] {
        clients.update();
        return earliest(seconds_to_ms(senders.flush(monotonic_seconds())), clients.settle_ms());
    });
    loop.watch(fd, POLLIN, [&context, fd](short) { receive_waiting(context, fd); });
    // SIGHUP marks the clients file to be compiled again at the next turn, which comes at once;
    // SIGCHLD collects workers.
    loop.watch(signals, POLLIN, [&clients, &requests, signals](short) {
        const pending_signals got = read_signal_descriptor(signals);
        if (got.hangup)
            clients.hangup();
        if (got.child)
            requests.reap_workers();
    });
    // With -m, the scrape endpoint.
    std::optional<metrics_endpoint> metrics;
    start_metrics(context, metrics);
    // Workers are forked by the spawners, never here; the main process only hands requests over.
    std::optional<worker_spawners> spawners;
    if (settings().mode != serve_mode::single_process)
        start_spawners(context, spawners);
    for (;;)
        if (loop.run_once() != 0)
            exit_on_signal(WAIT_FAILURE_SIGNAL);
}

// The lists kept open, the cache and the workers' downloads all take descriptors: the soft limit is
// raised as far as the hard one allows.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
} // namespace

int main(int argc, char *argv[])
{
    reset_settings(argc > 0 ? argv[0] : nullptr);
    install_signal_handlers();

    switch (scan_options(argc, argv)) {
    case scan_result::run:
        break;
    case scan_result::usage:
        print_usage();
        return EXIT_START_FAILURE;
    case scan_result::version:
        print_version();
        return EXIT_START_FAILURE;
    }

    raise_descriptor_limit();
    settle_log_destination();
    // Before the first log line: a log file that the daemon's user could not open is reported now.
    const process_user user = settle_process_user();
    log_version_line();
    // Before the first fork (the detach is one): every worker counts into the same page.
    if (metrics_share() != 0) {
        dlog_error("system error: could not map the metrics page\n");
        exit(EXIT_START_FAILURE);
    }

    uint16_t port = choose_port();
    if (settings().debug_mode)
        dlog_debug("using udp port %d for Vantrel\n", port);

    settings().server_socket = open_server_socket(port);
    open_metrics_socket();
    // The sockets are bound: root is needed no more.
    become_process_user(user);
    keep_memory_private();
    init_host_name_memo();
    count_resolver_lookups();
    if (!settings().debug_mode)
        detach();
    close_stray_descriptors();
    find_spawner_program();
    serve();
}
