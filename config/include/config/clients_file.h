// The clients file as it is read: its lines, what each line means, and the registry's file names.
// The daemon's compile and orvand-check both read the file through this code, so that the check
// says exactly what the daemon will do.
#pragma once

#include "config/paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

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
    uint32_t addr = 0;                  // the address word 1 yields (host order)
    size_t secret_length = 0;
};

// Reads the next line of the clients file into line: false at the end of the file. A line longer
// than the buffer sets too_long: its rest has been read and dropped, and line holds nothing.
bool read_client_line(FILE *file, char (&line)[CLIENT_LINE_BUFFER], bool &too_long);

// Classifies one line as the compile does, resolving word 1 through libkr's resolver; logs and
// stores nothing.
void parse_client_line(const char *line, size_t length, client_line &out);
// The same with the address of a host name (word 1 that is not a dotted quad, as written and cut
// to fit) from lookup: its address in host order, or 0 for none. A dotted quad never reaches it.
void parse_client_line(const char *line, size_t length, client_line &out,
                       const std::function<uint32_t(const char *host)> &lookup);

// The first two blank-separated words of data[0, length): the number found (0, 1 or 2). The
// stored value of a client (its line) is split the same way.
int split_client_words(const char *data, size_t length, std::string_view words[2]);

// The registry's file names in the configuration directory dir; the base names leave room for
// the dbm library's suffixes.
struct client_paths {
    char clients[PATH_BUFFER_SIZE];
    char cache[PATH_BUFFER_SIZE];
    char temp[PATH_BUFFER_SIZE];
};
// 0, or -1 when a name would not fit.
int client_file_paths(const char *dir, client_paths &paths);
