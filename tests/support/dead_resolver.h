// A resolver that never answers, for one daemon: a UDP socket on a loopback address of the test's
// own, port 53, that takes every query and answers none, and a resolv.conf naming it. The daemon
// sees that file in place of /etc/resolv.conf through a mount namespace of its own
// (child_process's resolv_conf), so nothing else on the machine is affected.
//
// Every query is counted by the address it asks about, so that a test can tell how often the
// daemon waited on the resolver and for whom. A test may make it answer at last: the queries held
// for a name or an address are then answered at once, and later ones as they come.
#pragma once

#include "temp_dir.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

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
    // Address (A) queries received so far for the name, in any case.
    int forward_queries(const std::string &host) const;

    // From now on, PTR queries for addr are answered with name (no such name when empty), those
    // held included.
    void answer_reverse(uint32_t addr, const std::string &name);
    // From now on, A queries for host are answered with addr (no such name when 0).
    void answer_forward(const std::string &host, uint32_t addr);
    // From now on, every query without an answer above, those held included, is answered: no such
    // name. For a test that needs the daemon's lookups over (its descriptors counted, say).
    void answer_no_such_name();

  private:
    struct held_query {
        sockaddr_in from;
        std::vector<uint8_t> bytes; // header and question
        std::string name;           // the question's name, lower case
        uint16_t type;
    };
    void collect();
    // Sends the answer the tables hold for the query, if any: true when sent. Holds mutex_.
    bool answer_locked(const held_query &query);

    temp_dir dir_;
    std::string resolv_conf_;
    std::string why_not_;
    uint32_t addr_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<uint32_t, int> reverse_;
    std::map<std::string, int> forward_;
    std::map<std::string, std::string> reverse_answers_; // by PTR question name
    std::map<std::string, uint32_t> forward_answers_;
    std::vector<held_query> held_;
    bool no_such_name_ = false;
    int total_ = 0;
    std::thread collector_;
};

// In a child between fork and exec: a mount namespace of its own in which resolv_conf lies over
// /etc/resolv.conf, and no overriding of file modes (the program may run as root, but a directory
// it may not write stops it). Only system calls, so that it is safe after a fork of a threaded
// process.
bool isolate_resolver(const char *resolv_conf);
