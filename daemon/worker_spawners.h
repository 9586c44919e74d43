// The main process's side of the spawners (spawner.h): it starts them, hands each admitted
// request to one, reads what they report, sends SIGHUP to an overdue worker through the spawner
// that forked it, and starts another when one ends. It knows nothing of the queue: what the
// reports say is handed to the callbacks the dispatcher gives.
//
//     worker_spawners spawners(loop, setup, events);
//     if (!spawners.start(error)) ...              // at start-up: each one started, its hello read
//     if (!spawners.hand_over(job)) ...            // the job is wiped whatever the outcome
//     spawners.hang_up(pid);
#pragma once

#include "spawner_protocol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class event_loop;
class kept_lists;

// What the spawners are started with.
struct spawner_setup {
    std::string program;    // the spawner's program file
    unsigned count = 1;     // spawners at once
    int server_socket = -1; // the UDP socket the workers reply on
    // The shared memory files (shared_memory.h).
    int metrics_page = -1;
    int host_names = -1;
    int list_errors = -1;
    std::vector<std::string> arguments; // after the program: --program NAME --dir DIRECTORY ...
};

// What the reports mean to the caller.
struct spawner_events {
    std::function<void(uint64_t entry, pid_t worker)> started;
    std::function<void(uint64_t entry, int error)> not_started; // the fork failed (errno)
    std::function<void(uint64_t entry)> lost;                   // its spawner ended before the fork
    std::function<void(pid_t worker)> ended;
    // A spawner ended (its pid), or could not be started again (the reason).
    std::function<void(pid_t spawner)> spawner_ended;
    std::function<void(const std::string &error)> start_failed;
};

// The setup of this daemon's spawners, from its settings: the shared pages moved into their memory
// files (metrics_share must have run; the notes of unreadable lists are those of lists, which must
// outlive the spawners), the UDP socket, the arguments the workers' settings come from.
spawner_setup spawner_setup_from_settings(const std::string &program, unsigned count, kept_lists &lists);

// The program file of the spawner for the daemon running from daemon_path: beside it, at the same
// place relative to it as the installed programs are.
std::string spawner_program_for(const std::string &daemon_path);

// How many spawners this machine wants: two where three or more processors serve the daemon, one
// otherwise (one processor is the main process's).
unsigned spawners_for_this_machine();

class worker_spawners {
  public:
    worker_spawners(event_loop &loop, spawner_setup setup, spawner_events events);
    ~worker_spawners();
    worker_spawners(const worker_spawners &) = delete;
    worker_spawners &operator=(const worker_spawners &) = delete;

    // Starts every spawner and waits for each one's hello (a few seconds at most). False, with the
    // reason, when one cannot be started or speaks another protocol.
    bool start(std::string &error);

    // Hands the answer job to a spawner, the next in turn that has room. False when none could take
    // it (none running, every job socket full): the request is the caller's to drop. The job is
    // wiped in either case.
    bool hand_over(spawn_job &job);

    // Sends SIGHUP to the worker: through its spawner, which checks that the worker is its own and
    // not yet collected; a worker whose spawner has ended is the main process's own child now (a
    // subreaper), and is signalled directly.
    void hang_up(pid_t worker);

    // Reads every report waiting, from every spawner. The dispatcher calls it before it judges the
    // queue's time-outs, so that a worker that has ended is never called unresponsive.
    void read_reports();

    // The main process collected pid: true when it was a spawner (its end is handled) or a worker
    // of a spawner that had ended (its end is reported through events.ended).
    bool collected(pid_t pid);

    // Entries handed over and not yet reported started or not.
    size_t pending() const;

  private:
    struct slot {
        pid_t pid = 0;      // until collected
        pid_t last_pid = 0; // for the message of its end
        int fd = -1;
        bool greeted = false;
        int64_t started_ms = 0;
        int64_t restart_delay_ms = 0;
        uint64_t restart_timer = 0;
        std::unordered_set<uint64_t> pending;
    };

    bool launch(slot &s, std::string &error);
    bool await_hello(slot &s, std::string &error);
    void on_readable(size_t index);
    void handle(size_t index, const spawner_report &report);
    void lose(size_t index);
    void schedule_restart(size_t index);

    event_loop &loop_;
    spawner_setup setup_;
    spawner_events events_;
    std::vector<slot> slots_;
    size_t next_ = 0;
    // Each live worker's spawner (its slot), or ORPHANED once that spawner has ended.
    std::unordered_map<pid_t, size_t> owner_;
};
