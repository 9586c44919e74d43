/*
 * Owns the offset file that the shim maps into the program under test, and rewrites its 8 bytes in
 * place through one open descriptor.
 */
#include "clock_step.h"

#include <fcntl.h>
#include <unistd.h>

clock_step::clock_step() : file_(dir_.file("clock-step"))
{
    if (access(CLOCK_STEP_SHIM_PATH, R_OK) != 0) {
        why_not_ = std::string("no clock step shim at ") + CLOCK_STEP_SHIM_PATH;
        return;
    }
    fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        why_not_ = "cannot write " + file_;
        return;
    }
    // The shim reads the offset through its mapping, and touching a mapped page of an empty file
    // would raise SIGBUS.
    step(0);
}

clock_step::~clock_step()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<std::string> clock_step::environment() const
{
    return {std::string("LD_PRELOAD=") + CLOCK_STEP_SHIM_PATH, "CLOCK_STEP_FILE=" + file_};
}

void clock_step::step(int64_t seconds)
{
    if (fd_ >= 0 && pwrite(fd_, &seconds, sizeof seconds, 0) != static_cast<ssize_t>(sizeof seconds))
        why_not_ = "cannot write " + file_;
}
