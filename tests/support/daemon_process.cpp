#include "daemon_process.h"

#include "loopback.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The effective uid of a process, from /proc/PID/status; -1 when it is gone.
static long effective_uid_of(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream ids(line.substr(4));
        long real = -1, effective = -1;
        ids >> real >> effective;
        return effective;
    }
    return -1;
}

// True when one of the process's descriptors is a UDP socket bound to port: someone else holding
// the port does not count. The daemon's processes are not dumpable, so only root may list their
// descriptors; another user is shown a socket on the port that belongs to the process's user.
bool process_holds_udp_port(int pid, uint16_t port)
{
    std::set<std::string> inodes;
    std::set<long> owners;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        size_t colon = local.find(':');
        if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            inodes.insert(inode);
            owners.insert(std::stol(uid));
        }
    }
    if (inodes.empty())
        return false;
    std::error_code error;
    std::filesystem::directory_iterator descriptors("/proc/" + std::to_string(pid) + "/fd", error);
    if (error == std::errc::permission_denied) {
        const long uid = effective_uid_of(pid);
        return uid >= 0 && owners.count(uid) > 0;
    }
    for (const auto &entry : descriptors) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9)) > 0)
            return true;
    }
    return false;
}

daemon_process::daemon_process(const config_dir &config, const std::vector<std::string> &extra_args,
                               const std::string &resolv_conf, const std::vector<std::string> &env)
    : log_(config.log_path())
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_udp_port();
        std::vector<std::string> args = {"-x", "-l", log_, "-p", std::to_string(port_), "-d", config.path()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        process_ = std::make_unique<child_process>("orvand", args, config.path(), "/dev/null", resolv_conf, env);
        bool bound = false;
        wait_until(
            [&] {
                // An exit of the child also ends the wait, so a failed bind does not cost the full
                // ten seconds.
                bound = process_holds_udp_port(process_->pid(), port_);
                return bound || !process_->running();
            },
            std::chrono::seconds(10));
        if (bound) {
            // Give the first turn's cache refresh a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        // The port was taken by someone else between the probe and the bind: try another, with a
        // log that holds only the run that counts.
        process_.reset();
        std::remove(log_.c_str());
    }
    throw std::runtime_error("orvand did not start");
}

daemon_process::~daemon_process()
{
    if (process_ && process_->running()) {
        process_->signal(SIGTERM);
        // SIGTERM comes first so that the daemon can shut down by itself; SIGKILL follows only
        // when the wait gives -1.
        if (process_->wait(std::chrono::seconds(5)) == -1)
            process_->signal(SIGKILL);
    }
}

std::string daemon_process::log() const { return read_file(log_); }

bool daemon_process::wait_for_log(const std::string &text, std::chrono::milliseconds timeout) const
{
    return wait_for_text(log_, text, timeout);
}

int daemon_process::stop()
{
    process_->signal(SIGTERM);
    return process_->wait();
}
