/*
 * Holds the process's one settings object and picks from it which process answers a request.
 */
#include "settings.h"

namespace {
daemon_settings current;
}

daemon_settings &settings() { return current; }

void reset_settings(const char *program_name)
{
    current = daemon_settings{};
    if (program_name != nullptr)
        current.program_name = program_name;
}

answer_route route_of(uint32_t ip_address)
{
    // Address 0 marks a download; with fork_workers at 0 even that stays in the main process.
    const bool download = ip_address == 0;
    if (current.fork_workers && (download || !current.lists_in_main))
        return answer_route::worker;
    return answer_route::main_process;
}
