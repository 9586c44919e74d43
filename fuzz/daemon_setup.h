// A configuration directory for the targets that run the daemon's request path in process: the
// daemon's settings as with -s and -x, a log file to look into, and the lists and filters the
// inputs may name.
#pragma once

#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <vector>

struct daemon_fixture {
    scratch_dir dir;
    std::string log_path;

    daemon_fixture();
    // The clients file with this content, its time set in the past so that the next refresh
    // compiles it at once.
    void write_clients(std::string_view content) const;
    void write_filter(const std::string &name, std::string_view content) const;
    void write_list(const std::string &name, const std::vector<std::string> &addresses) const;
    // The log written since the last call; the file is emptied.
    std::string take_log() const;
};

// A loopback address of this process on which port 1643 is held bound but not listening, so that
// a download to it is refused at once and reaches no other program's device.
uint32_t refusing_device_addr();
