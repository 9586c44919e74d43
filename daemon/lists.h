// Address lists: named sets of addresses in dbm databases under "lists.dbm".
#pragma once

#include <cstddef>

inline constexpr const char *LISTS_DIRECTORY_FORMAT = "%s/lists.dbm";
inline constexpr const char *LIST_BASE_FORMAT = "%s/lists.dbm/%s";

// 1 when the list includes the dotted address; 0 otherwise, a missing list among the cases.
int list_includes(const char *list_name, const char *dotted_address);

// The base name of list_name in the configuration directory dir, leaving room in buffer for the
// dbm library's suffixes; -1 when it would not fit.
int list_base_name(char *buffer, size_t size, const char *dir, const char *list_name);
