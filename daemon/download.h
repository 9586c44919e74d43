// The filter download: the one-time login password, the command session and the rules.
#pragma once

#include "packet.h"

#include <cstdio>

class kept_lists;
struct kr_session;

// Loads the filter into the access server that sent the request. Takes over file and closes it;
// the lists kept open give way when its reopen meets a full descriptor table. 0 when the login,
// every rule and the synchronisation were accepted; -1 otherwise.
int send_rules(kept_lists &lists, const request_record *request, FILE *file, const char *filter_name);

// kr_open with up to three tries (in worker processes); on failure the session is closed.
int open_with_retry(const char *host, const char *password, kr_session *session);

// The filter file of that name in the configuration directory, open for reading, or null: a name
// that is not a safe filter name, a path of more than 511 characters, or anything but a regular
// file names no filter. The handler's open and the download's reopen both go through it.
FILE *open_filter_file(const char *filter_name);

// Pauses between login tries in a worker: the first pause, doubled after each failed try while
// it stays at most the last pause. The defaults give 1, 2 and 4 seconds; tests shorten them.
struct download_timing {
    int first_pause_ms = 1000;
    int last_pause_ms = 4000;
};
download_timing &download_timing_settings();
