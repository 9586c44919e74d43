// krctl's exit statuses, shared by all its commands: the tools' common ones.
#pragma once

// By its path: this header has the same name.
#include "../common/exit_status.h"

inline constexpr int KRCTL_OK = TOOL_EXIT_OK;
// The input was read, but something in it is wrong (a rule that does not parse).
inline constexpr int KRCTL_INVALID = TOOL_EXIT_FAILED;
// A usage error, or a file that cannot be read.
inline constexpr int KRCTL_USAGE = TOOL_EXIT_USAGE;

// For --help.
inline constexpr const char *KRCTL_EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0  done\n"
    "  1  the input was read, but something in it is wrong (a rule that does not parse)\n"
    "  2  bad options, or a file that cannot be read\n";
