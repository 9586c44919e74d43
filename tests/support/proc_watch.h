// What the kernel knows about a process under test, from /proc: its descriptors, its children
// (zombies among them), its resident memory, and its UDP socket's receive queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct child_info {
    int pid;
    char state; // 'Z' for a zombie
};

// Whether this process may read pid's descriptors. The daemon's processes are not dumpable: only
// root (or a holder of the privilege to trace) may. The tests that count them skip otherwise.
bool descriptors_visible(int pid);
inline constexpr const char *DESCRIPTORS_HIDDEN = "the daemon's descriptors are root's to see (it is not dumpable)";
// The targets of the process's open descriptors ("socket:[123]", "/path", ...), sorted.
std::vector<std::string> descriptor_targets(int pid);
// Waits until the process holds no socket but its own (the daemon's UDP socket and the job socket
// of each of its spawners): its background lookups have ended and closed theirs. false after the
// time-out.
bool wait_for_one_socket(int pid, std::chrono::milliseconds timeout);
// The process's children and their states.
std::vector<child_info> children_of(int pid);
// The daemon's workers and their states: the children of its spawners, and those of its own
// children that are workers (a worker whose spawner ended is the main process's). Neither the
// spawners nor the compiling process of the client cache are among them.
std::vector<child_info> workers_of(int daemon_pid);
// The daemon's spawners now.
std::vector<int> spawners_of(int daemon_pid);
int count_zombies(const std::vector<child_info> &children);
// VmRSS in kilobytes; -1 when the process is gone.
long resident_kb(int pid);

// In the sanitizer build, programs started from now on keep only a small quarantine of freed
// memory, so that their resident memory shows what they hold rather than what they freed lately.
// Does nothing in other builds.
void small_sanitizer_quarantine_for_children();

struct udp_queue {
    bool found = false;
    long rx_bytes = 0; // bytes waiting to be received
    long drops = 0;    // datagrams the socket had no room for
};
// The receive queue of the UDP socket bound to port on any local address.
udp_queue udp_receive_queue(uint16_t port);
// Waits until that queue is empty: false after the time-out.
bool wait_for_empty_receive_queue(uint16_t port, std::chrono::milliseconds timeout);
