// Signal dispositions of the daemon, inherited by its workers, and the main process's signal
// descriptor: SIGHUP and SIGCHLD are read in the main loop, never handled in signal context.
#pragma once

// Number given to exit_on_signal when the main loop's wait fails for another reason than a signal.
inline constexpr int WAIT_FAILURE_SIGNAL = 101;

// SIGHUP in a worker: nothing to do; it only interrupts what the worker waits for. The main process
// reads SIGHUP from its signal descriptor instead (the clients file is compiled again).
void on_hangup(int signal_number);

// Writes "PROGRAM: exit on signal (N)\n" to standard error and ends the process with status 1.
// Async-signal-safe: the text up to the number is prepared by install_signal_handlers.
[[noreturn]] void exit_on_signal(int signal_number);

// Called with the signal that is to end the process, before exit_on_signal: true when the hook
// takes over the ending (the main loop ends at its next wait, after writing what it holds).
void set_exit_hook(bool (*hook)(int signal_number));

// Prepares exit_on_signal's text with settings().program_name, then installs on_hangup, and the
// ending handler (the exit hook, then exit_on_signal) for SIGINT, SIGQUIT, SIGILL, SIGTRAP,
// SIGABRT, SIGFPE and SIGTERM; SIGCHLD keeps its default action (the main loop collects workers
// through the descriptor below).
void install_signal_handlers();

// Main process: blocks SIGHUP and SIGCHLD and returns a descriptor that reads them (signalfd), or
// -1 with errno set. The same descriptor on every later call.
int open_signal_descriptor();

// What the descriptor has delivered since the last call; it is left empty.
struct pending_signals {
    bool hangup = false;
    bool child = false;
};
pending_signals read_signal_descriptor(int fd);

// In a worker, right after the fork: the main process's descriptor closed and the signals it reads
// unblocked, so that SIGHUP interrupts the worker's waits again.
void release_signal_descriptor();
