// krctl locations HOST: the access server's locations, sorted by name.
#pragma once

#include "command.h"

krctl_command add_locations_command(CLI::App &app);
