// A wall clock that a test can step for one program under test, through the preloaded shim
// clock_step_shim (see clock_step_shim.cpp): the machine's clock is never touched.
//
//     clock_step clock;
//     daemon_process orvand(config, {}, {}, clock.environment());
//     ...
//     clock.step(-600); // orvand's wall clock is now ten minutes behind
#pragma once

#include "temp_dir.h"

#include <cstdint>
#include <string>
#include <vector>

class clock_step {
  public:
    clock_step();
    ~clock_step();
    clock_step(const clock_step &) = delete;
    clock_step &operator=(const clock_step &) = delete;

    // False when the shim was not built or its file cannot be written; why_not() says which.
    bool available() const { return fd_ >= 0; }
    const std::string &why_not() const { return why_not_; }
    // LD_PRELOAD and CLOCK_STEP_FILE for the program's environment.
    std::vector<std::string> environment() const;
    // The program's wall clock from now on: the machine's plus this many seconds in all.
    void step(int64_t seconds);

  private:
    temp_dir dir_;
    std::string file_;
    std::string why_not_;
    int fd_ = -1;
};
