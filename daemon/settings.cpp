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
    const bool download = ip_address == 0;
    switch (current.mode) {
    case serve_mode::fork_per_request:
        return answer_route::worker;
    case serve_mode::single_process:
        return answer_route::main_process;
    case serve_mode::lists_in_main:
        return download ? answer_route::worker : answer_route::main_process;
    }
    return answer_route::worker;
}
