// Timing settings of the library. Their defaults are the documented values; tests shorten them.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// The defaults, which the process's settings start from.
#define KR_DEFAULT_REPLY_WAIT_MS 120000
#define KR_DEFAULT_CONNECT_TRIES 11
#define KR_DEFAULT_CONNECT_PAUSE_MS 2000

typedef struct kr_timing kr_timing;
struct kr_timing {
    int reply_wait_ms KR_DEFAULT(KR_DEFAULT_REPLY_WAIT_MS);       // wait for each part of a reply
    int connect_tries KR_DEFAULT(KR_DEFAULT_CONNECT_TRIES);       // tries of a refused connection
    int connect_pause_ms KR_DEFAULT(KR_DEFAULT_CONNECT_PAUSE_MS); // pause after each refused try
    // Called for each pause after a refused try instead of sleeping connect_pause_ms; none: sleep.
    // Lets a caller count the tries or run them without waiting.
    void (*connect_pause)(int pause_ms) KR_DEFAULT(nullptr);
};

// The settings in use in this process; a caller changes them through the pointer.
kr_timing *kr_timing_of_process(void);

KR_END_DECLS

#ifdef __cplusplus
// The same settings as a reference.
inline kr_timing &kr_timing_settings() { return *kr_timing_of_process(); }
#endif
