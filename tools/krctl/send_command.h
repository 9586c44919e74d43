// krctl command HOST CMD...: sends commands to the access server, one at a time, and reports the
// status of each.
#pragma once

#include "command.h"

krctl_command add_send_command(CLI::App &app);
