// An access server that takes the connection and never says a word: a socket listening on TCP
// port 1643 of its loopback address that never accepts, so each connection waits in its backlog
// and the daemon's download waits on it until the socket is closed.
//
//   silent_device silent(unique_loopback_addr());
//   // ... a download request from silent.addr() keeps its worker waiting ...
//   silent.close(); // the waiting connections are reset: the worker gives up
#pragma once

#include <cstdint>

class silent_device {
  public:
    explicit silent_device(uint32_t addr); // host order; throws when the port cannot be bound
    ~silent_device();
    silent_device(const silent_device &) = delete;
    silent_device &operator=(const silent_device &) = delete;

    uint32_t addr() const { return addr_; }
    void close();

  private:
    uint32_t addr_;
    int fd_;
};
