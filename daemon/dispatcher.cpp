#include "dispatcher.h"

#include "addr.h"
#include "clients.h"
#include "clock.h"
#include "handler.h"
#include "host_memo.h"
#include "log.h"
#include "metrics.h"
#include "sender_log.h"
#include "settings.h"
#include "text.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>

namespace {
constexpr int64_t MS_PER_SECOND = 1000;

// The queue's entry names its request by address and id (request_queue::key_of).
uint32_t addr_of_entry(uint64_t entry) { return static_cast<uint32_t>(entry >> 8); }
int id_of_entry(uint64_t entry) { return static_cast<int>(entry & 0xff); }

// Everything the worker needs, and nothing more.
void fill_job(spawn_job &job, const request_record &request, const info_question &question, uint64_t entry)
{
    job.kind = job_kind::answer;
    job.entry = entry;
    job.received_ns = request.received_ns;
    job.client_addr = request.client_addr;
    job.client_port = request.client_port;
    job.id = request.id;
    job.address = question.address;
    memcpy(job.authenticator, request.authenticator, sizeof job.authenticator);
    memcpy(job.secret, request.secret, sizeof job.secret);
    copy_text(job.filter_name, sizeof job.filter_name, question.filter_name);
}

} // namespace

answer_route route_of(uint32_t ip_address)
{
    const bool download = ip_address == 0;
    switch (settings().mode) {
    case serve_mode::fork_per_request:
        return answer_route::worker;
    case serve_mode::single_process:
        return answer_route::main_process;
    case serve_mode::lists_in_main:
        return download ? answer_route::worker : answer_route::main_process;
    }
    return answer_route::worker;
}

dispatcher::dispatcher(const daemon_settings &settings, client_registry &clients)
    : queue_(settings.max_outstanding, static_cast<int64_t>(settings.child_timeout) * MS_PER_SECOND), clients_(clients)
{
}

// A message about another request than the datagram's being handled: never held with its.
void dispatcher::drop_entry(uint64_t entry, const char *why)
{
    sender_log_bypass unheld;
    dlog_error("dropping request for id %d from %s; %s\n", id_of_entry(entry),
               clients_.name_in_cache(addr_of_entry(entry)), why);
    count_request(request_outcome::fork_failed);
}

spawner_events dispatcher::queue_events()
{
    spawner_events events;
    events.started = [this](uint64_t entry, pid_t worker) { queue_.started(entry, worker); };
    events.not_started = [this](uint64_t entry, int error) {
        if (!queue_.not_started(entry))
            return;
        sender_log_bypass unheld;
        dlog_error("system error: fork failed with error %d for request %d from %s\n", error, id_of_entry(entry),
                   clients_.name_in_cache(addr_of_entry(entry)));
        count_request(request_outcome::fork_failed);
    };
    events.lost = [this](uint64_t entry) {
        if (queue_.not_started(entry))
            drop_entry(entry, "its worker spawner ended before the worker was forked");
    };
    events.ended = [this](pid_t worker) { queue_.ended(worker, monotonic_ms()); };
    events.spawner_ended = [](pid_t spawner) {
        sender_log_bypass unheld;
        dlog_error("system error: worker spawner %d ended; another is started\n", static_cast<int>(spawner));
    };
    events.start_failed = [](const std::string &error) {
        sender_log_bypass unheld;
        dlog_error("system error: could not start the worker spawner: %s\n", error.c_str());
    };
    return events;
}

