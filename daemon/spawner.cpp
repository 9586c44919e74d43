#include "spawner.h"

#include "answer.h"
#include "dontfork_arena.h"
#include "log.h"
#include "spawner_protocol.h"

#include "config/dbm.h"
#include "lists.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

namespace {
constexpr int WORKER_EXIT_STATUS = 0;
constexpr const char *WORKER_PROGRAM_NAME = "orvand-worker";
// Jobs taken from the socket before the reports of them go out: a burst is forked and reported
// with a message or two, and a lone job is reported at once.
constexpr size_t JOBS_PER_TURN = REPORTS_PER_MESSAGE / 2;
constexpr size_t WORKERS_RESERVED = 4096;

// Reports gathered during a turn and sent at its end (or when full).
class report_batch {
  public:
    explicit report_batch(int fd) : fd_(fd) {}
    void add(report_kind kind, int32_t worker, uint64_t entry, int32_t value)
    {
        if (count_ == REPORTS_PER_MESSAGE)
            send();
        reports_[count_++] = spawner_report{kind, worker, entry, value, 0};
    }
    // False when the main process is gone.
    bool send()
    {
        if (count_ == 0)
            return true;
        const size_t length = count_ * sizeof reports_[0];
        count_ = 0;
        for (;;) {
            // Blocking: the main process reads its end every turn, and a report is never dropped
            // (an entry whose worker's end is lost would hold its place for good).
            const ssize_t sent = ::send(fd_, reports_, length, MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(length))
                return true;
            if (sent < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

  private:
    int fd_;
    spawner_report reports_[REPORTS_PER_MESSAGE];
    size_t count_ = 0;
};

// In the new worker: the spawner's descriptors closed and its signals given back, so that SIGHUP
// interrupts the worker's waits; then the answer, as a worker of the main process gave it, from
// the worker's copy of the spawner's lists.
[[noreturn]] void run_worker(kept_lists &lists, const spawn_job &job, int signals, sigset_t blocked)
{
    // Told from the spawner in ps and top (its command line stays the spawner's).
    prctl(PR_SET_NAME, WORKER_PROGRAM_NAME, 0, 0, 0);
    close(SPAWNER_JOB_FD);
    close(signals);
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    // The worker stays in the spawner's check round, which began after its job came: the list the
    // spawner checked for it then is the file in place for its question (as for every question of
    // a receive batch with -s), and the worker need not look at the file again.
    auto *record = static_cast<request_record *>(calloc(1, sizeof(request_record)));
    if (record == nullptr) {
        dlog_error("system error: no memory for request %d\n", job.id);
        _exit(WORKER_EXIT_STATUS);
    }
    record->client_addr = job.client_addr;
    record->client_port = job.client_port;
    record->id = job.id;
    record->code = CODE_INFO_REQUEST;
    memcpy(record->authenticator, job.authenticator, sizeof record->authenticator);
    memcpy(record->secret, job.secret, sizeof record->secret);
    record->received_ns = job.received_ns;
    info_question question;
    question.filter_name = job.filter_name;
    question.address = job.address;
    answer_info_request(lists, request_ptr(record), question, SPAWNER_SERVER_FD);
    // _exit, not exit: no stdio buffers or atexit work of the spawner's run a second time.
    _exit(WORKER_EXIT_STATUS);
}

class spawner {
  public:
    spawner(kept_lists &lists, int signals, const sigset_t &blocked)
        : lists_(lists), signals_(signals), blocked_(blocked), reports_(SPAWNER_JOB_FD)
    {
        // Room for every worker a long queue may hold, so that the table never grows in the loop.
        workers_.reserve(WORKERS_RESERVED);
    }

    int run()
    {
        if (!hello_sent())
            return 0;
        watched_[0] = pollfd{SPAWNER_JOB_FD, POLLIN, 0};
        watched_[1] = pollfd{signals_, POLLIN, 0};
        for (;;) {
            if (poll(watched_, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                dlog_error("system error: worker spawner: poll failed: %s\n", strerror(errno));
                return 1;
            }
            if (watched_[1].revents != 0)
                collect_workers();
            if (watched_[0].revents != 0 && !take_jobs()) {
                reports_.send();
                return 0;
            }
            if (!reports_.send())
                return 0;
        }
    }

  private:
    bool hello_sent()
    {
        // hello's last field carries the report's size (spawner_report::reserved).
        spawner_report hello{report_kind::hello, static_cast<int32_t>(getpid()), sizeof(spawn_job),
                             static_cast<int32_t>(SPAWNER_PROTOCOL), static_cast<uint32_t>(sizeof(spawner_report))};
        return ::send(SPAWNER_JOB_FD, &hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello);
    }

    void collect_workers()
    {
        while (read(signals_, signal_info_, sizeof signal_info_) > 0) {
        }
        for (;;) {
            const pid_t pid = waitpid(-1, nullptr, WNOHANG);
            if (pid <= 0)
                break;
            if (workers_.erase(pid) != 0)
                reports_.add(report_kind::ended, pid, 0, 0);
        }
    }

    // False when the main process has gone.
    bool take_jobs()
    {
        for (size_t i = 0; i < JOBS_PER_TURN; ++i) {
            parts_[i] = iovec{received_[i], sizeof received_[i]};
            messages_[i].msg_hdr = msghdr{};
            messages_[i].msg_hdr.msg_iov = &parts_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        int taken = 0;
        do
            taken = recvmmsg(SPAWNER_JOB_FD, messages_, JOBS_PER_TURN, MSG_DONTWAIT, nullptr);
        while (taken < 0 && errno == EINTR);
        if (taken < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (taken == 0 || messages_[0].msg_len == 0)
            return false; // the main process has gone: its end of the socket is closed
        // One check round of the lists kept open for all the jobs taken now, as the main process
        // makes one for a receive batch.
        dbm_begin_check_round();
        for (int i = 0; i < taken; ++i) {
            const size_t length = messages_[i].msg_len;
            if (length == 0)
                continue;
            if (!read_job(received_[i], length, job_)) {
                dlog_error("system error: worker spawner: a job of %zu bytes that is none ignored\n", length);
            } else if (job_.kind == job_kind::hangup) {
                // Only a worker of its own, not yet collected: its pid cannot have been reused.
                if (workers_.count(job_.worker) != 0)
                    kill(job_.worker, SIGHUP);
            } else {
                start_worker(job_);
            }
            explicit_bzero(&job_, sizeof job_);
            explicit_bzero(received_[i], length);
        }
        dbm_end_check_round();
        return true;
    }

    void start_worker(const spawn_job &held)
    {
        // The list opened (or checked) here once, so that the worker reads through the copy it
        // inherits rather than opening it itself. The main process has refused a list that does
        // not open already; one that stopped opening since is the worker's to report.
        if (held.address != 0)
            lists_.prepare(held.filter_name);
        // The worker inherits the stack, not this object's memory: what it needs is copied there
        // (the lists themselves are not in this object's memory).
        spawn_job job = held;
        kept_lists *const lists = &lists_;
        const int signals = signals_;
        const sigset_t blocked = blocked_;
        const pid_t pid = fork();
        if (pid == 0)
            run_worker(*lists, job, signals, blocked);
        const uint64_t entry = job.entry;
        explicit_bzero(&job, sizeof job);
        if (pid < 0) {
            reports_.add(report_kind::not_started, 0, entry, errno);
            return;
        }
        workers_.insert(pid);
        reports_.add(report_kind::started, pid, entry, 0);
    }

    kept_lists &lists_; // the spawner's own, outside this object
    int signals_;
    sigset_t blocked_;
    report_batch reports_;
    // Forked and not yet collected: the only pids a hangup may be sent to.
    std::unordered_set<pid_t, std::hash<pid_t>, std::equal_to<pid_t>, dontfork_allocator<pid_t>> workers_;
    // The jobs of one turn as they came.
    alignas(spawn_job) unsigned char received_[JOBS_PER_TURN][sizeof(spawn_job) + 1];
    iovec parts_[JOBS_PER_TURN];
    mmsghdr messages_[JOBS_PER_TURN];
    spawn_job job_;
    signalfd_siginfo signal_info_[8];
    pollfd watched_[2];
};
} // namespace

int run_spawner(kept_lists &lists)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
        dlog_error("system error: worker spawner: %s\n", strerror(errno));
        return 1;
    }
    const int signals = signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        dlog_error("system error: worker spawner: signal descriptor: %s\n", strerror(errno));
        return 1;
    }
    // The spawner's own state lives where its workers do not inherit it (dontfork_arena.h): a
    // fork then neither copies nor write-protects it, and the spawner's writes to it after each fork
    // cost no copy-on-write fault.
    void *memory = dontfork_allocate(sizeof(spawner));
    if (memory == nullptr) {
        dlog_error("system error: worker spawner: no memory\n");
        return 1;
    }
    auto *process = new (memory) spawner(lists, signals, blocked);
    const int result = process->run();
    process->~spawner();
    dontfork_release(memory, sizeof(spawner));
    return result;
}
