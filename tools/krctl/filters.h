// krctl filters HOST [NAME]: the access server's filters with their IP, IPX and SAP rules.
#pragma once

#include "command.h"

krctl_command add_filters_command(CLI::App &app);
