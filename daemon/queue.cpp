#include "queue.h"

#include "addr.h"
#include "clients.h"
#include "clock.h"
#include "config/dbm.h"
#include "host_memo.h"
#include "log.h"
#include "metrics.h"
#include "reply.h"
#include "resolver.h"
#include "sender_log.h"
#include "settings.h"
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int WORKER_EXIT_STATUS = 0;
constexpr int64_t MS_PER_SECOND = 1000;

std::optional<request_queue> queue;

[[noreturn]] void run_worker(request_ptr request, const info_question &question, int server_socket)
{
    release_signal_descriptor();
    release_resolver_in_worker();
    // The parent's batch is not the worker's: it checks its list itself and sends its reply at once.
    drop_reply_batch();
    dbm_end_check_round();
    answer_info_request(std::move(request), question, server_socket);
    // _exit, not exit: the worker shares stdio buffers and atexit work with the main process's
    // image and must not flush or run them a second time.
    _exit(WORKER_EXIT_STATUS);
}
} // namespace

request_queue &the_request_queue()
{
    if (!queue)
        queue.emplace(settings().max_outstanding, static_cast<int64_t>(settings().child_timeout) * MS_PER_SECOND);
    return *queue;
}

void reset_request_queue() { queue.reset(); }

int dispatch_request(request_record *raw_request, int server_socket)
{
    request_ptr request(raw_request);
    if (!request)
        return 0;
    if (request->code != CODE_INFO_REQUEST) {
        // The sender may be anyone: its name only from what is known already, never from the resolver.
        dlog_error("unknown request type %d from %s ignored\n", request->code, known_host_name(request->client_addr));
        count_request(request_outcome::unknown_code);
        return 0;
    }
    // Checked here, in the main process: a stranger or a malformed request is refused before it
    // takes a queue slot or a worker.
    info_question question;
    if (check_info_request(request.get(), question) != 0)
        return 0;
    // A registered client: its name is looked up in the background if the memo has none, so that
    // later messages show it; this request's show what is known now.
    refresh_host_name(request->client_addr);
    // Where a checked request is answered: the one place that decides.
    switch (route_of(question.address)) {
    case answer_route::worker:
        // Cleared once admitted: a duplicate or a request over the limit is limited per sender.
        queue_request(std::move(request), question, server_socket);
        break;
    case answer_route::main_process:
        sender_log_cleared();
        // With -w the downloads' workers are still timed by every info-request, as in fork mode,
        // though a list question takes no place in the queue.
        // The workers that ended were collected as the receive batch began.
        if (settings().fork_workers)
            expire_queue(monotonic_ms(), false);
        answer_info_request(std::move(request), question, server_socket);
        break;
    }
    return 0;
}

void collect_ended_workers()
{
    // Without live workers (most list questions with -w) there is nothing to collect.
    request_queue &q = the_request_queue();
    if (q.running() + q.abandoned() > 0)
        reap_workers();
}

void expire_queue(int64_t now_ms, bool collect_first)
{
    // Workers that ended since the signal descriptor was last read (during this receive batch)
    // are collected first: a worker that is gone is never called unresponsive, and its share is
    // given back.
    request_queue &q = the_request_queue();
    if (collect_first)
        collect_ended_workers();
    static std::vector<pid_t> unresponsive;
    unresponsive.clear();
    q.expire(now_ms, unresponsive);
    for (pid_t pid : unresponsive) {
        {
            // About another request's worker: never held with this datagram's messages.
            sender_log_bypass unheld;
            dlog_error("sending SIGHUP signal to unresponsive child process %d\n", static_cast<int>(pid));
        }
        kill(pid, SIGHUP);
    }
}

void queue_request(request_ptr request, const info_question &question, int server_socket)
{
    request_queue &q = the_request_queue();
    // Workers that ended since the last turn give back their share before this one is judged
    // (expire_queue collects them).
    const int64_t now = monotonic_ms();
    expire_queue(now);

    request_queue::entry_id entry = 0;
    const request_queue::admission admission =
        q.admit(request->client_addr, request->client_port, request->id, now, entry);
    switch (admission.outcome) {
    case request_queue::verdict::duplicate:
        dlog_error("dropping duplicate request for id %d from %s\n", request->id, client_name(request->client_addr));
        count_request(request_outcome::duplicate);
        return;
    case request_queue::verdict::over_limit:
        dlog_error("dropping request for id %d from %s; %d requests already in queue\n", request->id,
                   client_name(request->client_addr), admission.shown);
        count_request(request_outcome::over_limit);
        return;
    case request_queue::verdict::over_share:
        // The queue has room, but not for this client: its message says so, and the share it met.
        dlog_error("dropping request for id %d from %s; its share of %d requests already in queue\n", request->id,
                   client_name(request->client_addr), admission.shown);
        count_request(request_outcome::over_limit);
        return;
    case request_queue::verdict::admitted:
        break;
    }

    // Admitted: its messages are a client's request's, never held back. A duplicate or a request
    // over the limit (anyone can put a client's address on a datagram) is limited per sender,
    // its dump with its reason.
    sender_log_cleared();
    pid_t pid = fork();
    if (pid == 0)
        run_worker(std::move(request), question, server_socket);
    if (pid < 0) {
        int error = errno;
        dlog_error("system error: fork failed with error %d for request %d from %s\n", error, request->id,
                   client_name(request->client_addr));
        q.not_started(entry);
        count_request(request_outcome::fork_failed);
        return;
    }
    q.started(entry, pid);
    // The record (attributes, secret) is freed here as request goes out of scope: the worker has
    // its own copy.
}

void reap_workers()
{
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0)
            break;
        if (queue)
            queue->ended(pid, monotonic_ms());
    }
}
