// The dispatcher, the request queue of the main process and the reaper of worker processes.
#pragma once

#include "packet.h"

// An entry without a worker stays this long in the queue, counted from its time stamp.
inline constexpr unsigned LINGER_SECONDS = 5;

// Takes over the request: frees it, queues it or hands it to the handler. Null is allowed.
int dispatch_request(request_record *request, int server_socket);

// Main process only: purge, duplicate, unresponsive, limit, admit, fork.
int queue_request(request_record *request, int server_socket);

// Main process: entries in the queue and workers alive (abandoned ones among them).
void queue_counts(long &entries, long &workers);

// The SIGCHLD handler: collects ended workers and marks their entries finished.
void reap_children(int signal_number);
