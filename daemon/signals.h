// Signal dispositions of the daemon, inherited by its workers.
#pragma once

// Number given to exit_on_signal when the main loop's wait fails for another reason than a signal.
inline constexpr int WAIT_FAILURE_SIGNAL = 101;

// SIGHUP: interrupts a wait, which makes the main loop refresh the client cache at once, and marks
// the clients file to be compiled again.
void on_hangup(int signal_number);

// Writes "PROGRAM: exit on signal (N)\n" to standard error and ends the process with status 1.
// Async-signal-safe: the text up to the number is prepared by install_signal_handlers.
[[noreturn]] void exit_on_signal(int signal_number);

// Called with the signal that is to end the process, before exit_on_signal: true when the hook
// takes over the ending (the main loop ends at its next wait, after writing what it holds).
void set_exit_hook(bool (*hook)(int signal_number));

// Prepares exit_on_signal's text with settings().program_name, then installs on_hangup,
// exit_on_signal for SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE and SIGTERM, and
// reap_children for SIGCHLD.
void install_signal_handlers();
