// The dispatcher, the request queue of the main process and the SIGCHLD reaper.
//
// The reaper runs as a signal handler and walks the queue, so the queue is only ever changed with
// SIGCHLD blocked; the two fields the reaper writes (worker pid, time stamp) are read and written
// through volatile accesses.
#include "queue.h"

#include "addr.h"
#include "clients.h"
#include "handler.h"
#include "host_memo.h"
#include "log.h"
#include "sender_log.h"
#include "settings.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int32_t NO_WORKER = -1;

// An entry's worker pid is its worker's process id while it runs, and the negated id once the
// worker has been sent SIGHUP and abandoned: an abandoned worker may live on, so its entry stays
// (catching duplicates and counting toward the limit) until the reaper has collected it. Process
// ids of children are above 1, so a negated one never reads as NO_WORKER.
bool is_running(int32_t pid) { return pid > 0; }
int32_t abandoned(int32_t pid) { return -pid; }
bool has_live_worker(int32_t pid) { return pid != NO_WORKER; }
constexpr int WORKER_EXIT_STATUS = 0;

// Oldest first. Main process only; a worker drops its copy.
request_record *request_queue = nullptr;

int32_t worker_pid(const request_record *entry) { return *static_cast<const volatile int32_t *>(&entry->worker_pid); }
uint32_t time_stamp(const request_record *entry) { return *static_cast<const volatile uint32_t *>(&entry->time_stamp); }
void set_worker_pid(request_record *entry, int32_t pid) { *static_cast<volatile int32_t *>(&entry->worker_pid) = pid; }
void set_time_stamp(request_record *entry, uint32_t when)
{
    *static_cast<volatile uint32_t *>(&entry->time_stamp) = when;
}

// clock_gettime, unlike time, is on the list of calls a signal handler may make.
uint32_t now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

// Holds SIGCHLD back for as long as it lives, so that the reaper never sees the queue half changed
// and never collects a worker before its pid is in the queue.
class sigchld_blocker {
  public:
    sigchld_blocker()
    {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &saved_);
    }
    ~sigchld_blocker() { restore(); }
    sigchld_blocker(const sigchld_blocker &) = delete;
    sigchld_blocker &operator=(const sigchld_blocker &) = delete;
    void restore() const { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

  private:
    sigset_t saved_;
};

[[noreturn]] void run_worker(request_record *request, int server_socket, const sigchld_blocker &blocker)
{
    // The queue belongs to the main process; this copy's entries (the request among them) must
    // not be walked by a reaper here once the handler has freed the request.
    request_queue = nullptr;
    blocker.restore();
    answer_info_request(request, server_socket);
    // _exit, not exit: the worker shares stdio buffers and atexit work with the main process's
    // image and must not flush or run them a second time.
    _exit(WORKER_EXIT_STATUS);
}
} // namespace

int dispatch_request(request_record *request, int server_socket)
{
    if (request == nullptr)
        return 0;
    if (request->code != CODE_INFO_REQUEST) {
        // The sender may be anyone: its name only from what is known already, never from the resolver.
        dlog_error("unknown request type %d from %s ignored\n", request->code, known_host_name(request->client_addr));
        free_request(request);
        return 0;
    }
    // Checked here, in the main process: a stranger or a malformed request is refused before it
    // takes a queue slot or a worker.
    if (check_info_request(request) != 0) {
        free_request(request);
        return 0;
    }
    if (settings().fork_workers) {
        queue_request(request, server_socket);
    } else {
        sender_log_cleared();
        answer_info_request(request, server_socket);
    }
    return 0;
}

int queue_request(request_record *request, int server_socket)
{
    sigchld_blocker blocker;
    const uint32_t now = now_seconds();
    const uint32_t child_timeout = static_cast<uint32_t>(settings().child_timeout);
    int count = 0;

    request_record *previous = nullptr;
    for (request_record *entry = request_queue; entry != nullptr;) {
        request_record *following = entry->next;
        if (!has_live_worker(worker_pid(entry)) && now >= time_stamp(entry) + LINGER_SECONDS) {
            if (previous == nullptr)
                request_queue = following;
            else
                previous->next = following;
            free_request(entry);
            entry = following;
            continue;
        }
        if (entry->client_addr == request->client_addr && entry->id == request->id) {
            dlog_error("dropping duplicate request for id %d from %s\n", request->id,
                       client_name(request->client_addr));
            free_request(request);
            return 0;
        }
        int32_t pid = worker_pid(entry);
        if (is_running(pid) && now >= time_stamp(entry) + child_timeout) {
            {
                // About another request's worker: never held with this datagram's messages.
                sender_log_bypass unheld;
                dlog_error("sending SIGHUP signal to unresponsive child process %d\n", pid);
            }
            set_worker_pid(entry, abandoned(pid));
            kill(pid, SIGHUP);
        }
        ++count;
        previous = entry;
        entry = following;
    }

    if (count > settings().max_outstanding) {
        dlog_error("dropping request for id %d from %s; %d requests already in queue\n", request->id,
                   client_name(request->client_addr), count - 1);
        free_request(request);
        return 0;
    }

    // Admitted: its messages are a client's request's, never held back. A duplicate or a request
    // over the limit (anyone can put a client's address on a datagram) is limited per sender,
    // its dump with its reason.
    sender_log_cleared();
    request->next = nullptr;
    set_worker_pid(request, NO_WORKER);
    set_time_stamp(request, now);
    if (previous == nullptr)
        request_queue = request;
    else
        previous->next = request;

    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        dlog_error("system error: fork failed with error %d for request %d from %s\n", error, request->id,
                   client_name(request->client_addr));
        return 0;
    }
    if (pid == 0)
        run_worker(request, server_socket, blocker);
    set_worker_pid(request, pid);
    return 0;
}

void reap_children(int)
{
    const int saved_errno = errno;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        // Put the handler back the way it was installed, in case the system reset it.
        struct sigaction action;
        if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler != reap_children) {
            action.sa_handler = reap_children;
            sigaction(SIGCHLD, &action, nullptr);
        }
        if (pid <= 0)
            break;
        for (request_record *entry = request_queue; entry != nullptr; entry = entry->next) {
            int32_t entry_pid = worker_pid(entry);
            if (entry_pid == pid || entry_pid == abandoned(pid)) {
                // The time stamp first: an entry seen without a worker has its end time already.
                set_time_stamp(entry, now_seconds());
                set_worker_pid(entry, NO_WORKER);
                break;
            }
        }
    }
    errno = saved_errno;
}
