/*
 * Starts real spawner processes for one test and turns the event loop that reads their reports.
 * The constructor taking a dispatcher delegates to the one taking events, which sets up the shared
 * state before the start; the dispatcher gets the spawners only if that start succeeded. The
 * destructor goes the other way: it takes them from the dispatcher, destroys their manager, then
 * reaps the processes.
 */
#include "test_spawners.h"

#include "clock.h"
#include "dispatcher.h"
#include "host_memo.h"
#include "lists.h"
#include "metrics.h"
#include "proc_watch.h"
#include "settings.h"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <chrono>

const char *test_spawner_program() { return ORVAND_SPAWNER_PROGRAM; }

test_spawners::test_spawners(event_loop &loop, kept_lists &lists, dispatcher &requests, int server_socket,
                             unsigned count)
    : test_spawners(loop, lists, server_socket, requests.queue_events(), count)
{
    if (started_) {
        requests_ = &requests;
        requests.use_spawners(spawners_.get());
    }
}

test_spawners::test_spawners(event_loop &loop, kept_lists &lists, int server_socket, spawner_events events,
                             unsigned count)
    : loop_(loop)
{
    metrics_share();
    init_host_name_memo();
    spawner_setup setup = spawner_setup_from_settings(test_spawner_program(), count, lists);
    setup.server_socket = server_socket;
    spawners_ = std::make_unique<worker_spawners>(loop, std::move(setup), std::move(events));
    started_ = spawners_->start(error_);
}

test_spawners::~test_spawners()
{
    if (requests_ != nullptr)
        requests_->use_spawners(nullptr);
    // The pids are listed before the reset destroys the object that manages these processes; the
    // loop below needs them for waitpid.
    const std::vector<int> spawners = spawners_of(getpid());
    spawners_.reset();
    // Each reads the end of its job socket and ends; collected here, so that the next test of
    // this process finds none of them.
    for (int pid : spawners) {
        // Each pid gets five seconds of its own before SIGKILL. waitpid returns 0 only while the
        // child still runs, so the -1 for one already collected ends the loop too.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

bool test_spawners::run_until(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        loop_.add_timer(monotonic_ms() + 10, [] {}); // a bound on the wait: done() is asked again soon
        if (loop_.run_once() != 0)
            return false;
    }
    return true;
}
