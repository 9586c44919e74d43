// Filter files: one plain-text file per filter under "filters" of the configuration directory.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr const char *FILTER_PATH_FORMAT = "%s/filters/%s";
// A filter file's path has at most 511 characters.
inline constexpr size_t FILTER_PATH_SIZE = 512;

// The path of the filter file; -1 when it would not fit (buffer then empty).
int filter_path(char *buffer, size_t size, const char *dir, const char *filter_name);

// The filter file of that name in the configuration directory dir, open for reading in blocking
// mode, or null (errno set): when the name is not a safe filter name, the path does not fit, the
// file does not open, or it is not a regular file. A FIFO or a device in its place is refused
// without waiting for a writer.
FILE *open_filter(const char *dir, const char *filter_name);
