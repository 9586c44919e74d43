// krctl's exit statuses, shared by all its commands.
#pragma once

inline constexpr int KRCTL_OK = 0;
// The input was read, but something in it is wrong (a rule that does not parse).
inline constexpr int KRCTL_INVALID = 1;
// A usage error, or a file that cannot be read.
inline constexpr int KRCTL_USAGE = 2;
