// Timing settings of the library. Their defaults are the documented values; tests shorten them.
#pragma once

struct kr_timing {
    int reply_wait_ms = 120000;   // wait for each part of a reply
    int connect_tries = 11;       // tries of a refused connection
    int connect_pause_ms = 2000;  // pause after each refused try
};

// The settings in use in this process.
kr_timing &kr_timing_settings();
