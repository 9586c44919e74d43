/*
 * Reads the kernel's text files and links under /proc anew on each call and turns them into plain
 * values. Nothing is kept between calls, so two readings may show different moments of a running
 * process. Spawners and workers are told apart by walking the lists of children and comparing
 * program names, and the socket wait builds its expected count on that walk. The two waits poll
 * these readers until a condition holds or the time runs out.
 */
#include "proc_watch.h"

#include "wait_until.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

bool descriptors_visible(int pid)
{
    std::error_code error;
    std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
    return !error;
}

std::vector<std::string> descriptor_targets(int pid)
{
    std::vector<std::string> out;
    std::error_code error;
    // A directory that cannot be opened gives the end iterator, so the result is empty.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the listing leaves an empty target, which matches no "socket:"
        // prefix.
        std::error_code link_error;
        out.push_back(std::filesystem::read_symlink(entry.path(), link_error).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool wait_for_one_socket(int pid, std::chrono::milliseconds timeout)
{
    return wait_until(
        [pid] {
            std::vector<std::string> targets = descriptor_targets(pid);
            // The job socket of each spawner is the daemon's own too.
            const auto own = static_cast<std::ptrdiff_t>(1 + spawners_of(pid).size());
            // The match is exact: with two spawners it takes three sockets. Unreadable descriptors
            // count as 0, so the wait then lasts until the time-out.
            return std::count_if(targets.begin(), targets.end(),
                                 [](const std::string &t) { return t.rfind("socket:", 0) == 0; }) == own;
        },
        timeout);
}

std::vector<child_info> children_of(int pid)
{
    std::vector<child_info> out;
    // The kernel lists children by the thread that started them; this is the main thread's list.
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int child; list >> child;) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        char state = '?';
        if (std::getline(stat, line)) {
            // The program name stands in parentheses and may itself hold a ')', so the last one
            // ends it: in "12 (a) b) S" it is at 8 and the state at 10.
            size_t close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size())
                state = line[close + 2];
        }
        out.push_back({child, state});
    }
    return out;
}

namespace {
std::string program_of(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}
// The kernel cuts comm to 15 characters; a longer name here would match nothing.
constexpr const char *SPAWNER_PROGRAM = "orvand-spawner";
constexpr const char *WORKER_PROGRAM = "orvand-worker";
} // namespace

std::vector<child_info> workers_of(int daemon_pid)
{
    std::vector<child_info> out;
    for (const child_info &child : children_of(daemon_pid)) {
        const std::string program = program_of(child.pid);
        if (program == SPAWNER_PROGRAM) {
            // A spawner's children are taken whatever their name.
            for (const child_info &worker : children_of(child.pid))
                out.push_back(worker);
        } else if (program == WORKER_PROGRAM) {
            out.push_back(child);
        }
    }
    return out;
}

std::vector<int> spawners_of(int daemon_pid)
{
    std::vector<int> out;
    for (const child_info &child : children_of(daemon_pid))
        if (program_of(child.pid) == SPAWNER_PROGRAM)
            out.push_back(child.pid);
    return out;
}

int count_zombies(const std::vector<child_info> &children)
{
    return static_cast<int>(
        std::count_if(children.begin(), children.end(), [](const child_info &c) { return c.state == 'Z'; }));
}

long resident_kb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks and stops before "kB". A zombie has no such line and gives -1 too.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

void small_sanitizer_quarantine_for_children()
{
#ifdef ORVAND_SANITIZED_BUILD
    const char *current = getenv("ASAN_OPTIONS");
    std::string options = current != nullptr ? current : "";
    // A size the caller has already set is kept; other options stay, joined by ':'.
    if (options.find("quarantine_size_mb") == std::string::npos) {
        options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=1";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
#endif
}

udp_queue udp_receive_queue(uint16_t port)
{
    udp_queue out;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer, drops;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
            ref >> pointer >> drops;
        size_t colon = local.find(':');
        size_t queue_colon = queues.find(':');
        // Ports are in hexadecimal: 1645 appears as ":066D".
        if (colon == std::string::npos || queue_colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        out.found = true;
        out.rx_bytes = std::stol(queues.substr(queue_colon + 1), nullptr, 16);
        out.drops = drops.empty() ? 0 : std::stol(drops);
        return out;
    }
    return out;
}

bool wait_for_empty_receive_queue(uint16_t port, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        udp_queue queue = udp_receive_queue(port);
        // A port with no socket counts as empty. The queue is read before the clock, so even a
        // zero time-out gets one look.
        if (!queue.found || queue.rx_bytes == 0)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}
