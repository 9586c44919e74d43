// The dispatcher, the main process's request queue and its workers.
#pragma once

#include "handler.h"
#include "packet.h"
#include "request_queue.h"

// Takes over the request: drops it, answers it in place (-s, and list questions with -w) or
// queues it and forks its worker. Null is allowed.
int dispatch_request(request_record *request, int server_socket);

// Main process only: expire, duplicate, limit, admit, fork. The record is freed before this
// returns; only the worker keeps a copy.
void queue_request(request_ptr request, const info_question &question, int server_socket);

// Purges the entries whose linger is over and sends SIGHUP to the workers older than -t. First
// collects the workers that have ended, unless the caller has just done so (collect_ended_workers).
void expire_queue(int64_t now_ms, bool collect_first = true);

// Collects the workers that have ended, when there are live ones. The receive loop calls it once
// a batch: the batch's list questions with -w then time the workers without a wait call each.
void collect_ended_workers();

// Collects every ended worker without waiting and starts the linger of its entry. The main loop
// calls it when SIGCHLD has come; it is never run in signal context.
void reap_workers();

// The queue of this process, made with the settings of the first use.
request_queue &the_request_queue();
// Forgets the queue, so that the next use takes the settings again (tests).
void reset_request_queue();
