#include "worker_spawners.h"

#include "clock.h"
#include "event_loop.h"
#include "host_memo.h"
#include "lists.h"
#include "metrics.h"
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

namespace {
// A spawner must say hello within this time of its start at start-up.
constexpr int HELLO_WAIT_MS = 5000;
// The shortest time between two starts of one spawner, doubled after each start that came to
// nothing, up to the longest.
constexpr int64_t RESTART_DELAY_MS = 1000;
constexpr int64_t LONGEST_RESTART_DELAY_MS = 60 * 1000;
// The job socket's send buffer asked for: room for every place of a long queue. The kernel may
// give less; a job that finds no room is dropped with its message, never lost silently.
constexpr int JOB_SOCKET_BUFFER = 1 << 20;
// Descriptors handed to a spawner are first moved at or above this one, so that placing them at
// 3 to 7 never overwrites one another.
constexpr int HANDED_OVER_FLOOR = 64;
constexpr size_t ORPHANED = SIZE_MAX;

// Owns the descriptors duplicated for a spawner's start.
class handed_over {
  public:
    ~handed_over()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    // A close-on-exec copy of fd above the floor; -1 when fd is -1 or cannot be copied.
    int copy(int fd)
    {
        const int copied = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, HANDED_OVER_FLOOR);
        fds_.push_back(copied);
        return copied;
    }

  private:
    std::vector<int> fds_;
};

std::string dirname_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

spawner_setup spawner_setup_from_settings(const std::string &program, unsigned count, kept_lists &lists)
{
    spawner_setup setup;
    setup.program = program;
    setup.count = count;
    setup.server_socket = settings().server_socket;
    setup.metrics_page = metrics_page_descriptor();
    setup.host_names = share_host_name_memo();
    setup.list_errors = lists.share_error_notes();
    setup.arguments = {"--program", settings().program_name, "--dir", settings().filter_dir};
    if (settings().log_file != nullptr)
        setup.arguments.insert(setup.arguments.end(), {"--log", settings().log_file});
    if (settings().debug_mode)
        setup.arguments.push_back("--debug");
    return setup;
}

std::string spawner_program_for(const std::string &daemon_path)
{
    return dirname_of(daemon_path) + "/" + ORVAND_SPAWNER_RELATIVE_PATH;
}

unsigned spawners_for_this_machine()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return count >= 3 ? 2 : 1;
}

worker_spawners::worker_spawners(event_loop &loop, spawner_setup setup, spawner_events events)
    : loop_(loop), setup_(std::move(setup)), events_(std::move(events)), slots_(setup_.count == 0 ? 1 : setup_.count)
{
}

worker_spawners::~worker_spawners()
{
    for (slot &s : slots_) {
        if (s.restart_timer != 0)
            loop_.cancel_timer(s.restart_timer);
        if (s.fd >= 0) {
            loop_.unwatch(s.fd);
            close(s.fd); // the spawner reads the end of the file and ends
        }
    }
}

bool worker_spawners::start(std::string &error)
{
    for (slot &s : slots_)
        if (!launch(s, error) || !await_hello(s, error))
            return false;
    return true;
}

bool worker_spawners::launch(slot &s, std::string &error)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        error = std::string("job socket: ") + strerror(errno);
        return false;
    }
    const int buffer = JOB_SOCKET_BUFFER;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);

    handed_over copies;
    const int sources[] = {ends[1], setup_.server_socket, setup_.metrics_page, setup_.host_names, setup_.list_errors};
    const int places[] = {SPAWNER_JOB_FD, SPAWNER_SERVER_FD, SPAWNER_METRICS_FD, SPAWNER_HOST_NAMES_FD,
                          SPAWNER_LIST_ERRORS_FD};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    bool copied = true;
    for (size_t i = 0; i < sizeof sources / sizeof sources[0]; ++i) {
        const int copy = copies.copy(sources[i]);
        if (copy < 0)
            copied = false;
        else
            posix_spawn_file_actions_adddup2(&actions, copy, places[i]);
    }
    close(ends[1]);
    if (!copied) {
        posix_spawn_file_actions_destroy(&actions);
        close(ends[0]);
        error = "a descriptor for it could not be copied";
        return false;
    }
    // The spawner starts with every signal at its default and none blocked (the main process
    // blocks the ones its signal descriptor reads).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &every);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(setup_.program.c_str()));
    for (std::string &argument : setup_.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, setup_.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        close(ends[0]);
        error = setup_.program + ": " + strerror(failed);
        return false;
    }
    s.pid = pid;
    s.last_pid = pid;
    s.fd = ends[0];
    s.greeted = false;
    s.started_ms = monotonic_ms();
    const size_t index = static_cast<size_t>(&s - slots_.data());
    loop_.watch(s.fd, POLLIN, [this, index](short) { on_readable(index); });
    return true;
}

namespace {
// Waits at most timeout_ms for the descriptor to be readable (or to end).
bool wait_readable(int fd, int timeout_ms)
{
    const int64_t deadline = monotonic_ms() + timeout_ms;
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        const int got = poll(&ready, 1, left <= 0 ? 0 : static_cast<int>(left));
        if (got < 0 && errno == EINTR)
            continue;
        return got > 0;
    }
}
} // namespace

bool worker_spawners::await_hello(slot &s, std::string &error)
{
    const bool readable = wait_readable(s.fd, HELLO_WAIT_MS);
    spawner_report hello{};
    const ssize_t length = readable ? recv(s.fd, &hello, sizeof hello, MSG_DONTWAIT) : -1;
    if (length == static_cast<ssize_t>(sizeof hello) && hello_matches(hello)) {
        s.greeted = true;
        return true;
    }
    error = setup_.program +
            (length == static_cast<ssize_t>(sizeof hello) ? " speaks another protocol" : " ended or never answered");
    return false;
}