int dispatch_request(serve_context &context, request_record *raw_request, int server_socket)
{
    request_ptr request(raw_request);
    if (!request)
        return 0;
    if (request->code != CODE_INFO_REQUEST) {
        // The sender may be anyone: its name only from what is known already, never from the resolver.
        dlog_error("unknown request type %d from %s ignored\n", request->code,
                   host_name_if_known(request->client_addr));
        count_request(request_outcome::unknown_code);
        return 0;
    }
    // Checked here, in the main process: a stranger or a malformed request is refused before it
    // takes a queue slot or a worker.
    info_question question;
    if (check_info_request(context, request.get(), question) != 0)
        return 0;
    // A registered client: its name is looked up in the background if the memo has none, so that
    // later messages show it; this request's show what is known now.
    // Timed by the receive batch's time of receipt, as the rest of its questions: no clock reading.
    refresh_host_name(request->client_addr, seconds_of_ns(request->received_ns));
    // Where a checked request is answered: the one place that decides.
    switch (route_of(question.address)) {
    case answer_route::worker:
        // Cleared once admitted: a duplicate or a request over the limit is limited per sender.
        context.requests.queue_request(std::move(request), question);
        break;
    case answer_route::main_process:
        sender_log_cleared();
        // With -w the downloads' workers are still timed by every info-request, as in fork mode,
        // though a list question takes no place in the queue.
        // What the spawners reported was read as the receive batch began.
        if (settings().mode != serve_mode::single_process)
            context.requests.expire_queue(ms_of_ns(request->received_ns), false);
        answer_info_request(context.lists, std::move(request), question, server_socket);
        break;
    }
    return 0;
}

void dispatcher::collect_ended_workers()
{
    // Without live or starting workers (most list questions with -w) there is nothing to read.
    if (spawners_ != nullptr && queue_.starting() + queue_.running() + queue_.abandoned() > 0)
        spawners_->read_reports();
}

void dispatcher::expire_queue(int64_t now_ms, bool collect_first)
{
    // What the spawners reported since the last turn is read first: a worker that is gone is never
    // called unresponsive, and its share is given back.
    if (collect_first)
        collect_ended_workers();
    unresponsive_.clear();
    queue_.expire(now_ms, unresponsive_);
    for (pid_t pid : unresponsive_) {
        {
            // About another request's worker: never held with this datagram's messages.
            sender_log_bypass unheld;
            dlog_error("sending SIGHUP signal to unresponsive child process %d\n", static_cast<int>(pid));
        }
        if (spawners_ != nullptr)
            spawners_->hang_up(pid);
    }
}

void dispatcher::queue_request(request_ptr request, const info_question &question)
{
    request_queue &q = queue_;
    // Workers that ended since the last turn give back their share before this one is judged
    // (expire_queue reads the spawners' reports).
    const int64_t now = monotonic_ms();
    expire_queue(now);

    request_queue::entry_id entry = 0;
    const request_queue::admission admission =
        q.admit(request->client_addr, request->client_port, request->id, now, entry);
    switch (admission.outcome) {
    case request_queue::verdict::duplicate:
        dlog_error("dropping duplicate request for id %d from %s\n", request->id,
                   clients_.name_in_cache(request->client_addr));
        count_request(request_outcome::duplicate);
        return;
    case request_queue::verdict::over_limit:
        dlog_error("dropping request for id %d from %s; %d requests already in queue\n", request->id,
                   clients_.name_in_cache(request->client_addr), admission.shown);
        count_request(request_outcome::over_limit);
        return;
    case request_queue::verdict::over_share:
        // The queue has room, but not for this client: its message says so, and the share it met.
        dlog_error("dropping request for id %d from %s; its share of %d requests already in queue\n", request->id,
                   clients_.name_in_cache(request->client_addr), admission.shown);
        count_request(request_outcome::over_limit);
        return;
    case request_queue::verdict::admitted:
        break;
    }

    // Admitted: its messages are a client's request's, never held back. A duplicate or a request
    // over the limit (anyone can put a client's address on a datagram) is limited per sender,
    // its dump with its reason.
    sender_log_cleared();
    spawn_job job{};
    fill_job(job, *request, question, entry);
    // The job is wiped by the hand-over, and the record (attributes, secret) as request goes out
    // of scope: only the spawner's copy goes on.
    if (spawners_ != nullptr && spawners_->hand_over(job))
        return;
    explicit_bzero(&job, sizeof job);
    q.not_started(entry);
    dlog_error("dropping request for id %d from %s; no worker spawner could take it\n", request->id,
               clients_.name_in_cache(request->client_addr));
    count_request(request_outcome::fork_failed);
}

void dispatcher::reap_workers()
{
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0)
            break;
        // A spawner, or a worker of one that ended (the main process is their subreaper); any other
        // child (the compile of the clients file) is its owner's.
        if (spawners_ != nullptr)
            spawners_->collected(pid);
    }
}
