// The daemon's signals, all in one place: the dispositions every process of it has, the main
// process's signal descriptor (SIGHUP and SIGCHLD read in the main loop), how an ending signal
// ends the main process (the stop path), and what a child of the main process resets.
//
// In signal context nothing runs but exit_on_signal's one write and _exit, and the stop request's
// record, byte and grace alarm (below). Everything else an ending signal causes is done by the main
// loop, out of signal context.
#pragma once

#include <functional>

class event_loop;

// Number given to exit_on_signal when the main loop's wait fails for another reason than a signal.
inline constexpr int WAIT_FAILURE_SIGNAL = 101;

// How long a stop request waits for a busy turn to end before the process ends without it.
//
// A turn of the main loop is short except where it answers in place what takes long: with -s a
// filter download waits on the access server (libkr waits up to 2 minutes for each reply, longer
// than a service manager waits before SIGKILL), and the first compile of the clients file may wait
// on the resolver. Blocking the ending signals during a turn, or taking them only in the wait,
// would leave such a stop to the turn's end; a timer armed each turn costs two system calls a turn
// on the path every question takes, and a repeating alarm cuts libkr's pauses short. So the first
// request starts one alarm, and nothing runs for it before that: a turn still busy this long after
// the request is ended in signal context like a fault (without the held-back counts, which only
// the loop writes).
inline constexpr unsigned STOP_GRACE_SECONDS = 2;

// SIGHUP in a worker: nothing to do; it only interrupts what the worker waits for. The main process
// reads SIGHUP from its signal descriptor instead (the clients file is compiled again).
void on_hangup(int signal_number);

// Writes "PROGRAM: exit on signal (N)\n" to standard error and ends the process with status 1.
// Async-signal-safe: the text up to the number is prepared by install_signal_handlers. The main
// loop ends through it too, once it has written what it holds.
[[noreturn]] void exit_on_signal(int signal_number);

// Prepares exit_on_signal's text with settings().program_name, then installs on_hangup, and
// exit_on_signal for the ending signals: SIGINT, SIGQUIT and SIGTERM, which a process is sent to
// stop it, and SIGILL, SIGTRAP, SIGABRT and SIGFPE, its own faults (those always end the process at
// once: after a fault nothing else of it can be trusted to run). SIGCHLD keeps its default action
// (the main loop collects workers through the descriptor below).
void install_signal_handlers();

// The main process's stop path, set up once its loop is built: from then on SIGINT, SIGQUIT and
// SIGTERM ask it to stop. Their handler records the first signal, writes a byte to a descriptor the
// loop watches (so that a wait ends at once, whenever the signal came) and starts the grace alarm
// (STOP_GRACE_SECONDS). The loop takes the request at the start of its next turn, before any other
// work of the turn: write_held() when given (the counts of held-back messages), then
// exit_on_signal. Register
// it before the loop's other before_wait hooks. 0, or -1 with errno set (the descriptor).
//
// In any other process (a child of the main process: the compiling process of the client cache;
// the spawner and its workers, whose handlers are their own) the handler ends that process at once, as before the stop
// path was set up, and never touches the main process's descriptor.
int attach_stop_requests(event_loop &loop, std::function<void()> write_held);

// Main process: blocks SIGHUP and SIGCHLD and returns a descriptor that reads them (signalfd), or
// -1 with errno set. The same descriptor on every later call.
int open_signal_descriptor();

// What the descriptor has delivered since the last call; it is left empty.
struct pending_signals {
    bool hangup = false;
    bool child = false;
};
pending_signals read_signal_descriptor(int fd);
