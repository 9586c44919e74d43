// Timing settings: the wait for each reply, and the tries of a refused connection with the pauses
// between them. The process's settings (kr_timing_of_process) are the defaults of every session
// that has none of its own; kr_session_set_timing and the setters of kr/session.h give a session
// its own. Tests shorten them.
#pragma once

#include "kr/api.h"

KR_BEGIN_DECLS

// The defaults, which the process's settings start from.
#define KR_DEFAULT_REPLY_WAIT_MS 120000
#define KR_DEFAULT_CONNECT_TRIES 11
#define KR_DEFAULT_CONNECT_PAUSE_MS 2000

typedef struct kr_timing kr_timing;
struct kr_timing {
    int reply_wait_ms KR_DEFAULT(KR_DEFAULT_REPLY_WAIT_MS);       // wait for each reply, header and payload
    int connect_tries KR_DEFAULT(KR_DEFAULT_CONNECT_TRIES);       // tries of a refused connection
    int connect_pause_ms KR_DEFAULT(KR_DEFAULT_CONNECT_PAUSE_MS); // pause after each refused try
    // Called for each pause after a refused try instead of sleeping connect_pause_ms; none: sleep.
    // Lets a caller count the tries or run them without waiting.
    void (*connect_pause)(int pause_ms) KR_DEFAULT(nullptr);
    // 0: the pause follows every refused try, the last one too (the default); 1: no pause after the
    // last try, so that a refused connection fails as soon as its last try does.
    int skip_last_pause KR_DEFAULT(0);
};

// The process's settings, the defaults of every session without settings of its own; a caller
// changes them through the pointer, before it starts threads that use the library.
kr_timing *kr_timing_of_process(void);

KR_END_DECLS

#ifdef __cplusplus
// The same settings as a reference.
inline kr_timing &kr_timing_settings() { return *kr_timing_of_process(); }
#endif
