// The exit statuses the tools share, so that a script reads them the same way for every tool.
//
// 0 is success and 1 a failure of the work asked for (a rule that does not parse, a list that
// cannot be written). A usage error (bad options, a file named on the command line that cannot be
// read) is 2 wherever a tool's own statuses leave 2 free: krctl, orvand-list and orvand-check.
// Two tools keep other numbers because their statuses from 1 on are outcomes that scripts branch
// on, and 2 is one of them:
//   orvand-query: 0 accept, 1 reject, 2 no reply, 3 bad authenticator; so usage errors are 4.
//   krsim --daemon: 0 installed, 2 to 6 how the exchange failed (2: an info-reject); so usage
//   and set-up errors are 1.
#pragma once

inline constexpr int TOOL_EXIT_OK = 0;
inline constexpr int TOOL_EXIT_FAILED = 1;
inline constexpr int TOOL_EXIT_USAGE = 2;

inline constexpr int ORVAND_QUERY_EXIT_USAGE = 4;
inline constexpr int KRSIM_EXIT_SETUP = 1;
