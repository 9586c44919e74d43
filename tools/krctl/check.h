// krctl check: parses filter files with the rule parser and reports every rule that fails.
#pragma once

#include "command.h"

// Adds the "check" command to app.
krctl_command add_check_command(CLI::App &app);
