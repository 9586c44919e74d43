// krctl users HOST: the access server's users, sorted by name; passwords only as their "*" mask.
#pragma once

#include "command.h"

krctl_command add_users_command(CLI::App &app);
