// The real daemon, started with -x -l LOG -p PORT -d DIR (and any further options), stopped by pid.
#pragma once

#include "config_dir.h"
#include "process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class daemon_process {
  public:
    // Starts build/bin/orvand and waits until its UDP port is bound. With resolv_conf the daemon
    // resolves through that file (see dead_resolver.h); env entries (NAME=value) are added to its
    // environment.
    daemon_process(const config_dir &config, const std::vector<std::string> &extra_args = {},
                   const std::string &resolv_conf = {}, const std::vector<std::string> &env = {});
    ~daemon_process();

    uint16_t port() const { return port_; }
    int pid() const { return process_->pid(); }
    const std::string &log_path() const { return log_; }
    std::string log() const;
    bool wait_for_log(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int count_log(const std::string &text) const { return count_text(log_, text); }
    child_process &process() { return *process_; }
    // SIGTERM and the wait status.
    int stop();

  private:
    uint16_t port_;
    std::string log_;
    std::unique_ptr<child_process> process_;
};

// True when the process itself has a UDP socket bound to the port (for a user other than root, a
// socket of the process's user: the daemon's descriptors are root's to see).
bool process_holds_udp_port(int pid, uint16_t port);
