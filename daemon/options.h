// The daemon's command line: scanned by hand into the process-wide settings.
#pragma once

#include <cstdio>

enum class scan_result {
    run,     // every argument taken; start the daemon
    usage,   // print the usage line and exit 255
    version, // print the version line and exit 255
};

// Scans argv[1] to argv[argc-1] left to right into settings(). Stops at the first argument that
// ends the program (a bad one, -h or -v): nothing after it is looked at.
scan_result scan_options(int argc, char *const argv[]);

// After the scan: in debug mode no -l means the terminal and "-l syslog" means syslog; without
// debug mode the -l value is a path whatever it says.
void settle_log_destination();

// "Usage: PROGRAM [-d <filter_dir>] ... [-x]" and its newline.
void print_usage(FILE *stream = stderr);
// "PROGRAM: BANNER " and a newline.
void print_version(FILE *stream = stderr);
