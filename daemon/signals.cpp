/*
 * Handles signals in two ways. Those that end the process run a handler that asks the exit hook
 * first, then writes a line to standard error and exits. SIGHUP and SIGCHLD are blocked and read
 * from a descriptor once open_signal_descriptor has succeeded, until release_signal_descriptor
 * undoes that. install_signal_handlers has to run after the settings have the program name, since
 * it builds the prefix that the handler prints.
 */
#include "signals.h"

#include "settings.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
constexpr int EXIT_ON_SIGNAL_STATUS = 1;
constexpr size_t EXIT_PREFIX_SIZE = 4096;
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGTERM};
constexpr int READ_SIGNALS[] = {SIGHUP, SIGCHLD};

// "PROGRAM: exit on signal (", written once at start-up and only read in the handler.
char exit_prefix[EXIT_PREFIX_SIZE];
size_t exit_prefix_length;

// The main process's signal descriptor, -1 until opened (and in a worker).
int signal_fd = -1;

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

void install(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // A worker's calls carry on after a handler; the waits that must see a signal (poll) never
    // restart.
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
// Returns true to keep the process running. It is called inside the handler, so it must be
// async-signal-safe.
bool (*exit_hook)(int) = nullptr;

void on_ending_signal(int signal_number)
{
    if (exit_hook != nullptr && exit_hook(signal_number))
        return;
    exit_on_signal(signal_number);
}
} // namespace

// SIGHUP would end the process by default; with an empty handler it just interrupts a wait such as
// poll.
void on_hangup(int) {}

void set_exit_hook(bool (*hook)(int)) { exit_hook = hook; }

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
    for (int signal_number : ENDING_SIGNALS)
        install(signal_number, on_ending_signal);
    // An ignored SIGCHLD can be inherited through exec, and the kernel would then discard the
    // children's exit statuses.
    install(SIGCHLD, SIG_DFL);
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

void release_signal_descriptor()
{
    if (signal_fd < 0)
        return;
    close(signal_fd);
    signal_fd = -1;
    // The blocked mask is inherited at fork, so a worker has to unblock SIGHUP before one can
    // reach its handler.
    sigset_t set = read_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
