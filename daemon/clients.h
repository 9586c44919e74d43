// The client registry: the clients file, the client cache compiled from it, and the lookups.
#pragma once

#include "packet.h"

#include "config/clients_file.h"
#include "config/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t CLIENT_SECRET_BUFFER = 64;

// Rebuilds the client cache when the clients file changed: 0 when current or rebuilt, -1 otherwise
// (errors in the file, or a compile that failed and left the old cache in place). Each version of
// the file (its identity, size and times) is compiled once; its error messages are repeated at
// most once a minute while it stands, and a failed compile is tried again at most once a minute.
// With a background resolver installed (resolver.h), a version that names hosts is compiled once
// their lookups have ended; until then the cache in place serves and the last result is returned.
int update_client_cache();
// The next refresh compiles the clients file again, whatever its version. Async-signal-safe
// (SIGHUP).
void client_cache_hangup();
// The clock of the minute between repetitions, seconds of a monotonic clock; null restores it
// (tests).
void set_client_cache_clock(uint32_t (*now)());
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

// Clients in the cache compiled last by this process.
long registered_clients();

// Forgets the clients file's time and the name memo, as in a process that has just started.
void forget_client_state();
