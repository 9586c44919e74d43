// krctl text HOST: the text the access server answers to the text query.
#pragma once

#include "command.h"

krctl_command add_text_command(CLI::App &app);
