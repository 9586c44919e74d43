// A krctl command: its place on the command line and the function that runs it.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

struct krctl_command {
    CLI::App *options;        // the subcommand; parsed() once it was given
    std::function<int()> run; // runs it after parsing; gives the exit status
};
