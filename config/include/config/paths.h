// The configuration directory: where each of its files lives and the modes of what gets created.
#pragma once

#include <cstddef>
#include <sys/types.h>

inline constexpr const char *DEFAULT_FILTER_DIR = "/etc/vantrel";

// Every path built under the configuration directory goes into a buffer of this size, so a path
// has at most 255 characters.
inline constexpr size_t PATH_BUFFER_SIZE = 256;

// The clients file and the client cache built from it; the cache is rebuilt under the temporary
// base name and moved into place.
inline constexpr const char *CLIENTS_FILE_FORMAT = "%s/clients";
inline constexpr const char *CLIENT_CACHE_FORMAT = "%s/clcache";
inline constexpr const char *TEMP_CACHE_FORMAT = "%s/clcache.lock";

// Database files (the client cache, the address lists and their lock) are the owner's alone.
inline constexpr mode_t DBM_FILE_MODE = 0600;

// snprintf into buffer; -1 when the text would not fit (the buffer then holds no usable path).
int format_path(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
