// The build's real spawner (orvand-spawner) started for a test that drives the daemon's
// functions in its own process, as main's serve step starts it:
//
//     event_loop loop;
//     client_registry clients(nullptr, nullptr, nullptr);
//     dispatcher requests(settings(), clients);
//     kept_lists lists;                                             // outlives the spawners
//     test_spawners spawners(loop, lists, requests, server_socket); // shares the pages, starts, installs
//     requests.queue_request(...);                                  // handed over to the spawner
//     spawners.run_until([&] { return requests.queue().running() == 0; });
#pragma once

#include "dispatcher.h"
#include "event_loop.h"
#include "worker_spawners.h"

#include <chrono>
#include <functional>
#include <memory>

// The program file of the spawner this build made.
const char *test_spawner_program();

class kept_lists;

class test_spawners {
  public:
    // Shares the counters, the host name memo and the notes of unreadable lists of lists (as main
    // does), starts count spawners with the dispatcher's events and gives them to it until the end.
    // Fails the test (a fatal assertion is not possible in a constructor: started() tells).
    test_spawners(event_loop &loop, kept_lists &lists, dispatcher &requests, int server_socket, unsigned count = 1);
    // Spawners with events of the test's own, given to no dispatcher.
    test_spawners(event_loop &loop, kept_lists &lists, int server_socket, spawner_events events, unsigned count = 1);
    ~test_spawners();

    bool started() const { return started_; }
    const std::string &error() const { return error_; }
    worker_spawners &get() { return *spawners_; }

    // Turns the loop (reading the spawners' reports) until done() or the time is over.
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    event_loop &loop_;
    dispatcher *requests_ = nullptr;
    std::unique_ptr<worker_spawners> spawners_;
    bool started_ = false;
    std::string error_;
};
