// Helpers for libkr's tests: a connection to a scripted device, shortened timing that is put back
// afterwards, an empty batch, and a temporary current directory. Sessions are kr::session_owner.
#pragma once

#include "kr/session.h"
#include "kr/timing.h"
#include "temp_dir.h"

#include <cstdint>
#include <string>

// A socket connected to addr:port from an ephemeral local port (it leaves the low ports that
// kr_connect_once counts through alone); throws when it cannot connect.
int connect_to(uint32_t addr, uint16_t port);

// Sets the timing settings for one test and restores the previous ones when it ends.
class timing_override {
  public:
    explicit timing_override(const kr_timing &timing);
    ~timing_override();
    timing_override(const timing_override &) = delete;
    timing_override &operator=(const timing_override &) = delete;

  private:
    kr_timing saved_;
};

// The process's batch sent into a socket pair and so left empty and open.
void empty_batch();

// Makes a new temporary directory the current directory; the old one is restored at the end.
class cwd_override {
  public:
    cwd_override();
    ~cwd_override();
    cwd_override(const cwd_override &) = delete;
    cwd_override &operator=(const cwd_override &) = delete;
    const std::string &path() const { return dir_.path(); }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    temp_dir dir_;
    std::string saved_;
};
