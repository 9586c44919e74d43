// krctl show and krctl ports: the access server's description after a refresh.
#pragma once

#include "command.h"

// "show": the global settings, the Ethernet interfaces, the capability bits by name and a table
// of the ports.
krctl_command add_show_command(CLI::App &app);
// "ports": every field of every port.
krctl_command add_ports_command(CLI::App &app);
