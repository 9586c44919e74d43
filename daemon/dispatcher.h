// The dispatcher: where each checked request is answered, the main process's request queue, and
// the hand-over of a queued request to a spawner (worker_spawners.h), which forks its worker.
#pragma once

#include "answer.h"
#include "clients.h"
#include "packet.h"
#include "request_queue.h"
#include "serve_context.h"
#include "settings.h"
#include "worker_spawners.h"

#include <cstdint>
#include <sys/types.h>
#include <vector>

// Where a checked info-request is answered. Fork mode sends each one to a worker behind the
// queue; -s answers each in the main process; -w answers list questions (a dbm lookup, quick and
// most of the traffic) in the main process and sends only downloads, which wait on an access
// server, to workers.
enum class answer_route {
    main_process,
    worker,
};
answer_route route_of(uint32_t ip_address);

// Takes over the request: drops it, answers it in place (-s, and list questions with -w) or
// queues it and hands it to a spawner. Null is allowed.
int dispatch_request(serve_context &context, request_record *request, int server_socket);

// The main process's request queue and the spawners it hands admitted requests to.
//
//     dispatcher requests(settings(), clients);
//     worker_spawners spawners(loop, setup, requests.queue_events());
//     requests.use_spawners(&spawners);
class dispatcher {
  public:
    // The queue takes the settings' limit (-q) and time-out (-t); its messages name clients as
    // the registry has them.
    dispatcher(const daemon_settings &settings, client_registry &clients);
    dispatcher(const dispatcher &) = delete;
    dispatcher &operator=(const dispatcher &) = delete;

    // What the spawners' reports do to the queue, with their messages and counts.
    spawner_events queue_events();
    // The spawners the queue hands its requests to (null: none, every admitted request is dropped
    // with its message).
    void use_spawners(worker_spawners *spawners) { spawners_ = spawners; }

    // Expire, duplicate, limit, admit, hand over. The record is wiped and freed before this
    // returns; only the spawner's job, and then the worker, keep what the answer needs.
    void queue_request(request_ptr request, const info_question &question);

    // Purges the entries whose linger is over and sends SIGHUP to the workers older than -t. First
    // reads what the spawners reported, unless the caller has just done so (collect_ended_workers).
    void expire_queue(int64_t now_ms, bool collect_first = true);

    // Reads what the spawners reported (forks, ends), when the queue has workers starting or
    // alive. The receive loop calls it once a batch: the batch's list questions with -w then time
    // the downloads' workers without a read each.
    void collect_ended_workers();

    // Collects every ended child of the main process without waiting: a spawner (it is started
    // again), or a worker whose spawner ended before it. The main loop calls it when SIGCHLD has
    // come; it is never run in signal context.
    void reap_workers();

    request_queue &queue() { return queue_; }
    const request_queue &queue() const { return queue_; }

  private:
    void drop_entry(uint64_t entry, const char *why);

    request_queue queue_;
    client_registry &clients_;
    worker_spawners *spawners_ = nullptr;
    std::vector<pid_t> unresponsive_; // kept between expiries: no allocation a request
};
