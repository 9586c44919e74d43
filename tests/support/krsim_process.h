// krsim as a child process, started and waited for until it listens: the start-up that every test
// running krsim shares.
//
//     std::unique_ptr<child_process> sim =
//         start_krsim({"--address", dotted(addr), "--password-file", password_file}, dir.path());
//     ... connect to addr:1643, read sim->out() ...
#pragma once

#include "process.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// The line krsim prints once its socket listens.
inline constexpr const char *KRSIM_READY = "krsim: listening on ";

// Waits with wait_until until sim prints that it listens; false when it ended first or the time
// ran out.
bool wait_for_krsim(child_process &sim, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts krsim with args in dir and waits for it as above; throws, with what krsim wrote, when it
// does not come up.
std::unique_ptr<child_process> start_krsim(const std::vector<std::string> &args, const std::string &dir,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
