// The daemon's process-wide settings: set once during start-up, only read afterwards.
#pragma once

#include "config/paths.h"

#include <cstdint>

inline constexpr const char *VERSION_BANNER = "Tessaly Vantrel 1.0.1 1997/3/18";
inline constexpr int32_t DEFAULT_MAX_OUTSTANDING = 100;
inline constexpr int32_t DEFAULT_CHILD_TIMEOUT = 5;

// How the daemon answers the checked info-requests; the last of -s and -w given chooses.
enum class serve_mode {
    fork_per_request, // the default: each in a worker of its own behind the queue
    single_process,   // -s: each in the main process, before the next datagram is read
    lists_in_main,    // -w: list questions in the main process, downloads in workers behind the queue
};

struct daemon_settings {
    const char *program_name = "orvand";               // argv[0]
    const char *filter_dir = DEFAULT_FILTER_DIR;       // -d: configuration directory
    const char *log_file = nullptr;                    // -l: null means syslog
    uint16_t udp_port = 0;                             // -p: 0 means none given
    int32_t max_outstanding = DEFAULT_MAX_OUTSTANDING; // -q
    int32_t child_timeout = DEFAULT_CHILD_TIMEOUT;     // -t, seconds
    serve_mode mode = serve_mode::fork_per_request;    // -s, -w
    int debug_mode = 0;                                // -x sets it
    int server_socket = -1;                            // the bound UDP socket
    const char *metrics_address = nullptr;             // -m: ADDRESS:PORT of the scrape endpoint; null: none
    int metrics_socket = -1;                           // its listening socket
};

// The one instance of the settings in this process.
daemon_settings &settings();

// Puts every setting back to its default (start-up step 1, and tests).
void reset_settings(const char *program_name);
