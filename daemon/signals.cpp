#include "signals.h"

#include "event_loop.h"
#include "settings.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr int EXIT_ON_SIGNAL_STATUS = 1;
constexpr size_t EXIT_PREFIX_SIZE = 4096;
// Sent to stop the process: in the main process, once its stop path is set up, a request.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM};
// The process's own faults: always the end at once.
constexpr int FAULT_SIGNALS[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE};
constexpr int READ_SIGNALS[] = {SIGHUP, SIGCHLD};

// "PROGRAM: exit on signal (", written once at start-up and only read by exit_on_signal.
char exit_prefix[EXIT_PREFIX_SIZE];
size_t exit_prefix_length;

// The main process's signal descriptor, -1 until opened (and in a worker).
int signal_fd = -1;

// The stop path: the first stop signal taken (0 for none), the process it is for, and the
// descriptor the loop watches (-1 until set up, and in a child). What the loop writes before the
// end is its hook's own.
volatile sig_atomic_t stop_signal = 0;
pid_t stop_owner = 0;
int stop_fd = -1;

void prepare_exit_prefix(const char *program_name)
{
    int n = snprintf(exit_prefix, sizeof exit_prefix, "%s: exit on signal (", program_name);
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted, so for a cut prefix the length is clamped to the 4095
    // bytes stored.
    exit_prefix_length = static_cast<size_t>(n) < sizeof exit_prefix ? static_cast<size_t>(n) : sizeof exit_prefix - 1;
}

// Decimal digits of value into out (room for 12), by hand: snprintf is not async-signal-safe.
size_t format_int(char *out, int value)
{
    char digits[12];
    size_t n = 0;
    // Negated as unsigned, so that INT_MIN does not overflow. The digits come out last first: -15
    // yields 5, then 1, and the loop below turns them round.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0)
        out[length++] = '-';
    while (n > 0)
        out[length++] = digits[--n];
    return length;
}

// blocked: signals held off while the handler runs, besides its own.
void install(int signal_number, void (*handler)(int), const sigset_t *blocked = nullptr)
{
    struct sigaction action {};
    action.sa_handler = handler;
    if (blocked != nullptr)
        action.sa_mask = *blocked;
    else
        sigemptyset(&action.sa_mask);
    // Calls carry on after a handler (a busy turn of the main loop goes on until the grace alarm);
    // the waits that must see a signal (poll) never restart.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

sigset_t read_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : READ_SIGNALS)
        sigaddset(&set, signal_number);
    return set;
}
} // namespace

namespace {
// A stop signal in the main process: the request recorded, its byte written, the grace alarm
// started; nothing else. In a child that has not released the stop path yet: the end at once, and
// the main process's descriptor left alone.
void on_stop_signal(int signal_number)
{
    if (getpid() != stop_owner)
        exit_on_signal(signal_number);
    const int saved_errno = errno;
    if (stop_signal == 0) {
        stop_signal = signal_number;
        alarm(STOP_GRACE_SECONDS);
        const uint64_t one = 1;
        // Fails only on a full counter, which ends the wait as well.
        const ssize_t written = write(stop_fd, &one, sizeof one);
        (void)written;
    }
    errno = saved_errno;
}

// The grace alarm: only ever started by a stop request.
void on_grace_over(int) { exit_on_signal(stop_signal); }

// Out of signal context, at the start of a turn: what the loop holds, then the end.
[[noreturn]] void stop_main_process(const std::function<void()> &write_held)
{
    // The grace alarm keeps running: a log that cannot be written does not hold the stop up.
    if (write_held)
        write_held();
    exit_on_signal(stop_signal);
}

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : STOP_SIGNALS)
        sigaddset(&set, signal_number);
    sigaddset(&set, SIGALRM);
    return set;
}
} // namespace

// SIGHUP would end the process by default; with an empty handler it just interrupts a wait such as
// poll.
void on_hangup(int) {}

void exit_on_signal(int signal_number)
{
    char message[EXIT_PREFIX_SIZE + 16];
    memcpy(message, exit_prefix, exit_prefix_length);
    size_t length = exit_prefix_length;
    length += format_int(message + length, signal_number);
    message[length++] = ')';
    message[length++] = '\n';
    for (size_t done = 0; done < length;) {
        ssize_t n = write(STDERR_FILENO, message + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // _exit skips exit handlers and stdio flushing, which are not async-signal-safe.
    _exit(EXIT_ON_SIGNAL_STATUS);
}

void install_signal_handlers()
{
    prepare_exit_prefix(settings().program_name);
    install(SIGHUP, on_hangup);
    for (int signal_number : STOP_SIGNALS)
        install(signal_number, exit_on_signal);
    for (int signal_number : FAULT_SIGNALS)
        install(signal_number, exit_on_signal);
    install(SIGCHLD, SIG_DFL);
}

int attach_stop_requests(event_loop &loop, std::function<void()> write_held)
{
    stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0)
        return -1;
    stop_owner = getpid();
    // One stop handler at a time, and the alarm never in the middle of one.
    const sigset_t blocked = stop_set();
    install(SIGALRM, on_grace_over, &blocked);
    for (int signal_number : STOP_SIGNALS)
        install(signal_number, on_stop_signal, &blocked);
    // The byte only ends the wait; the request itself is the recorded signal.
    loop.watch(stop_fd, POLLIN, [](short) {
        uint64_t count = 0;
        const ssize_t got = read(stop_fd, &count, sizeof count);
        (void)got;
    });
    loop.before_wait([write_held = std::move(write_held)] {
        if (stop_signal != 0)
            stop_main_process(write_held);
        return -1;
    });
    return 0;
}

int open_signal_descriptor()
{
    if (signal_fd >= 0)
        return signal_fd;
    sigset_t set = read_set();
    // Blocked first: an unblocked signal would be delivered the normal way instead of waiting for
    // the descriptor.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return signal_fd;
}

pending_signals read_signal_descriptor(int fd)
{
    // Flags, not counts: a signal that is already pending is not queued again, so one child flag
    // may stand for several ended children.
    pending_signals got;
    signalfd_siginfo info[8];
    for (;;) {
        ssize_t n = read(fd, info, sizeof info);
        if (n < static_cast<ssize_t>(sizeof info[0]))
            break;
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; ++i) {
            if (info[i].ssi_signo == SIGHUP)
                got.hangup = true;
            else if (info[i].ssi_signo == SIGCHLD)
                got.child = true;
        }
        // A short read took everything there was: no second call to learn that.
        if (static_cast<size_t>(n) < sizeof info)
            break;
    }
    return got;
}
