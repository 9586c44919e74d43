// orvand: start-up and the receive loop.
#include "addr.h"
#include "clients.h"
#include "host_memo.h"
#include "lists.h"
#include "log.h"
#include "options.h"
#include "packet.h"
#include "queue.h"
#include "sender_log.h"
#include "settings.h"
#include "signals.h"

#include "proto/wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int EXIT_START_FAILURE = 255;
// Descriptors 3 to this one are closed at start-up, and the wait watches descriptors below it.
constexpr int HIGHEST_STRAY_DESCRIPTOR = 32;
constexpr int SELECT_NFDS = 32;
static_assert(SELECT_NFDS <= FD_SETSIZE);

// The main loop's receive buffer: one datagram at a time.
uint8_t recv_buffer[RECV_BUFFER_SIZE];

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

// Closes what the parent left open, keeping 0, 1, 2 and the socket. The wait below only watches
// descriptors under SELECT_NFDS, so a socket that landed above them is moved down.
void close_stray_descriptors()
{
    int &fd = settings().server_socket;
    for (int d = HIGHEST_STRAY_DESCRIPTOR; d >= 3; --d)
        if (d != fd)
            close(d);
    if (fd >= SELECT_NFDS) {
        int low = fcntl(fd, F_DUPFD, 3);
        if (low < 0 || low >= SELECT_NFDS) {
            dlog_error("auth socket error %s\n", low < 0 ? strerror(errno) : "descriptor out of range");
            exit(EXIT_START_FAILURE);
        }
        close(fd);
        fd = low;
    }
}

// Set while the main process waits for a datagram: nothing is being logged then, so a signal that
// ends the daemon writes the counts of held-back messages first. A signal during a turn is kept
// until the turn is over, and the process ends then, or after at most STOP_GRACE_SECONDS.
volatile sig_atomic_t waiting = 0;
volatile sig_atomic_t stop_signal = 0;
pid_t main_pid = 0;
constexpr unsigned STOP_GRACE_SECONDS = 2;

void stop_now(int) { exit_on_signal(stop_signal); }

bool end_in_main_loop(int signal_number)
{
    if (getpid() != main_pid)
        return false;
    if (waiting != 0) {
        sender_log_flush_all();
        return false;
    }
    if (stop_signal != 0)
        return false;
    stop_signal = signal_number;
    struct sigaction action {};
    action.sa_handler = stop_now;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(STOP_GRACE_SECONDS);
    return true;
}

// Time-outs in milliseconds, -1 for none.
int seconds_to_ms(int seconds) { return seconds < 0 ? -1 : seconds * 1000; }
int earliest(int a, int b) { return a < 0 ? b : b < 0 ? a : (a < b ? a : b); }

[[noreturn]] void serve()
{
    const int fd = settings().server_socket;
    main_pid = getpid();
    set_exit_hook(end_in_main_loop);
    for (;;) {
        if (stop_signal != 0) {
            sender_log_flush_all();
            exit_on_signal(stop_signal);
        }
        update_client_cache();

        // The wait ends early for work that falls due without a datagram: the count of a sender's
        // held-back messages once its minute is over, and a changed clients file once it is left alone.
        int wait_ms = earliest(seconds_to_ms(sender_log_flush(sender_log_now())), client_cache_settle_ms());
        timeval until{wait_ms / 1000, (wait_ms % 1000) * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        waiting = 1;
        if (stop_signal != 0) {
            waiting = 0;
            continue; // came before the wait began: ended at the top
        }
        int ready = select(SELECT_NFDS, &readable, nullptr, nullptr, wait_ms < 0 ? nullptr : &until);
        waiting = 0;
        if (ready < 0) {
            // A signal (SIGHUP, SIGCHLD) only means: refresh and wait again.
            if (errno == EINTR)
                continue;
            exit_on_signal(WAIT_FAILURE_SIGNAL);
        }
        if (!FD_ISSET(fd, &readable))
            continue;

        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd, recv_buffer, sizeof recv_buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n <= 0)
            continue;
        const uint32_t sender = ntohl(from.sin_addr.s_addr);
        sender_log_scope messages(sender);
        request_record *request = filterrecv(sender, ntohs(from.sin_port), recv_buffer, static_cast<size_t>(n));
        dispatch_request(request, fd);
    }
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
    set_log_descriptor_release(close_lists);
    settle_log_destination();
    log_version_line();

    uint16_t port = choose_port();
    if (settings().debug_mode)
        dlog_debug("using udp port %d for Vantrel\n", port);

    settings().server_socket = open_server_socket(port);
    init_host_name_memo();
    if (!settings().debug_mode)
        detach();
    close_stray_descriptors();
    serve();
}