bool worker_spawners::hand_over(spawn_job &job)
{
    bool taken = false;
    for (size_t tried = 0; tried < slots_.size() && !taken; ++tried) {
        const size_t index = (next_ + tried) % slots_.size();
        slot &s = slots_[index];
        if (s.fd < 0)
            continue;
        const ssize_t sent = send(s.fd, &job, sizeof job, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof job)) {
            s.pending.insert(job.entry);
            next_ = index + 1;
            taken = true;
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            lose(index);
        }
    }
    explicit_bzero(&job, sizeof job);
    return taken;
}

void worker_spawners::hang_up(pid_t worker)
{
    auto found = owner_.find(worker);
    if (found == owner_.end())
        return; // ended already
    if (found->second != ORPHANED && slots_[found->second].fd >= 0) {
        spawn_job job{};
        job.kind = job_kind::hangup;
        job.worker = worker;
        if (send(slots_[found->second].fd, &job, sizeof job, MSG_DONTWAIT | MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof job))
            return;
    }
    // Its spawner has ended (or cannot take the job now): the worker is this process's child (a
    // subreaper) or soon will be, and its pid is not free again before this process collects it.
    kill(worker, SIGHUP);
}

void worker_spawners::read_reports()
{
    for (size_t index = 0; index < slots_.size(); ++index)
        if (slots_[index].fd >= 0)
            on_readable(index);
}

void worker_spawners::on_readable(size_t index)
{
    spawner_report reports[REPORTS_PER_MESSAGE];
    alignas(spawner_report) unsigned char bytes[sizeof reports + 1];
    while (slots_[index].fd >= 0) {
        const ssize_t length = recv(slots_[index].fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (length <= 0) {
            lose(index);
            return;
        }
        const size_t count = ::read_reports(bytes, static_cast<size_t>(length), reports);
        if (count == 0) {
            lose(index);
            return;
        }
        for (size_t i = 0; i < count && slots_[index].fd >= 0; ++i)
            handle(index, reports[i]);
    }
}

void worker_spawners::handle(size_t index, const spawner_report &report)
{
    slot &s = slots_[index];
    if (!s.greeted) {
        // The first report is the hello, or the spawner is not this build's.
        if (!hello_matches(report)) {
            if (events_.start_failed)
                events_.start_failed(setup_.program + " speaks another protocol");
            lose(index);
            return;
        }
        s.greeted = true;
        return;
    }
    switch (report.kind) {
    case report_kind::hello:
        break;
    case report_kind::started:
        if (s.pending.erase(report.entry) == 0 || report.worker <= 0)
            break;
        owner_[report.worker] = index;
        events_.started(report.entry, report.worker);
        break;
    case report_kind::not_started:
        if (s.pending.erase(report.entry) != 0)
            events_.not_started(report.entry, report.value);
        break;
    case report_kind::ended: {
        auto found = owner_.find(report.worker);
        if (found == owner_.end() || found->second != index)
            break;
        owner_.erase(found);
        events_.ended(report.worker);
        break;
    }
    }
}

void worker_spawners::lose(size_t index)
{
    slot &s = slots_[index];
    if (s.fd < 0)
        return;
    loop_.unwatch(s.fd);
    close(s.fd);
    s.fd = -1;
    // Whatever it still does, it does for no one: its workers carry on and are this process's.
    // (Not yet collected, its pid is still its own.)
    if (s.pid > 0)
        kill(s.pid, SIGKILL);
    for (auto &entry : owner_)
        if (entry.second == index)
            entry.second = ORPHANED;
    std::unordered_set<uint64_t> dropped;
    dropped.swap(s.pending);
    if (events_.spawner_ended)
        events_.spawner_ended(s.last_pid);
    for (uint64_t entry : dropped)
        events_.lost(entry);
    schedule_restart(index);
}

void worker_spawners::schedule_restart(size_t index)
{
    slot &s = slots_[index];
    if (s.restart_timer != 0)
        return;
    // A spawner that ended before its hello doubles the wait for the next start.
    static_assert(LONGEST_RESTART_DELAY_MS >= RESTART_DELAY_MS);
    s.restart_delay_ms =
        s.greeted ? RESTART_DELAY_MS : std::clamp(s.restart_delay_ms * 2, RESTART_DELAY_MS, LONGEST_RESTART_DELAY_MS);
    const int64_t due = s.started_ms + s.restart_delay_ms;
    s.restart_timer = loop_.add_timer(due, [this, index] {
        slot &again = slots_[index];
        again.restart_timer = 0;
        std::string error;
        if (!launch(again, error)) {
            if (events_.start_failed)
                events_.start_failed(error);
            again.started_ms = monotonic_ms();
            again.greeted = false;
            schedule_restart(index);
        }
    });
}

bool worker_spawners::collected(pid_t pid)
{
    for (size_t index = 0; index < slots_.size(); ++index) {
        if (slots_[index].pid != pid)
            continue;
        slots_[index].pid = 0;
        lose(index);
        return true;
    }
    auto found = owner_.find(pid);
    if (found == owner_.end() || found->second != ORPHANED)
        return false;
    owner_.erase(found);
    events_.ended(pid);
    return true;
}

size_t worker_spawners::pending() const
{
    size_t count = 0;
    for (const slot &s : slots_)
        count += s.pending.size();
    return count;
}
