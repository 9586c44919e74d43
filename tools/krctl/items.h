// krctl items HOST: the access server's item list, one record per item.
#pragma once

#include "command.h"

krctl_command add_items_command(CLI::App &app);
