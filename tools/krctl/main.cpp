// krctl: the operator's client of libkr. Each command is a subcommand of its own.
#include "check.h"
#include "command.h"
#include "exit_status.h"
#include "filters.h"
#include "items.h"
#include "locations.h"
#include "send_command.h"
#include "show.h"
#include "text.h"
#include "usage_error.h"
#include "users.h"

#include <CLI/CLI.hpp>

#include <vector>

int main(int argc, char **argv)
{
    CLI::App app{"krctl: tools for the access servers' filters and configuration"};
    report_usage_errors_as(app, "krctl");
    app.require_subcommand(1);
    app.footer(KRCTL_EXIT_STATUS_HELP);
    const std::vector<krctl_command> commands = {
        add_check_command(app),     add_show_command(app),  add_ports_command(app),
        add_locations_command(app), add_users_command(app), add_filters_command(app),
        add_items_command(app),     add_text_command(app),  add_send_command(app),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help is no error; anything else on the command line is a usage error.
        return app.exit(e) == 0 ? KRCTL_OK : KRCTL_USAGE;
    }
    for (const krctl_command &command : commands) {
        if (command.options->parsed())
            return command.run();
    }
    return KRCTL_USAGE;
}
