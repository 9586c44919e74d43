/*
 * Launches krsim and polls its captured standard output for the ready line, stopping early if the
 * process ends; a failed start becomes an exception.
 */
#include "krsim_process.h"

#include "wait_until.h"

#include <stdexcept>

bool wait_for_krsim(child_process &sim, std::chrono::milliseconds timeout)
{
    // A krsim that has ended writes nothing more: the wait stops then.
    auto ready = [&sim] { return sim.out().find(KRSIM_READY) != std::string::npos; };
    wait_until([&] { return ready() || !sim.running(); }, timeout);
    // Asked afresh, since the wait also stops when krsim ends, perhaps after printing the line.
    return ready();
}

std::unique_ptr<child_process> start_krsim(const std::vector<std::string> &args, const std::string &dir,
                                           std::chrono::milliseconds timeout)
{
    auto sim = std::make_unique<child_process>("krsim", args, dir);
    if (!wait_for_krsim(*sim, timeout))
        throw std::runtime_error("krsim did not start: " + sim->err() + sim->out());
    return sim;
}
