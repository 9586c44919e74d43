// Timing settings of the library. Their defaults are the documented values; tests shorten them.
#pragma once

struct kr_timing {
    int reply_wait_ms = 120000;  // wait for each part of a reply
    int connect_tries = 11;      // tries of a refused connection
    int connect_pause_ms = 2000; // pause after each refused try
    // Called for each pause after a refused try instead of sleeping connect_pause_ms; none: sleep.
    // Lets a caller count the tries or run them without waiting.
    void (*connect_pause)(int pause_ms) = nullptr;
};

// The settings in use in this process.
kr_timing &kr_timing_settings();
