/*
 * Starts programs by fork and exec with their standard streams tied to files. child_process leaves
 * the program running and reads its output files on demand, while run_program waits for the end
 * and returns everything at once. Errors between fork and exec cannot be thrown to the caller, so
 * they show up as exit status 126 or 127. Once a child has been reaped its pid may belong to
 * another process, which is why child_process remembers the reaping and sends no signal
 * afterwards.
 */
#include "process.h"

#include "dead_resolver.h"
#include "temp_dir.h"
#include "wait_until.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string bin_path(const std::string &program) { return std::string(ORVAND_BIN_DIR) + "/" + program; }

// The result points into storage, which must stay alive and unchanged until execv. Pointers are
// taken after the last insertion, since growth of the vector would move the strings.
static std::vector<char *> make_argv(const std::string &path, const std::vector<std::string> &args,
                                     std::vector<std::string> &storage)
{
    storage.clear();
    storage.push_back(path);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

static int spawn(const std::string &program, const std::vector<std::string> &args, const std::string &in,
                 const std::string &out, const std::string &err, const std::vector<std::string> &env,
                 const std::string &resolv_conf = {})
{
    std::vector<std::string> storage;
    // A bare name such as "krsim" means the build's own program; anything with a slash is used as
    // it stands.
    std::string path = program.find('/') == std::string::npos ? bin_path(program) : program;
    std::vector<char *> argv = make_argv(path, args, storage);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        int fd_in = open(in.c_str(), O_RDONLY);
        int fd_out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        if (fd_in < 0 || fd_out < 0 || fd_err < 0)
            _exit(127);
        dup2(fd_in, 0);
        dup2(fd_out, 1);
        dup2(fd_err, 2);
        // A new process group, so that no terminal signal reaches it and it has no /dev/tty.
        setsid();
        if (!resolv_conf.empty()) {
            // Its own status, 126, keeps this failure apart from a failed open or exec.
            if (!isolate_resolver(resolv_conf.c_str()))
                _exit(126);
            // Every lookup there is a lost one: one try of a second each.
            setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        }
        // The daemon's messages name hosts through reverse lookups of the tests' 127.x.y.z
        // addresses; a lost resolver query should cost a second, not the default five.
        setenv("RES_OPTIONS", "timeout:1 attempts:2", 0);
        // Applied last, so that an entry for RES_OPTIONS replaces the values above. putenv keeps
        // the pointer itself, which is fine here because env lives until execv.
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(path.c_str(), argv.data());
        // Reached only if execv failed, as it does not return otherwise.
        _exit(127);
    }
    return pid;
}

child_process::child_process(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                             const std::string &stdin_file, const std::string &resolv_conf,
                             const std::vector<std::string> &env)
{
    static int serial = 0;
    // The pid keeps parallel test processes apart and the serial number keeps apart the children
    // of one process: "4711-0", then "4711-1".
    std::string stem = dir + "/" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    pid_ = spawn(program, args, stdin_file, out_path_, err_path_, env, resolv_conf);
}

child_process::~child_process()
{
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        // Collects the killed child, so that no zombie is left behind.
        waitpid(pid_, nullptr, 0);
    }
}

void child_process::signal(int sig) const
{
    // Until it is reaped, even an ended child keeps its pid, so the signal cannot hit a stranger.
    if (!reaped_)
        kill(pid_, sig);
}

// Also reaps: the first call after the end takes the status from the kernel, which hands it out
// once, and stores it for wait().
bool child_process::running()
{
    if (reaped_)
        return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

int child_process::wait(std::chrono::milliseconds timeout)
{
    if (!wait_until([this] { return !running(); }, timeout))
        return -1;
    // The raw wait status, not the exit code: exit code 3 is 768 here. Later calls return the same
    // value.
    return status_;
}

std::string child_process::out() const { return read_file(out_path_); }
std::string child_process::err() const { return read_file(err_path_); }

run_result run_program(const std::string &program, const std::vector<std::string> &args, const std::string &stdin_text,
                       const std::vector<std::string> &env)
{
    temp_dir dir;
    std::string in = dir.write("stdin", stdin_text);
    int pid = spawn(program, args, in, dir.file("stdout"), dir.file("stderr"), env);
    int status = 0;
    // A signal caught by the test process interrupts waitpid; the child is still to be collected
    // then.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    // A program killed by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(dir.file("stdout"));
    result.err = read_file(dir.file("stderr"));
    return result;
}

bool wait_for_text(const std::string &path, const std::string &text, std::chrono::milliseconds timeout)
{
    // The whole file is read again at each poll, so text written in several pieces is found as
    // well.
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout);
}

int count_text(const std::string &path, const std::string &text)
{
    std::string content = read_file(path);
    int n = 0;
    // Continues behind the match, so occurrences do not overlap: "aa" counts twice in "aaaa". The
    // text must not be empty, or the search would not advance.
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size()))
        ++n;
    return n;
}
