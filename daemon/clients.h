// The client registry: the clients file, the client cache compiled from it, and the lookups.
#pragma once

#include "packet.h"

#include "config/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t CLIENT_SECRET_BUFFER = 64;
inline constexpr size_t CLIENT_NAME_BUFFER = 256;
// One read of the clients file: at most 255 characters. A longer line is skipped whole, so that
// no piece of it (the tail of a comment, say) is ever read as a line of its own.
inline constexpr size_t CLIENT_LINE_BUFFER = 256;

// What the compile makes of one line (one read) of the clients file.
enum class client_line_kind {
    comment,         // "#" in the first column
    too_few_words,   // fewer than two words, a blank line among them
    no_address,      // word 1 yields no address
    secret_too_long, // word 2 does not fit a request's secret
    client,          // stored under its address
};

struct client_line {
    client_line_kind kind = client_line_kind::comment;
    char host[CLIENT_NAME_BUFFER] = ""; // word 1, as written (cut to fit)
    uint32_t addr = 0;                  // the address word 1 yields
    size_t secret_length = 0;
};

// Reads the next line of the clients file into line: false at the end of the file. A line longer
// than the buffer sets too_long: its rest has been read and dropped, and line holds nothing.
bool read_client_line(FILE *file, char (&line)[CLIENT_LINE_BUFFER], bool &too_long);

// Classifies one line as the compile does, resolving word 1; logs and stores nothing, so that
// orvand-check can ask the same question.
void parse_client_line(const char *line, size_t length, client_line &out);

// The registry's file names in the configuration directory dir; the base names leave room for
// the dbm library's suffixes.
struct client_paths {
    char clients[PATH_BUFFER_SIZE];
    char cache[PATH_BUFFER_SIZE];
    char temp[PATH_BUFFER_SIZE];
};
// 0, or -1 when a name would not fit.
int client_file_paths(const char *dir, client_paths &paths);

// Rebuilds the client cache when the clients file changed: 0 when current or rebuilt, -1 otherwise.
int update_client_cache();
// Milliseconds until a changed clients file that the last refresh left alone (it had changed too
// recently) is due to be compiled; -1 when none is waiting.
int client_cache_settle_ms();

// 0 and the client's secret and name when addr is registered; -1 otherwise.
int lookup_client(uint32_t addr, char secret[CLIENT_SECRET_BUFFER], char name[CLIENT_NAME_BUFFER]);

// Whether a lookup that finds the cache's files gone builds it again first: only the main
// process, which alone compiles the clients file, may.
enum class cache_rebuild { never, when_missing };

// 0 and the request's secret filled when its sender is registered; -1 otherwise.
int lookup_request_client(request_record *request, cache_rebuild rebuild = cache_rebuild::never);

// Printable name of the client for messages.
const char *client_name(uint32_t addr);

// Forgets the clients file's time and the name memo, as in a process that has just started.
void forget_client_state();
