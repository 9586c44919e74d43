/*
 * Replaces CLI11's failure text with a formatter that keeps its own copy of the program name.
 */
#include "usage_error.h"

#include "printable.h"

#include <string>

void report_usage_errors_as(CLI::App &app, const char *program)
{
    const std::string name = program;
    app.failure_message([name](const CLI::App *, const CLI::Error &error) {
        return name + ": " + printable(error.what()) + "\nRun with --help for more information.\n";
    });
}
