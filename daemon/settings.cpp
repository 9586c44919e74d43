/*
 * Keeps one settings object; a reset with a null name keeps the default.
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
