// The spawner: a small process of its own (the program orvand-spawner, started by the main process
// with exec) whose only work is to fork the workers that answer requests. The main process hands
// it each admitted request over the job socket (spawner_protocol.h) and learns from it each
// worker's pid and end; so the main process never forks a worker, and a fork copies the page
// tables of a small program rather than the daemon's.
//
// Its workers answer exactly as the main process's own workers did: answer_info_request with the
// request's fields and what the checks found, the reply on the daemon's UDP socket, the counters,
// the host names and the notes of unreadable lists in the memory the main process shares
// (shared_memory.h).
#pragma once

class kept_lists;

// Runs the spawner on the descriptors of spawner_protocol.h, with the settings already made: it
// prepares each list question's list in lists before the fork, and the worker answers from its
// copy of them. Returns when the main process has gone (the job socket reads end of file): 0; or
// when the spawner cannot go on: 1, after a message.
int run_spawner(kept_lists &lists);
