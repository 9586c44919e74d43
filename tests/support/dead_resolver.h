// A resolver that never answers, for one daemon: a UDP socket on a loopback address of the test's
// own, port 53, that takes every query and answers none, and a resolv.conf naming it. The daemon
// sees that file in place of /etc/resolv.conf through a mount namespace of its own
// (child_process's resolv_conf), so nothing else on the machine is affected.
//
// Every query is counted by the address it asks about, so that a test can tell how often the
// daemon waited on the resolver and for whom.
#pragma once

#include "temp_dir.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class dead_resolver {
  public:
    dead_resolver();
    ~dead_resolver();
    dead_resolver(const dead_resolver &) = delete;
    dead_resolver &operator=(const dead_resolver &) = delete;

    // False when this machine cannot isolate a daemon's resolver (not root, no mount namespaces,
    // port 53 taken); why_not() says which.
    bool available() const { return fd_ >= 0; }
    const std::string &why_not() const { return why_not_; }
    const std::string &resolv_conf() const { return resolv_conf_; }
    uint32_t addr() const { return addr_; }

    // Reverse (PTR) queries received so far for the address (host order).
    int reverse_queries(uint32_t addr) const;
    // Every query received so far, reverse or not.
    int total_queries() const;

  private:
    void collect();

    temp_dir dir_;
    std::string resolv_conf_;
    std::string why_not_;
    uint32_t addr_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<uint32_t, int> reverse_;
    int total_ = 0;
    std::thread collector_;
};

// In a child between fork and exec: a mount namespace of its own in which resolv_conf lies over
// /etc/resolv.conf, and no overriding of file modes (the program may run as root, but a directory
// it may not write stops it). Only system calls, so that it is safe after a fork of a threaded
// process.
bool isolate_resolver(const char *resolv_conf);
