// Usage errors found by CLI11 reported as every other error of the tools: "PROGRAM: message",
// with outside text escaped, then the hint to --help.
#pragma once

#include <CLI/CLI.hpp>

// Call before adding subcommands, which take the setting over from their parent.
void report_usage_errors_as(CLI::App &app, const char *program);
